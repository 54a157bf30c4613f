// The half-second sliding window and the Z-scores of one sample.
#pragma once
#include <cstdint>

#include "../demod/compDemod.h"
#include "../norms/norms.h"
#include "../support/bands.h"
#include "../support/dispatch.h"
#include "../support/table.h"

namespace tq {

constexpr double kDegreesPerRadian = 57.29577951308232;

// The ratios fill one row of the ratio table: a slot per column.
static_assert(kRatios == kBands, "a ratio row has one column per band");

// Each sample reads and overwrites one value per channel and band (190 at 19
// channels) of each ring.  Stored slot-major, those values are one contiguous
// row that the sample streams through in vectors.  Value (i, k) of ring slot r
// is ring[r][i * kBands + k]; the running sums, stored [pair or
// channel][band], are indexed the same way.
constexpr int32_t ringIndex(int32_t p, int32_t k) { return p * kBands + k; }

// One session's window: the demodulator outputs of the last W samples, the
// running sums of the band power and cross-spectra they give, and the
// counters that place the next sample.
//
// The rings keep I and Q, not the power and cross-spectra (a tenth of the
// memory at 19 channels: 171 pairs against 19 channels, twice): the terms a
// sample added to the sums are formed again from its ring row when it leaves
// the window, by the same expressions in the same order, so the subtraction
// takes out bit for bit what was added.
struct WindowRings {
    Table<double> inPhaseRing;     // [W][nch * kBands]: I of each sample in the window
    Table<double> quadratureRing;  // [W][nch * kBands]: Q
    // The pair sums, [npairs][kBands] each, in one block, kPairRows rows
    // apart in this order (pairSums owns them): running sums over the window,
    // and the sums of the values written since the ring last wrapped.  At
    // each wrap the latter hold the exact window sum and replace the running
    // sums, so the rounding left by subtracting outgoing values (large after
    // an artefact) never outlives one window.
    Table<double> pairSums;
    TableRows<double> coSpectrumSum, quadSpectrumSum, coSpectrumSumNext, quadSpectrumSumNext;
    Table<double> powerSum;      // [nch][kBands] running sums
    Table<double> powerSumNext;  // [nch][kBands] since the last wrap
    int32_t ringPos = 0;       // ring slot the next sample overwrites (the oldest)
    int32_t windowLength = 0;  // W = sr/2
    int32_t sampleCount = 0;   // accepted samples, held once it reaches W

    // An empty window of W samples of nch channels; false when the heap
    // refused any table (all are attempted).
    bool allocate(int32_t nch, int32_t w);
    // The tables given back; the counters stay.
    void release();
};

// The terms of ring slot r's sample, as every scorer forms them from its I and
// Q: band power of channel i, and the co- and quadrature spectra of pair (i, j).
double ringPower(const WindowRings &w, int32_t r, int32_t i, int k);
double ringCoSpectrum(const WindowRings &w, int32_t r, int32_t i, int32_t j, int k);
double ringQuadSpectrum(const WindowRings &w, int32_t r, int32_t i, int32_t j, int k);

// One output array: either rows stored one after another (flat) or an array
// of row pointers, each row kBands floats.
struct OutputRows {
    float *flat = nullptr;
    float **rows = nullptr;
    float *row(int32_t r) const { return rows != nullptr ? rows[r] : flat + kBands * r; }
};

struct Outputs {
    OutputRows zap, zrp, zpr, zaa, zco, zpha;
};

// What scoring one sample reads besides the window it advances: this
// sample's band values, the norms and the amplifier's band correction.
struct ScoreSources {
    const BandValues &bands;
    const NormTables &norms;
    const double *bandCorrection;  // [kBands]
    int32_t nch;
};

// Takes the outgoing sample at ringPos out of the running sums, writes this
// sample's I and Q in its place and adds its power and cross-spectra.
void updateRings(const BandValues &b, WindowRings &w, int32_t nch);

// The ring has just wrapped: the values written since the last wrap are
// exactly the window, so their plain sums take over from the running sums.
void restartSums(WindowRings &w, int32_t nch);

// Measures of channel i from ring slot r: corrected absolute power, relative
// power (percent of bands 0-4), the ten ratios.
void channelMeasures(const WindowRings &w, const double *bandCorrection, int32_t i, int32_t r,
                     double absPower[kBands], double relPower[kBands], double ratio[kRatios]);

// Asymmetry (percent) and absolute phase (degrees) of pair p = (i, j) at slot r.
void pairMeasures(const WindowRings &w, int32_t i, int32_t j, int32_t p, int32_t r, double asymmetry[kBands],
                  double phase[kBands]);

// Magnitude-squared coherence (percent) of pair p = (i, j) over the window sums.
void pairCoherence(const WindowRings &w, int32_t i, int32_t j, int32_t p, double coherence[kBands]);

// The vectorised scorer through one build, for tests and benchmarks; isa
// must be available.  Sessions call the build chosen as they opened
// (chooseKernels).
void scoreSampleWith(Isa isa, const ScoreSources &in, WindowRings &window, const Outputs &out);

// The same, computed straightforwardly one value at a time with the functions
// above and the C library's log10 and atan2: the yardstick for the builds.
void scoreSampleReference(const ScoreSources &in, WindowRings &window, const Outputs &out);

// |atan2(y, x)| and log10(x) as the builds compute them, exposed for their
// accuracy checks.
double absAtan2(double y, double x);
double fastLog10(double x);
// q = n / d for eight lanes as the AVX-512 build divides near silence; false
// (q untouched) where the library or the processor has no such build.
bool divideNearSilence(const double n[8], const double d[8], double q[8]);

}  // namespace tq
