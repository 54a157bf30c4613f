// Complex demodulation: ten bands, each an oscillator at the band centre and
// an all-pole Butterworth low-pass cascade at the band half-width, behind a
// third-order 0.5 Hz Butterworth high-pass per channel.
#pragma once
#include <cstdint>

#include "../support/bands.h"
#include "../support/isa.h"

namespace tq {

constexpr int32_t sectionCount(int32_t order) { return order - order / 2; }

// The band table as the separate columns the demodulator takes.  The set-up
// may overwrite the arrays it is given, so each caller gets a fresh copy.
struct BandColumns {
    float centre[kBands];
    float halfWidth[kBands];
    int32_t lowPassOrder[kBands];
};
constexpr BandColumns bandColumns() {
    BandColumns c{};
    for (int k = 0; k < kBands; ++k) {
        c.centre[k] = kBandTable[k].centre;
        c.halfWidth[k] = kBandTable[k].halfWidth;
        c.lowPassOrder[k] = kBandTable[k].lowPassOrder;
    }
    return c;
}
inline constexpr BandColumns kBandColumns = bandColumns();

// One session's demodulator.  Arrays come from the matrix family; null means
// absent (before set-up and after release).
struct DemodulatorState {
    double *phaseStep = nullptr;        // [nb] radians per sample
    double *oscillatorPhase = nullptr;  // [nb] never wrapped
    double *sectionGain = nullptr;      // [nb] input gain of every section
    double **lag1Coef = nullptr;        // [nb][maxSections], stored negated
    double **lag2Coef = nullptr;        // [nb][maxSections], stored negated
    // Cascade memories, channel innermost so that one vector serves several
    // channels: [nb][maxSections+1][3][demodLaneCount(nch)], the channels'
    // values of one row and time slot side by side (and zeros past nch).
    double ****historyI = nullptr;
    double ****historyQ = nullptr;
    double **preFilterStateA = nullptr;  // [nch][4] x[n-1] x[n-2] y[n-1] y[n-2] of the biquad
    double **preFilterStateB = nullptr;  // [nch][4] x[n-1] y[n-1] of the first-order section
    float *filteredSample = nullptr;     // [nch]
    int32_t curIndex = 0, lag1Index = 1, lag2Index = 2;
    int32_t maxSections = 0;
    int32_t nch = 0;
    // High-pass as a biquad (b0 b1 b2 / a1 a2) followed by a first-order
    // section (b0 b1 / a1); denominators' leading 1 implied.
    double preFilterA[4] = {};  // biquad a1 a2, first-order a1, unused
    double preFilterB[4] = {};  // biquad b0 (b1 = -2 b0, b2 = b0), first-order b0 (b1 = -b0), unused
};

// History rows hold the channels rounded up to whole vectors of the widest
// build (4 doubles).
constexpr int32_t kDemodLanes = 4;
constexpr int32_t demodLaneCount(int32_t nch) { return (nch + kDemodLanes - 1) / kDemodLanes * kDemodLanes; }

enum : int8_t { kModeRelease = 0, kModeSample = 1, kModeSetup = -1 /* 255 */ };

// Designs an order-N all-pole Butterworth low-pass as cascaded sections of one
// shared input gain; coefficients are stored negated.
void lpsb(int32_t order, float samplingInterval, float halfWidth, double lag1Coefs[], double lag2Coefs[],
          double *gain);

// Third-order Butterworth high-pass at 0.5 Hz (bilinear, pre-warped) for rate sr.
void designPreFilter(double sr, double preFilterA[4], double preFilterB[4]);

// The oscillators and cascades of one sample (after the pre-filter has set
// filteredSample) through one build: two channels a vector (baseline) or,
// for any other available isa, four (AVX2).
void demodulateWith(Isa isa, DemodulatorState *st, int32_t nch, int32_t nb, double **inPhase, double **quadrature,
                    const int32_t *orders);

// The build a sample of nch channels runs: measured, two lanes suit two
// channels best, four lanes anything wider (eight lanes gained nothing).
Isa demodulatorIsa(int32_t nch);

// mode 255 set-up, 1 one sample, 0 release; anything else yields 0.
int32_t cd_sb(DemodulatorState *st, int8_t mode, int32_t nch, int32_t nb, const float *sample, double **inPhase,
              double **quadrature, const float *centres, const float *halfWidths, int32_t sr,
              const int32_t *orders);

}  // namespace tq
