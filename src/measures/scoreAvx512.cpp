// The AVX-512 (F, DQ, VL, BW) and FMA build of the vectorised scorer; this
// file alone is compiled with those instructions enabled, and runs only where
// the processor has them.
#define TQ_FAST_NS avx512
#include "fastPath.h"

namespace tq::avx512 {

void score(const ScoreSources &in, WindowRings &window, const Outputs &out) { scoreSampleBody<Vec8>(in, window, out); }

void divideNearSilence(const double *n, const double *d, double *q) {
    store(q, divTiny(load<Vec8>(n), load<Vec8>(d), true));
}

}  // namespace tq::avx512
