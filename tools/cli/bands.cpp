#include "bands.h"

#include <cstdio>

#include "demod/compDemod.h"

namespace tq::cli {
namespace {
// The usual clinical names, in the demodulator's band order.
constexpr const char *kBandNames[tq::kBands] = {"delta", "theta",  "alpha", "beta",   "high beta",
                                                "beta1", "beta2",  "beta3", "alpha1", "alpha2"};
// Ratio slots pair bands 0..4 in order: 0/1 0/2 0/3 0/4 1/2 1/3 1/4 2/3 2/4 3/4.
constexpr int kNumerator[10] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3};
constexpr int kDenominator[10] = {1, 2, 3, 4, 2, 3, 4, 3, 4, 4};
}  // namespace

BandInfo band(int k) {
    const tq::BandRow &b = tq::kBandTable[k];
    return {kBandNames[k], double(b.centre) - double(b.halfWidth), double(b.centre) + double(b.halfWidth)};
}

int ratioNumerator(int slot) { return kNumerator[slot]; }
int ratioDenominator(int slot) { return kDenominator[slot]; }

std::string bandLabel(int k) {
    const BandInfo b = band(k);
    char s[48];
    std::snprintf(s, sizeof s, "%s %g-%g", b.name, b.lowHz, b.highHz);
    return s;
}

std::string ratioLabel(int slot) {
    return std::string(band(kNumerator[slot]).name) + "/" + band(kDenominator[slot]).name;
}

}  // namespace tq::cli
