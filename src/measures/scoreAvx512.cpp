// The AVX-512 (F, DQ, VL, BW) build of the vectorised scorer; this file alone is compiled
// with those instructions enabled, and runs only where the processor has them.
#define TQ_FAST_NS avx512
#include "fastPath.h"

namespace tq {

void scoreSampleAvx512(SessionSlot &s, int32_t nch, const Outputs &out) { avx512::scoreSampleBody<avx512::Vec8>(s, nch, out); }

}  // namespace tq
