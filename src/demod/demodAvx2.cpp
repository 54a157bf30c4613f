// The AVX2 build of the demodulator's cascades; this file alone is compiled
// with those instructions enabled, and runs only where the processor has them.
#define TQ_FAST_NS avx2
#include "demodKernel.h"

namespace tq::avx2 {

void demodulate(DemodulatorState &st, int32_t nch, int32_t nb, double **inPhase, double **quadrature,
                const int32_t *orders) {
    demodulateBands<4>(st, nch, nb, inPhase, quadrature, orders);
}

}  // namespace tq::avx2
