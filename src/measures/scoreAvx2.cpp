// The AVX2 build of the vectorised scorer; this file alone is compiled
// with those instructions enabled, and runs only where the processor has them.
#define TQ_FAST_NS avx2
#include "fastPath.h"

namespace tq::avx2 {

void score(const ScoreSources &in, WindowRings &window, const Outputs &out) { scoreSampleBody<Vec4>(in, window, out); }

}  // namespace tq::avx2
