// A host frame's rows as the scorer's own output rows, for tests and
// benchmarks that call the scorer directly rather than through ComputeOutput.
#pragma once
#include "../../tools/host/variants.h"
#include "measures/measures.h"

namespace tq::testing {

inline tq::Outputs scorerRows(tq::host::Frame &f) {
    const tq::host::MeasureRows r = f.rows();
    auto at = [&](int m) { return tq::OutputRows{nullptr, r.measure[m]}; };
    return tq::Outputs{at(0), at(1), at(2), at(3), at(4), at(5)};
}

}  // namespace tq::testing
