// Complex demodulation: ten bands, each an oscillator at the band centre and
// an all-pole Butterworth low-pass cascade at the band half-width, behind a
// third-order 0.5 Hz Butterworth high-pass per channel.
#pragma once
#include <cstdint>

#include "../support/bands.h"
#include "../support/dispatch.h"
#include "../support/table.h"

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

// One session's demodulator: it owns its arrays, which are absent before
// the set-up and after the release (and released with it).
struct DemodulatorState {
    Row<double> phaseStep;        // [nb] radians per sample
    Row<double> oscillatorPhase;  // [nb] never wrapped
    Row<double> sectionGain;      // [nb] input gain of every section
    Table<double> lag1Coef;       // [nb][maxSections], stored negated
    Table<double> lag2Coef;       // [nb][maxSections], stored negated
    // Cascade memories, channel innermost so that one vector serves several
    // channels: band k's row holds maxSections+1 section rows of three time
    // slots of demodLaneCount(nch) values, the channels' values of one
    // section row and time slot side by side (and zeros past nch).
    Table<double> historyI;
    Table<double> historyQ;
    Table<double> preFilterStateA;  // [nch][4] x[n-1] x[n-2] y[n-1] y[n-2] of the biquad
    Table<double> preFilterStateB;  // [nch][4] x[n-1] y[n-1] of the first-order section
    Row<float> filteredSample;      // [nch]
    int32_t curIndex = 0, lag1Index = 1, lag2Index = 2;
    int32_t maxSections = 0;
    int32_t nch = 0;
    // High-pass as a biquad (b0 b1 b2 / a1 a2) followed by a first-order
    // section (b0 b1 / a1); denominators' leading 1 implied.
    double preFilterA[4] = {};  // biquad a1 a2, first-order a1, unused
    double preFilterB[4] = {};  // biquad b0 (b1 = -2 b0, b2 = b0), first-order b0 (b1 = -b0), unused
    // The build that runs the cascades, chosen at the set-up.
    DemodulateFn demodulate = nullptr;
};

// The demodulator's outputs for the latest sample, [kBands][nch]: what the
// window and the measures take from it.
struct BandValues {
    Table<double> inPhase;
    Table<double> quadrature;
    // Both tables for nch channels; false when the heap refused either.
    bool allocate(int32_t nch) {
        const bool i = inPhase.allocate(kBands, nch);
        const bool q = quadrature.allocate(kBands, nch);
        return i && q;
    }
    void release() {
        inPhase.release();
        quadrature.release();
    }
};

// History rows hold the channels rounded up to whole vectors of the widest
// build that runs them: 4 doubles up to four channels (every build's vectors
// of 2 or 4 fit), 8 above.  Up to four channels the AVX-512 build runs
// vectors of four, so that two channels' rows stay as short as they were.
constexpr int32_t kDemodLanes = 8;
constexpr int32_t kDemodLanesNarrow = 4;
constexpr int32_t demodLaneCount(int32_t nch) {
    return nch <= kDemodLanesNarrow ? kDemodLanesNarrow : (nch + kDemodLanes - 1) / kDemodLanes * kDemodLanes;
}

enum : int8_t { kModeRelease = 0, kModeSample = 1, kModeSetup = -1 /* 255 */ };

// Designs an order-N all-pole Butterworth low-pass as cascaded sections of one
// shared input gain; coefficients are stored negated.
void lpsb(int32_t order, float samplingInterval, float halfWidth, double lag1Coefs[], double lag2Coefs[],
          double *gain);

// Third-order Butterworth high-pass at 0.5 Hz (bilinear, pre-warped) for rate sr.
void designPreFilter(double sr, double preFilterA[4], double preFilterB[4]);

// The oscillators and cascades of one sample (after the pre-filter has set
// filteredSample) through one build, for tests and benchmarks: two channels
// a vector (baseline), four (AVX2) or eight (AVX-512, four up to four
// channels); isa must be available.
void demodulateWith(Isa isa, DemodulatorState *st, int32_t nch, int32_t nb, double **inPhase, double **quadrature,
                    const int32_t *orders);

// mode 255 set-up, 1 one sample, 0 release; anything else yields 0.  The
// set-up also picks the build that runs the cascades (chooseKernels).
int32_t cd_sb(DemodulatorState *st, int8_t mode, int32_t nch, int32_t nb, const float *sample, double **inPhase,
              double **quadrature, const float *centres, const float *halfWidths, int32_t sr,
              const int32_t *orders);

}  // namespace tq
