/*
 * Builds band and ratio labels from the library's own tables, so the names and edges here follow
 * those tables; indices are not checked.
 */
#include "bands.h"

#include <cstdio>

#include "support/bands.h"

namespace tq::cli {

BandInfo band(int k) { return {tq::kBandTable[k].name, tq::bandLowHz(k), tq::bandHighHz(k)}; }

int ratioNumerator(int slot) { return tq::kRatioBands[slot][0]; }
int ratioDenominator(int slot) { return tq::kRatioBands[slot][1]; }

std::string bandLabel(int k) {
    const BandInfo b = band(k);
    char s[48];
    // %g drops trailing zeros: 8.0 and 12.0 print as 8-12.
    std::snprintf(s, sizeof s, "%s %g-%g", b.name, b.lowHz, b.highHz);
    return s;
}

std::string ratioLabel(int slot) {
    return std::string(band(ratioNumerator(slot)).name) + "/" + band(ratioDenominator(slot)).name;
}

}  // namespace tq::cli
