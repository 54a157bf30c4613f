// How every output reads a Z-score: the command's summary, the live status
// line and the live page take these numbers from here, and the Python
// package's _constants.py is generated from this file (the test
// python.constants fails when the two differ).
#pragma once
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace tq::cli {

// |Z| <= kWithinNormZ is "within the norm": the central 95 % of a normal
// distribution.  A NaN Z (an undefined measure) is left out; an infinite one
// lies outside.
inline constexpr double kWithinNormZ = 1.96;

// |Z| > kFarFromNormZ is "far from the norm" (0.27 % of a normal distribution).
inline constexpr double kFarFromNormZ = 3.0;

// Every colour scale of Z (the live page's maps, the report's pictures) runs
// from -kColourLimitZ (blue) to +kColourLimitZ (red), whatever the data, so
// that one colour means one Z in every picture.
inline constexpr double kColourLimitZ = 3.0;

// An age group and eyes state built from fewer recordings than this is
// named with a warning wherever a run says what it scored against.
inline constexpr int kFewRecordings = 10;

inline bool withinNorm(double z) { return std::fabs(z) <= kWithinNormZ; }

// The share of a frame's Z-scores (rows of `columns` values) within the norm,
// counted as the summary counts them: rows without norms (rowHasNorms false;
// rows beyond it have norms) and NaN left out, an infinite Z outside.  NaN
// when nothing is left.
inline double withinShare(std::span<const float> frame, const std::vector<bool> &rowHasNorms, std::size_t columns) {
    long long counted = 0, within = 0;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const std::size_t row = i / columns;
        if ((row < rowHasNorms.size() && !rowHasNorms[row]) || std::isnan(frame[i])) continue;
        ++counted;
        within += withinNorm(frame[i]) ? 1 : 0;
    }
    return counted ? double(within) / double(counted) : std::nan("");
}

}  // namespace tq::cli
