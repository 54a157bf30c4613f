/*
 * Builds the text label of each value in a frame, nesting measure, row and column as the frame's
 * memory does, so that label i names float i.
 */
#include "zscoreLabels.h"

#include <algorithm>

#include "bands.h"
#include "labels.h"

namespace tq::cli {
namespace {

// Spaces would make a label awkward to match in a reader's code.
std::string token(std::string s) {
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
}

}  // namespace

std::vector<std::string> zscoreLabels(const FrameLayout &layout, const std::vector<int8_t> &positions) {
    std::vector<std::string> sites, pairs;
    for (int c = 0; c < layout.nch; ++c) sites.emplace_back(positionName(positions[c]));
    // Each pair once, lower channel first: three channels give 0-1, 0-2, 1-2, the three rows
    // pairCount(3) counts.
    for (int a = 0; a < layout.nch; ++a)
        for (int b = a + 1; b < layout.nch; ++b) pairs.push_back(sites[a] + "-" + sites[b]);
    std::vector<std::string> labels;
    labels.reserve(layout.floats());
    for (int m = 0; m < kMeasures; ++m)
        for (const std::string &where : m < 3 ? sites : pairs)
            for (int k = 0; k < kColumns; ++k) {
                // Measure 2 is zpr, whose columns are ratios of two bands, hence the two names
                // around a colon.
                const std::string what = m == 2 ? token(band(ratioNumerator(k)).name) + ":" +
                                                      token(band(ratioDenominator(k)).name)
                                                : token(band(k).name);
                labels.push_back(std::string(kMeasureNames[m]) + "/" + where + "/" + what);
            }
    return labels;
}

}  // namespace tq::cli
