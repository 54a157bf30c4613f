// Names of the ten bands and ten ratio slots that label the Z-score columns.
#pragma once
#include <string>

namespace tq::cli {

struct BandInfo {
    const char *name;
    double lowHz, highHz;
};
BandInfo band(int k);              // k = 0..9
int ratioNumerator(int slot);      // slot = 0..9 -> band 0..3
int ratioDenominator(int slot);    // -> band 1..4
std::string bandLabel(int k);      // "alpha 8-12"
std::string ratioLabel(int slot);  // "theta/beta"

}  // namespace tq::cli
