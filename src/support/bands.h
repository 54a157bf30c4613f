// The ten bands and the ten ratio slots: the columns of every Z-score row.
// The library, the hardware correction, the command, the norms tools and the
// Python package (through its generated constants) all read them from here.
#pragma once
#include <cstdint>

namespace tq {

constexpr int kBands = 10;

struct BandRow {
    float centre;       // Hz, oscillator frequency
    float halfWidth;    // Hz, half-power cut-off of the band's low-pass
    int32_t lowPassOrder;
    const char *name;   // the usual clinical name
};

// Bands 0-4 tile 1-30 Hz; 5-9 are sub-bands inside them.
inline constexpr BandRow kBandTable[kBands] = {
    {2.5f, 1.5f, 4, "delta"},   {6.0f, 2.0f, 5, "theta"},  {10.0f, 2.0f, 6, "alpha"},
    {18.5f, 6.5f, 16, "beta"},  {27.5f, 2.5f, 6, "high beta"}, {13.5f, 1.5f, 5, "beta1"},
    {16.5f, 1.5f, 4, "beta2"},  {21.5f, 3.5f, 9, "beta3"}, {9.0f, 1.0f, 3, "alpha1"},
    {11.0f, 1.0f, 3, "alpha2"},
};

// Band edges in Hz: centre -/+ half-width (exact in float for every band).
constexpr float bandLowHz(int k) { return kBandTable[k].centre - kBandTable[k].halfWidth; }
constexpr float bandHighHz(int k) { return kBandTable[k].centre + kBandTable[k].halfWidth; }

// Ratio slot -> (numerator band, denominator band): bands 0-4 paired in order.
constexpr int kRatios = 10;
constexpr int kRatioBands[kRatios][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2},
                                         {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};

// Channel pairs (i, j), i < j, of nch channels, numbered with i outer and j
// inner: the rows of every pair table.
constexpr int32_t pairCount(int32_t nch) { return nch * (nch - 1) / 2; }

// The pair tables that the scorer reads side by side (running sums, means,
// reciprocal SDs) share one block per kind, one measure's rows this many
// rows after the one before: the 171 pairs of 19 channels, the most a
// session has, and spare rows, so that every measure starts on a cache line
// (of floats and of doubles) and a vector may run past the last pair.
constexpr int32_t kPairRows = 176;
static_assert(kPairRows >= pairCount(19) + 1, "a vector past the last pair stays in its measure's rows");
static_assert(kPairRows * kBands % 16 == 0, "each measure starts on a cache line");

}  // namespace tq
