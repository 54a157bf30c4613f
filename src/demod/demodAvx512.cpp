// The AVX-512 (F, DQ, VL, BW) and FMA build of the demodulator's cascades, eight
// channels a vector (four up to four channels, whose history rows hold four);
// this file alone is compiled with those instructions enabled, and runs only
// where the processor has them.
#define TQ_FAST_NS avx512
#include "demodKernel.h"

namespace tq::avx512 {

void demodulate(DemodulatorState &st, int32_t nch, int32_t nb, double **inPhase, double **quadrature,
                const int32_t *orders) {
    if (nch <= kDemodLanesNarrow)
        demodulateBands<4>(st, nch, nb, inPhase, quadrature, orders);
    else
        demodulateBands<8>(st, nch, nb, inPhase, quadrature, orders);
}

}  // namespace tq::avx512
