// The half-second sliding window and the Z-scores of one sample.
#pragma once
#include <cstdint>

#include "../session/SessionSlot.h"
#include "../support/bands.h"
#include "../support/isa.h"

namespace tq {

constexpr double kDegreesPerRadian = 57.29577951308232;

// The ratios fill one row of the ratio table: a slot per column.
static_assert(kRatios == kBands, "a ratio row has one column per band");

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

// invSd* = 1/sd* for every norm value, once the norms are in the session.
void formReciprocals(SessionSlot &s, int32_t nch);

// Writes this sample's band power and cross-spectra at ringPos, keeping the
// running sums current.
void updateRings(SessionSlot &s, int32_t nch);

// The ring has just wrapped: the values written since the last wrap are
// exactly the window, so their plain sums take over from the running sums.
void restartSums(SessionSlot &s, int32_t nch);

// Measures of channel i from ring slot r: corrected absolute power, relative
// power (percent of bands 0-4), the ten ratios.
void channelMeasures(const SessionSlot &s, int32_t i, int32_t r, double absPower[kBands],
                     double relPower[kBands], double ratio[kRatios]);

// Asymmetry (percent) and absolute phase (degrees) of pair p = (i, j) at slot r.
void pairMeasures(const SessionSlot &s, int32_t i, int32_t j, int32_t p, int32_t r, double asymmetry[kBands],
                  double phase[kBands]);

// Magnitude-squared coherence (percent) of pair p = (i, j) over the window sums.
void pairCoherence(const SessionSlot &s, int32_t i, int32_t j, int32_t p, double coherence[kBands]);

// Everything after demodulation for one accepted sample: rings, measures,
// Z-scores into the caller's arrays, ring advance.  Vectorised, with the
// widest instruction set this processor has, chosen at the first call.
void scoreSample(SessionSlot &s, int32_t nch, const Outputs &out);

// scoreSample through one build, for tests and benchmarks; isa must be available.
void scoreSampleWith(Isa isa, SessionSlot &s, int32_t nch, const Outputs &out);

// The same, computed straightforwardly one value at a time with the functions
// above and the C library's log10 and atan2: the yardstick for scoreSample.
void scoreSampleReference(SessionSlot &s, int32_t nch, const Outputs &out);

// |atan2(y, x)| and log10(x) as scoreSample computes them, exposed for their
// accuracy checks.
double absAtan2(double y, double x);
double fastLog10(double x);

}  // namespace tq
