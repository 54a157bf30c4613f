// A synthetic normative database from a small parametric model of the
// resting EEG spectrum.  Its numbers are plausible, not measured: they let the
// library, its tests and its examples run end to end without real norms.
#pragma once
#include <cstdint>

#include "database.h"

namespace tq::normtool {

// Same seed, same database (the model uses its own random generator and no
// library distributions, whose output differs between standard libraries).
NormDatabase synthesize(std::uint64_t seed);

// Band power in microvolts squared that the model gives one site (position
// 0..18) at one age and eyes state, before the seed's jitter.  Exposed for
// the documentation's figures and for tests.
double modelBandPower(int position, double age, int eyes, int band);

// Flat 10-20 layout, Cz at the origin, x to the right, y to the nose, the
// outer ring (Fp1 .. O2) at radius 1.
struct Point {
    double x, y;
};
Point positionPoint(int position);

// The age that stands for age group g: the middle of the ages that choose it.
double groupAge(int group);

}  // namespace tq::normtool
