// One sample through every band's oscillator and low-pass cascade, N
// channels at a time.  Built once per instruction set, each time into its own
// namespace TQ_FAST_NS (see fastPath.h for why), and calling no inline
// function of the standard library.  Every lane does exactly what the
// cascade asks of one channel, in the same order, so all builds agree to the
// bit.
#pragma once
#include <math.h>

#include "compDemod.h"

#ifndef TQ_FAST_NS
#error "TQ_FAST_NS names the namespace of this build"
#endif

// Every vector helper is inlined, so the vector ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tq::TQ_FAST_NS {

template <int N>
struct DemodVectors {
    typedef double D __attribute__((vector_size(8 * N)));
    typedef float F __attribute__((vector_size(4 * N)));
};

template <int N>
inline __attribute__((always_inline)) void demodulateBands(DemodulatorState *st, int32_t nch, int32_t nb,
                                                           double **inPhase, double **quadrature,
                                                           const int32_t *orders) {
    static_assert(kDemodLanes % N == 0, "history rows hold whole vectors");
    typedef typename DemodVectors<N>::D D;
    typedef typename DemodVectors<N>::F F;
    auto load = [](const double *p) {
        D v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    };
    auto store = [](double *p, D v) { __builtin_memcpy(p, &v, sizeof v); };

    // This sample's filtered values of channels b .. b+N-1, zero past nch.
    auto filtered = [&](int32_t b) {
        D v = {};
        if (b + N <= nch) {
            F f;
            __builtin_memcpy(&f, st->filteredSample + b, sizeof f);
            v = __builtin_convertvector(f, D);
        } else {
            for (int32_t l = 0; b + l < nch; ++l) v[l] = static_cast<double>(st->filteredSample[b + l]);
        }
        return v;
    };

    const int32_t lanes = demodLaneCount(nch);

    const int32_t cur = st->curIndex, lag1 = st->lag1Index, lag2 = st->lag2Index;
    for (int32_t k = 0; k < nb; ++k) {
        const int32_t n = sectionCount(orders[k]);
        st->oscillatorPhase[k] = st->oscillatorPhase[k] + st->phaseStep[k];
        const double c = ::cos(st->oscillatorPhase[k]);
        const double s = ::sin(st->oscillatorPhase[k]);
        const double g = st->sectionGain[k];
        const double *a1 = st->lag1Coef[k];
        const double *a2 = st->lag2Coef[k];
        // A band's rows of three slots of `lanes` values lie one after
        // another in one block: slot t of row j starts at (3 j + t) lanes.
        double *hi = st->historyI[k][0][0], *hq = st->historyQ[k][0][0];
        for (int32_t b = 0; b < nch; b += N) {
            const D xs = filtered(b);
            D yi = c * xs, yq = s * xs;
            store(hi + cur * lanes + b, yi);
            store(hq + cur * lanes + b, yq);
            for (int32_t j = 0; j < n; ++j) {
                const int32_t row = 3 * (j + 1) * lanes + b;
                yi = g * yi - a1[j] * load(hi + row + lag1 * lanes) - a2[j] * load(hi + row + lag2 * lanes);
                yq = g * yq - a1[j] * load(hq + row + lag1 * lanes) - a2[j] * load(hq + row + lag2 * lanes);
                store(hi + row + cur * lanes, yi);
                store(hq + row + cur * lanes, yq);
            }
            if (b + N <= nch) {
                store(inPhase[k] + b, yi);
                store(quadrature[k] + b, yq);
            } else {
                for (int32_t l = 0; b + l < nch; ++l) {
                    inPhase[k][b + l] = yi[l];
                    quadrature[k][b + l] = yq[l];
                }
            }
        }
    }
    st->curIndex = lag2;
    st->lag1Index = cur;
    st->lag2Index = lag1;
}

}  // namespace tq::TQ_FAST_NS
