// A host frame's rows as the scorer's own output rows, for tests and
// benchmarks that call the scorer directly rather than through ComputeOutput,
// and the distance by which two scorers' outputs differ.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../../tools/host/variants.h"
#include "demod/compDemod.h"
#include "measures/measures.h"
#include "session/SessionSlot.h"

namespace tq::testing {

// Slot s demodulates one sample, as ComputeOutput does before it scores; the
// caller then picks the scorer (the reference, or one build).
inline void demodulate(tq::SessionSlot &s, int nch, const float *eeg) {
    tq::cd_sb(&s.demod, tq::kModeSample, nch, tq::kBands, eeg, s.inPhase, s.quadrature, nullptr, nullptr, 0,
              tq::kBandColumns.lowPassOrder);
}

inline tq::Outputs scorerRows(tq::host::Frame &f) {
    const tq::host::MeasureRows r = f.rows();
    auto at = [&](int m) { return tq::OutputRows{nullptr, r.measure[m]}; };
    return tq::Outputs{at(0), at(1), at(2), at(3), at(4), at(5)};
}

// Distance in float units in the last place; NaN against NaN is 0.
inline int64_t ulps(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
    auto key = [](float f) {
        int32_t i;
        std::memcpy(&i, &f, sizeof i);
        return i < 0 ? int64_t(INT32_MIN) - i : int64_t(i);
    };
    return std::llabs(key(a) - key(b));
}

}  // namespace tq::testing
