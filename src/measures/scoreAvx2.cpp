// The AVX2 build of the vectorised scorer; this file alone is compiled
// with those instructions enabled, and runs only where the processor has them.
#define TQ_FAST_NS avx2
#include "fastPath.h"

namespace tq {

void scoreSampleAvx2(SessionSlot &s, int32_t nch, const Outputs &out) { avx2::scoreSampleBody<avx2::Vec4>(s, nch, out); }

}  // namespace tq
