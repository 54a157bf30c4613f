// One sample through every band's oscillator and low-pass cascade, N
// channels at a time.  Built once per instruction set, each time into its own
// namespace TQ_FAST_NS (see fastPath.h for why), and calling no inline
// function of the standard library or of namespace tq: the state's arrays
// are read through their pointers, and the little arithmetic on shapes it
// needs is its own.  Every lane does exactly what the
// cascade asks of one channel, in the same order, so all builds agree to the
// bit.
#pragma once
#include <math.h>

#include "../support/lanes.h"
#include "compDemod.h"

#ifndef TQ_FAST_NS
#error "TQ_FAST_NS names the namespace of this build"
#endif

namespace tq::TQ_FAST_NS {

// demodLaneCount and sectionCount of compDemod.h, for this build.
inline int32_t laneCount(int32_t nch) {
    return nch <= kDemodLanesNarrow ? kDemodLanesNarrow : (nch + kDemodLanes - 1) / kDemodLanes * kDemodLanes;
}
inline int32_t sectionsOf(int32_t order) { return order - order / 2; }

// One band's cascades for B vectors of channels from b0 on, the vectors'
// section steps interleaved: each vector's chain of sections runs in order,
// and the B chains overlap instead of waiting for one another.
template <int N, int B>
inline __attribute__((always_inline)) void bandGroup(const DemodulatorState &st, int32_t nch, int32_t k,
                                                     int32_t b0, double c, double s, double *outI,
                                                     double *outQ, int32_t n) {
    typedef typename Lanes<N>::D D;
    typedef typename Lanes<N>::F F;
    auto load = [](const double *p) {
        D v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    };
    auto store = [](double *p, D v) { __builtin_memcpy(p, &v, sizeof v); };
    const int32_t lanes = laneCount(nch);
    const int32_t cur = st.curIndex * lanes, lag1 = st.lag1Index * lanes, lag2 = st.lag2Index * lanes;
    const double g = st.sectionGain.data[k];
    const double *a1 = st.lag1Coef.rows[k];
    const double *a2 = st.lag2Coef.rows[k];
    // A band's rows of three slots of `lanes` values lie one after another
    // in one block: slot t of row j starts at (3 j + t) lanes.
    double *hi = st.historyI.rows[k] + b0, *hq = st.historyQ.rows[k] + b0;
    D yi[B], yq[B];
#pragma GCC unroll 8
    for (int q = 0; q < B; ++q) {
        // This sample's filtered values of the vector's channels, zero past nch.
        const int32_t b = b0 + q * N;
        D xs = {};
        if (b + N <= nch) {
            F f;
            __builtin_memcpy(&f, st.filteredSample.data + b, sizeof f);
            xs = __builtin_convertvector(f, D);
        } else {
            for (int32_t l = 0; b + l < nch; ++l) xs[l] = static_cast<double>(st.filteredSample.data[b + l]);
        }
        yi[q] = c * xs;
        yq[q] = s * xs;
        store(hi + cur + q * N, yi[q]);
        store(hq + cur + q * N, yq[q]);
    }
    for (int32_t j = 0; j < n; ++j) {
        const int32_t row = 3 * (j + 1) * lanes;
#pragma GCC unroll 8
        for (int q = 0; q < B; ++q) {
            const int32_t at = row + q * N;
            yi[q] = g * yi[q] - a1[j] * load(hi + at + lag1) - a2[j] * load(hi + at + lag2);
            yq[q] = g * yq[q] - a1[j] * load(hq + at + lag1) - a2[j] * load(hq + at + lag2);
            store(hi + at + cur, yi[q]);
            store(hq + at + cur, yq[q]);
        }
    }
#pragma GCC unroll 8
    for (int q = 0; q < B; ++q) {
        const int32_t b = b0 + q * N;
        if (b + N <= nch) {
            store(outI + b, yi[q]);
            store(outQ + b, yq[q]);
        } else {
            for (int32_t l = 0; b + l < nch; ++l) {
                outI[b + l] = yi[q][l];
                outQ[b + l] = yq[q][l];
            }
        }
    }
}

template <int N>
inline __attribute__((always_inline)) void demodulateBands(DemodulatorState &st, int32_t nch, int32_t nb,
                                                           double **inPhase, double **quadrature,
                                                           const int32_t *orders) {
    // History rows hold whole vectors: 8 lanes or more above four channels,
    // 4 up to four (where the callers run no vectors of 8).
    static_assert(kDemodLanes % N == 0 && (N > kDemodLanesNarrow || kDemodLanesNarrow % N == 0),
                  "history rows hold whole vectors");
    constexpr int kGroup = 5;  // vectors a group: 19 channels in one at four or eight lanes
    for (int32_t k = 0; k < nb; ++k) {
        double &phase = st.oscillatorPhase.data[k];
        phase = phase + st.phaseStep.data[k];
        const double c = ::cos(phase);
        const double s = ::sin(phase);
        const int32_t n = sectionsOf(orders[k]);
        for (int32_t b0 = 0; b0 < nch; b0 += kGroup * N) {
            const int32_t left = (nch - b0 + N - 1) / N;
            switch (left < kGroup ? left : kGroup) {
                case 1: bandGroup<N, 1>(st, nch, k, b0, c, s, inPhase[k], quadrature[k], n); break;
                case 2: bandGroup<N, 2>(st, nch, k, b0, c, s, inPhase[k], quadrature[k], n); break;
                case 3: bandGroup<N, 3>(st, nch, k, b0, c, s, inPhase[k], quadrature[k], n); break;
                case 4: bandGroup<N, 4>(st, nch, k, b0, c, s, inPhase[k], quadrature[k], n); break;
                default: bandGroup<N, kGroup>(st, nch, k, b0, c, s, inPhase[k], quadrature[k], n); break;
            }
        }
    }
    const int32_t cur = st.curIndex, lag1 = st.lag1Index, lag2 = st.lag2Index;
    st.curIndex = lag2;
    st.lag1Index = cur;
    st.lag2Index = lag1;
}

}  // namespace tq::TQ_FAST_NS
