// The Z-score rows' labels, one per value of a frame: "zap/Fp1/alpha",
// "zrp/Cz/theta", "zpr/Fp1/theta:beta", "zco/F3-F4/high_beta".  The LSL
// stream's channels and the training protocol's targets are named by them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "session.h"

namespace tq::cli {

// The labels in frame order: measure, then its channels or pairs, then the
// ten bands (ratio slots for zpr).  Spaces in a band name become '_'.
std::vector<std::string> zscoreLabels(const FrameLayout &layout, const std::vector<int8_t> &positions);

}  // namespace tq::cli
