// The per-sample scorer, vectorised.  Each build of the library compiles
// this once per instruction set it dispatches to, every time into its own
// namespace TQ_FAST_NS, with that set enabled for the whole file: the
// compiler is then free to use it everywhere, and no inline function of one
// build can stand in for another's.  For the same reason it calls no inline
// function of the standard library or of namespace tq: tables are read
// through their pointers, and the helpers it needs are its own.
//
// Same arithmetic, value for value and in the same order, as
// scoreSampleReference, except that |atan2| and log10 come from the vector
// versions below (each within one unit in the last place of double, far below
// the float outputs' resolution), and that a pair's phase, the angle of
// conj(z_i) z_j, is the difference of the two channels' own angles: 190
// |atan2| a sample at 19 channels instead of 1,710, within a few units in the
// last place of double of the cross-spectrum's angle wherever that is well
// defined, and the cross-spectrum's |atan2| elsewhere.  It runs N values at a time, N = 8, 4 or 2
// doubles depending on the instruction set, over the flat [pair][band] order
// that the sums and the norm tables share.  Everything it
// keeps between steps lives on the stack, so a call allocates nothing.
#pragma once
#include <math.h>

#include <numeric>
#include <type_traits>
#include <utility>

#include "../support/lanes.h"
#include "measures.h"
#if defined(__AVX2__)
#include <immintrin.h>
#endif

#ifndef TQ_FAST_NS
#error "TQ_FAST_NS names the namespace of this build"
#endif

namespace tq::TQ_FAST_NS {

#define TQ_INLINE inline __attribute__((always_inline))

template <class D>
constexpr int kLanes = static_cast<int>(sizeof(D) / sizeof(double));
template <class D>
using MaskOf = typename Lanes<kLanes<D>>::L;
template <class D>
using FloatsOf = typename Lanes<kLanes<D>>::F;

template <class D>
TQ_INLINE D splat(double x) {
    D v;
    for (int l = 0; l < kLanes<D>; ++l) v[l] = x;
    return v;
}

template <class D>
TQ_INLINE D load(const double *p) {
    D v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <class D>
TQ_INLINE void store(double *p, D x) {
    __builtin_memcpy(p, &x, sizeof x);
}

// Floats widened to double, each exactly.
template <class D>
TQ_INLINE D loadF(const float *p) {
#if defined(__AVX512F__)
    if constexpr (kLanes<D> == 8) return reinterpret_cast<D>(_mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(p)));
#endif
#if defined(__AVX2__)
    // One widening load (GCC 12 widens a vector of four floats in halves).
    if constexpr (kLanes<D> == 4) return reinterpret_cast<D>(_mm256_cvtps_pd(_mm_loadu_ps(p)));
#endif
    FloatsOf<D> f;
    __builtin_memcpy(&f, p, sizeof f);
    return __builtin_convertvector(f, D);
}

// Each double lane rounded once to float.
template <class D>
TQ_INLINE void storeF(float *p, D x) {
    const FloatsOf<D> f = __builtin_convertvector(x, FloatsOf<D>);
    __builtin_memcpy(p, &f, sizeof f);
}

// The Z-scores of N values x against their float means and reciprocal SDs,
// (x - mean) (1/sd), each rounded once to float, at `to`.
template <class D>
TQ_INLINE void storeZ(float *to, D x, const float *mean, const double *inv) {
    storeF(to, (x - loadF<D>(mean)) * load<D>(inv));
}

// Whether any lane is set, folding halves together.
template <class L>
TQ_INLINE bool any(L m) {
#if defined(__AVX512F__)
    if constexpr (sizeof(L) == 64) {
        const __m512i v = reinterpret_cast<__m512i>(m);
        return _mm512_test_epi64_mask(v, v) != 0;
    }
#endif
    if constexpr (sizeof(L) == 64) {
        typedef long long L4 __attribute__((vector_size(32)));
        const L4 h = __builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7);
        return any(h);
    } else if constexpr (sizeof(L) == 32) {
#if defined(__AVX2__)
        const __m256i v = reinterpret_cast<__m256i>(m);
        return !_mm256_testz_si256(v, v);
#endif
        typedef long long L2 __attribute__((vector_size(16)));
        const L2 h = __builtin_shufflevector(m, m, 0, 1) | __builtin_shufflevector(m, m, 2, 3);
        return (h[0] | h[1]) != 0;
    } else {
        long long a = 0;
        for (unsigned l = 0; l < sizeof(L) / sizeof(long long); ++l) a |= m[l];
        return a != 0;
    }
}

template <class D>
TQ_INLINE D asDouble(MaskOf<D> x) {
    D d;
    __builtin_memcpy(&d, &x, sizeof d);
    return d;
}

template <class D>
TQ_INLINE MaskOf<D> asBits(D x) {
    MaskOf<D> b;
    __builtin_memcpy(&b, &x, sizeof b);
    return b;
}

// Lanes whose bits b lie outside [lo, lo + span): one unsigned comparison.
template <class L>
TQ_INLINE L bitsOutside(L b, unsigned long long lo, unsigned long long span) {
#if defined(__x86_64__) && !defined(__AVX2__)
    // No 64-bit vector comparison before SSE4.2: lane by lane.
    L m;
    for (unsigned l = 0; l < sizeof(L) / sizeof(long long); ++l)
        m[l] = static_cast<unsigned long long>(b[l]) - lo >= span ? -1 : 0;
    return m;
#else
    typedef unsigned long long U __attribute__((vector_size(sizeof(L))));
    return reinterpret_cast<U>(b) - lo >= span;
#endif
}

// Set in the lanes where x is zero, subnormal, negative, infinite or NaN.
template <class D>
TQ_INLINE MaskOf<D> notPositiveNormal(D x) {
    return bitsOutside(asBits(x), 0x0010000000000000ULL, 0x7fe0000000000000ULL);
}

// x y, rounded once.  Where x y falls below the normal range, some
// processors (Zen among them) take a product of two normal numbers slowly,
// yet fuse the same product with an addend at full speed; x y + (-0) is x y
// for every x and y, the zeros' signs included, so the AVX-512 build forms
// products that may be that small so.  The -0 passes through an empty asm
// statement, so that the compiler cannot fold the fused form back.
template <class D>
TQ_INLINE D mulExact(D x, D y) {
#if defined(__AVX512F__)
    if constexpr (kLanes<D> == 8) {
        __m512d zero = _mm512_set1_pd(-0.0);
        __asm__("" : "+v"(zero));
        return reinterpret_cast<D>(
            _mm512_fmadd_pd(reinterpret_cast<__m512d>(x), reinterpret_cast<__m512d>(y), zero));
    }
#endif
    return x * y;
}

template <class D>
TQ_INLINE D mulExact(D x, double y) {
#if defined(__AVX512F__)
    if constexpr (kLanes<D> == 8) return mulExact(x, splat<D>(y));
#endif
    return x * y;
}

TQ_INLINE double mulExact(double x, double y) {
#if defined(__AVX512F__) && defined(__FMA__)
    double zero = -0.0;
    __asm__("" : "+x"(zero));
    return __builtin_fma(x, y, zero);
#else
    return x * y;
#endif
}

template <class D>
TQ_INLINE D vabs(D x) {
    return asDouble<D>(asBits(x) & 0x7fffffffffffffffLL);
}

template <class D>
TQ_INLINE D select(MaskOf<D> mask, D a, D b) {
    return mask ? a : b;
}

// A positive subnormal x (or +0) times 2^54, exactly, without multiplying a
// subnormal number, which some processors take slowly: x's bits m are x over
// 2^-1074, so x 2^54 = m 2^-1020, and m (below 2^52) is 2^52 + m less 2^52.
template <class D>
TQ_INLINE D timesTwo54(D x) {
    return (asDouble<D>(asBits(x) | 0x4330000000000000LL) - 0x1p52) * 0x1p-1020;
}

// x 2^54 for any x, exactly where it is finite below 2^969: a subnormal x
// (or a zero) through its bits (timesTwo54, the sign put back), the rest by
// multiplying.  In divTiny this measured 17% faster on a long silence than
// multiplying every lane by 2^54 or 1 (Zen 5), though a loop of products of
// subnormal numbers by 2^54 alone runs at full speed there.
template <class D>
TQ_INLINE D scaleTwo54(D x) {
    using L = MaskOf<D>;
    const L sign = asBits(x) & static_cast<long long>(0x8000000000000000ULL), mag = asBits(x) ^ sign;
    const L small = mag < 0x0010000000000000LL;
    return select<D>(small, asDouble<D>(asBits(timesTwo54(asDouble<D>(mag))) | sign), x * 0x1p54);
}

// n / d, the same double, with both scaled by 2^54 first where |d| < 2^-900,
// since some processors divide subnormal numbers slowly.  The scaling is
// exact: a finite value up to 2^969 scales without rounding, and a larger
// numerator over such a d overflows either way, to an infinity of the same
// sign; zeros, infinities and NaNs scale to themselves.  Only where `tiny`
// (some band is on its way to silence), and in the AVX-512 build, where it
// measured faster: elsewhere it is n / d.
template <class D>
TQ_INLINE D divTiny(D n, D d, bool tiny) {
    if (kLanes<D> == 8 && tiny) {
        const MaskOf<D> scale = vabs(d) < 0x1p-900;
        n = select<D>(scale, scaleTwo54(n), n), d = select<D>(scale, scaleTwo54(d), d);
    }
    return n / d;
}


// atan(u) = u + u z P(z), z = u^2, |u| <= 7/16; fitted by
// bench/tools/fit_atan.py, error 7e-19 relative to u before rounding.
constexpr double kAtanP[12] = {
    -0.3333333333333333,  0.1999999999999943,   -0.1428571428557081,  0.11111111096969703,
    -0.09090908369112904, 0.07692285883039952,  -0.06666246894347413, 0.058769948333092806,
    -0.05216982252306086, 0.04493434205036697,  -0.03315392661556325, 0.014797639441686453};

// The angle that the reduced atan is added to, as a double (hi) and the rest
// (lo), indexed [x < 0][|y| > |x|][t = min/max in (11/16, 1] or (7/16, 11/16]
// or below] = 6 (x < 0) + 3 (|y| > |x|) + 0, 1 or 2: 0, atan(1/2) and pi/4,
// reflected about pi/2 and pi.  Padded to 16 for two-register look-ups.
constexpr double kAtanBaseHi[16] = {0.0,
                                    0.4636476090008061,
                                    0.7853981633974483,
                                    1.5707963267948966,
                                    1.1071487177940904,
                                    0.7853981633974483,
                                    3.141592653589793,
                                    2.677945044588987,
                                    2.356194490192345,
                                    1.5707963267948966,
                                    2.0344439357957027,
                                    2.356194490192345};
constexpr double kAtanBaseLo[16] = {0.0,
                                    2.2698777452961687e-17,
                                    3.061616997868383e-17,
                                    6.123233995736766e-17,
                                    9.40447137356638e-17,
                                    3.061616997868383e-17,
                                    1.2246467991473532e-16,
                                    1.5527705369303147e-16,
                                    9.184850993605148e-17,
                                    6.123233995736766e-17,
                                    2.841996617907152e-17,
                                    9.184850993605148e-17};

// table[idx] lane by lane, idx in 0..11.
template <class D>
TQ_INLINE D lookup12(const double (&table)[16], MaskOf<D> idx) {
#if defined(__AVX512F__)
    if constexpr (kLanes<D> == 8) {
        // Two registers of eight cover the table: one permute.
        return reinterpret_cast<D>(_mm512_permutex2var_pd(reinterpret_cast<__m512d>(load<D>(table)),
                                                          reinterpret_cast<__m512i>(idx),
                                                          reinterpret_cast<__m512d>(load<D>(table + 8))));
    }
#endif
#if defined(__AVX2__)
    if constexpr (kLanes<D> == 4)
        return reinterpret_cast<D>(_mm256_i64gather_pd(table, reinterpret_cast<__m256i>(idx), sizeof(double)));
#endif
    D v;
    for (int l = 0; l < kLanes<D>; ++l) v[l] = table[idx[l]];
    return v;
}

// atan2(y, x) for y >= 0 on lanes where both are finite and |y| + |x| is
// normal, or both are subnormal (then scaled by 2^54 first, when any lane of
// the vector is odd), or both zero; `odd` flags the other lanes (infinite or
// NaN, or one subnormal and one zero), which atan2Odd completes.  The
// reduction is the classic one: t = min/max, and near 1/2 and 1 the
// arguments (2t - 1)/(2 + t) and (t - 1)/(t + 1), whose numerators are exact.
// K vectors at once, statement by statement: the polynomial is a long chain
// of dependent steps, and K independent chains side by side keep the
// processor's units busy while each waits for its last step.
template <class D, int K>
TQ_INLINE void atan2PosK(const D (&y)[K], const D (&x)[K], D (&out)[K], MaskOf<D> (&odd)[K]) {
    using L = MaskOf<D>;
    L swap[K], neg[K], mid[K], far[K];
    D u[K], z[K], p[K];
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
        const D ax = vabs(x[k]);
        swap[k] = y[k] > ax, neg[k] = x[k] < 0.0;
        D mx = select<D>(swap[k], y[k], ax), mn = select<D>(swap[k], ax, y[k]);
        // 0 <= mn <= mx unless one is NaN, so the lane is ordinary when mn + mx
        // is normal and finite (a sum too large goes to the C library; below
        // the normal range the reduction's thresholds 7/16 mx and 11/16 mx would
        // round).  One unsigned comparison of the bits: GCC 12 turns the
        // conjunction of several floating-point comparisons into lane-by-lane
        // scalar code.
        odd[k] = notPositiveNormal<D>(mn + mx);
        if (any(odd[k])) {
            // Both arguments subnormal (not both zero): scaled by 2^54, exactly,
            // they become ordinary and keep their angle.
            const L both = asBits(y[k]) | asBits(ax);
            const L tiny = ~bitsOutside(both, 1, 0x000fffffffffffffULL);
            mx = select<D>(tiny, timesTwo54(mx), mx);
            mn = select<D>(tiny, timesTwo54(mn), mn);
            // Both zero, as silence leaves the cross-spectra: |atan2(0, +0)| = 0
            // and |atan2(0, -0)| = pi, which mn = 0 and mx = 1 give below, with
            // x's sign as the reflection (the base angle pi, its low part less
            // than half an ulp of it).
            const L zero = both == 0;
            neg[k] |= zero & (asBits(x[k]) < 0);
            odd[k] &= ~(tiny | zero);
            // The rest are completed by atan2Odd; here they take harmless
            // values, so that they meet no slow subnormal or invalid arithmetic.
            mx = select<D>(odd[k] | zero, splat<D>(1.0), mx);
            mn = select<D>(odd[k] | zero, splat<D>(0.0), mn);
        }
        mid[k] = mn > 0.4375 * mx, far[k] = mn > 0.6875 * mx;
        const D num = select<D>(far[k], mn - mx, select<D>(mid[k], (mn + mn) - mx, mn));
        const D den = select<D>(far[k], mn + mx, select<D>(mid[k], (mx + mx) + mn, mx));
        u[k] = num / den;
        // Below |u| = 2^-40 the polynomial's share |u z P(z)| < 2^-80 |u| < 2^-120
        // is lost in every sum it enters (less than half an ulp of u, and of the
        // smallest nonzero base remainder, 2^-55.3), so z may as well be 0: the
        // same double comes out, without the subnormal products that a tiny z
        // brings on and some processors take slowly (a long silence makes u tiny).
        const D uu = u[k] * u[k];
        z[k] = select<D>(uu < 0x1p-80, splat<D>(0.0), uu);
        p[k] = kAtanP[11] * z[k] + kAtanP[10];
    }
#pragma GCC unroll 10
    for (int c = 9; c >= 0; --c)
#pragma GCC unroll 4
        for (int k = 0; k < K; ++k) p[k] = p[k] * z[k] + kAtanP[c];
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
        const D c = u[k] * (z[k] * p[k]);
        // Base angle, and the sign the reduced atan takes after reflection.
        const L idx = (neg[k] & 6) + (swap[k] & 3) + (mid[k] & 1) + (far[k] & 1);
        const D hi = lookup12<D>(kAtanBaseHi, idx), lo = lookup12<D>(kAtanBaseLo, idx);
        const L flip = (swap[k] ^ neg[k]) & static_cast<long long>(0x8000000000000000ULL);
        const D su = asDouble<D>(asBits(u[k]) ^ flip), sc = asDouble<D>(asBits(c) ^ flip);
        out[k] = hi + (su + (sc + lo));
    }
}

template <class D>
TQ_INLINE D atan2Pos(D y, D x, MaskOf<D> &odd) {
    const D ys[1] = {y}, xs[1] = {x};
    D out[1];
    MaskOf<D> odds[1];
    atan2PosK<D, 1>(ys, xs, out, odds);
    odd = odds[0];
    return out[0];
}

// log10(x) - scale log10(2) for normal positive finite lanes (the others
// get some finite value).  The classic reduction to m in [sqrt(2)/2,
// sqrt(2)), log(1+f) by the rational approximation in s = f/(2+f), and the
// result gathered in two parts.  A subnormal x comes here as x 2^54 with
// scale 54, as the C library does.
template <class D>
TQ_INLINE D log10Pos(D x, D scale) {
    using L = MaskOf<D>;
    constexpr double kIvln10Hi = 4.34294481878168880939e-01, kIvln10Lo = 2.50829467116452752298e-11;
    constexpr double kLog10_2Hi = 3.01029995663611771306e-01, kLog10_2Lo = 3.69423907715893078616e-13;
    constexpr double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01,
                     kLg3 = 2.857142874366239149e-01, kLg4 = 2.222219843214978396e-01,
                     kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01,
                     kLg7 = 1.479819860511658591e-01;
    L bits = asBits(x);
    // Shift the mantissa so that m lands in [sqrt(2)/2, sqrt(2)).
    // (Ordinary lanes are positive, so logical shifts, which every vector
    // unit has, do.)
    typedef unsigned long long U __attribute__((vector_size(sizeof(D))));
    // The high word offset so that its exponent field, less the bias, is k;
    // x 2^-k then has the high word (hx mod 2^20) + 0x3fe6a09e, which is the
    // high word less k 2^20: the bits less k 2^52.
    const L hx = reinterpret_cast<L>(reinterpret_cast<U>(bits) >> 32) + (0x3ff00000LL - 0x3fe6a09eLL);
    const L kb = reinterpret_cast<L>(reinterpret_cast<U>(hx) >> 20);  // k + 0x3ff
    bits -= (kb - 0x3ff) << 52;
    const D f = asDouble<D>(bits) - 1.0;
    // k - scale as a double without a 64-bit integer conversion: 2^52 + k +
    // 0x3ff less 2^52 + 0x3ff + scale, exactly.
    const D dk = asDouble<D>(kb | 0x4330000000000000LL) - (4503599627371519.0 + scale);
    const D hfsq = 0.5 * f * f;
    const D sv = f / (2.0 + f);
    const D z = sv * sv, w = z * z;
    const D t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
    const D t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
    const D R = t2 + t1;
    // hi + lo = f - hfsq + s (hfsq + R) = log(1 + f), hi with 32 bits.
    const D hi = asDouble<D>(asBits(f - hfsq) & static_cast<long long>(0xffffffff00000000ULL));
    const D lo = ((f - hi) - hfsq) + sv * (hfsq + R);
    const D y = dk * kLog10_2Hi;
    D valHi = hi * kIvln10Hi;
    D valLo = dk * kLog10_2Lo + (lo + hi) * kIvln10Lo + lo * kIvln10Hi;
    const D sum = y + valHi;
    valLo += (y - sum) + valHi;
    valHi = sum;
    return valLo + valHi;
}

// The lanes atan2Pos leaves (an infinite or NaN argument, or a subnormal one
// beside a zero), from the C library.
template <class D>
TQ_INLINE D atan2Odd(D y, D x, D phase, MaskOf<D> odd) {
    for (int l = 0; l < kLanes<D>; ++l)
        if (odd[l]) phase[l] = __builtin_fabs(::atan2(y[l], x[l]));
    return phase;
}

template <class D>
TQ_INLINE D absAtan2Vec(D y, D x) {
    MaskOf<D> odd;
    D phase = atan2Pos(vabs(y), x, odd);
    if (any(odd)) phase = atan2Odd(y, x, phase, odd);
    return phase;
}

// log10 of every lane, as the C library gives it.  Normal positive lanes go
// through log10Pos; a positive subnormal too, scaled by 2^54 (as the C
// library does), in the same pass; log10(+-0) = -inf, log10(+inf) = +inf, a
// NaN stays itself (quieted).  Only negative lanes go to the C library.
template <class D>
TQ_INLINE D log10Vec(D x) {
    using L = MaskOf<D>;
    const L odd = notPositiveNormal<D>(x);
    if (!any(odd)) return log10Pos(x, splat<D>(0.0));
    const L b = asBits(x), mag = b & 0x7fffffffffffffffLL;
    const L tiny = ~bitsOutside(b, 1, 0x000fffffffffffffULL);
    D lg = log10Pos(select<D>(tiny, timesTwo54(x), x), select<D>(tiny, splat<D>(54.0), splat<D>(0.0)));
    const L zero = mag == 0, inf = b == 0x7ff0000000000000LL;
    const L nan = ~bitsOutside(mag, 0x7ff0000000000001ULL, 0x000fffffffffffffULL);
    lg = select<D>(zero, splat<D>(-__builtin_inf()),
                   select<D>(inf, splat<D>(__builtin_inf()), select<D>(nan, x + x, lg)));
    const L rest = odd & ~(tiny | zero | inf | nan);
    if (any(rest))
        for (int l = 0; l < kLanes<D>; ++l)
            if (rest[l]) lg[l] = ::log10(x[l]);
    return lg;
}

constexpr double kPi = 3.141592653589793;  // the double nearest pi

// Pairs are scored in chunks of this many [pair][band] values (whole pairs),
// whose Z-scores wait on the stack to be copied out.
constexpr int kChunk = 320;
static_assert(kChunk % kBands == 0, "chunks are whole pairs");
constexpr int kSpare = 8;  // vectors may run this far past an array's end
constexpr int kPhaseChains = 4;  // |atan2| chains evaluated side by side

// The per-channel values of this sample, [channel][band] (flat), with spare
// values so vectors may read past the last channel; and each channel's row
// twice over, so that a vector of a pair block can start at any band.
struct ChannelRows {
    double I[19 * kBands + kSpare], Q[19 * kBands + kSpare];        // demodulator outputs
    double oldI[19 * kBands + kSpare], oldQ[19 * kBands + kSpare];  // the outgoing sample's, from the ring
    double P[19 * kBands + kSpare];                                 // this sample's power
    double A[19 * kBands + kSpare];                                 // window power over W
    double theta[19 * kBands + kSpare];                             // atan2(Q, I)
    double twiceI[19][2 * kBands], twiceQ[19][2 * kBands], twiceP[19][2 * kBands], twiceA[19][2 * kBands];
    double twiceOldI[19][2 * kBands], twiceOldQ[19][2 * kBands], twiceTheta[19][2 * kBands];
};

// After a long silence the demodulator's outputs fall below 2^-538, and
// every product of two of them, below 2^-1076, rounds to a zero whose sign
// is the exclusive or of the factors' signs; some processors take such
// underflowing products slowly.  Products only ever pair values of one band,
// so in a band where every I and Q, this sample's and the outgoing one's, lies
// below 2^-538, each value may as well be a zero of its own sign: zero times
// the other factor is that same signed zero, at once.  Called after the ring
// holds the true values.  Says whether some band lies below 2^-480 (one on
// its way down to silence, or silent).
TQ_INLINE bool silenceQuietBands(ChannelRows &c, int32_t nch) {
    constexpr unsigned long long kMagnitude = 0x7fffffffffffffffULL, kSign = 0x8000000000000000ULL;
    constexpr unsigned long long kQuiet = 0x1e50000000000000ULL;  // the bits of 2^-538
    constexpr unsigned long long kSmall = 0x21f0000000000000ULL;  // the bits of 2^-480
    double *const rows[4] = {c.I, c.Q, c.oldI, c.oldQ};
    // An ordinary signal shows every band far above it in the first channel's I.
    bool small = false;
    for (int k = 0; k < kBands; ++k) {
        unsigned long long b;
        __builtin_memcpy(&b, c.I + k, sizeof b);
        small |= (b & kMagnitude) < kSmall;
    }
    if (!small) return false;
    unsigned long long top[kBands] = {};  // the largest magnitude's bits, per band
    for (int a = 0; a < 4; ++a)
        for (int32_t i = 0; i < nch; ++i)
            for (int k = 0; k < kBands; ++k) {
                unsigned long long b;
                __builtin_memcpy(&b, rows[a] + i * kBands + k, sizeof b);
                top[k] = (b & kMagnitude) > top[k] ? b & kMagnitude : top[k];
            }
    unsigned long long keep[kBands];
    bool quiet = false;
    small = false;
    for (int k = 0; k < kBands; ++k) {
        keep[k] = top[k] < kQuiet ? kSign : ~0ULL;
        quiet |= top[k] < kQuiet;
        small |= top[k] < kSmall;
    }
#if defined(__AVX512F__)
    // This build fuses its products with -0 (mulExact), which underflow at
    // full speed: the zeros would gain nothing.
    quiet = false;
#endif
    if (!quiet) return small;
    for (int a = 0; a < 4; ++a)
        for (int32_t i = 0; i < nch; ++i)
            for (int k = 0; k < kBands; ++k) {
                double *v = rows[a] + i * kBands + k;
                unsigned long long b;
                __builtin_memcpy(&b, v, sizeof b);
                b &= keep[k];
                __builtin_memcpy(v, &b, sizeof b);
            }
    return true;
}

// What a chunk of pair values keeps on the stack: its Z-scores until they are
// copied out, and the values whose phase needs |atan2| of their
// cross-spectra, gathered.
struct ChunkValues {
    // Between the two passes of a narrow build's pairChunk: the coherence
    // denominators, and where some phase may need its cross-spectrum, the
    // cross-spectra and the phases as the angles' difference gave them.
    double co[kChunk + kSpare], qu[kChunk + kSpare], den[kChunk + kSpare], phase[kChunk + kSpare];
    float zaa[kChunk + kSpare], zpha[kChunk + kSpare], zco[kChunk + kSpare];
    double farY[kChunk + kSpare], farX[kChunk + kSpare];  // |S| and C, then the angle
    int farAt[kChunk + kSpare];
};

// Where a chunk's pair values live: its first running sum, mean and 1/sd.
// Each kind's measures lie kPairStride values apart (WindowRings,
// NormTables): the running co- and quadrature sums and their restart sums,
// and the asymmetry, phase and coherence norms; so three pointers and fixed
// offsets reach all ten, and a vector past the last pair lands in spare rows.
constexpr long kPairStride = static_cast<long>(kPairRows) * kBands;
enum PairSum { kCo, kQuad, kCoNext, kQuadNext };
enum PairNorm { kAsym, kPhase, kCoh };
struct PairTables {
    double *sums;
    const float *means;
    const double *invs;
    TQ_INLINE double *sum(PairSum a, long i) const { return sums + a * kPairStride + i; }
    TQ_INLINE const float *mean(PairNorm a, long i) const { return means + a * kPairStride + i; }
    TQ_INLINE const double *inv(PairNorm a, long i) const { return invs + a * kPairStride + i; }
};

// |atan2(y, x)| of n values and on to the end of the last vector, K
// vectors at a time: the polynomial is one long chain of dependent steps,
// and K chains side by side keep the processor's units busy.  out may be y.
template <class D>
TQ_INLINE void absAtan2Array(const double *y, const double *x, double *out, int n) {
    constexpr int N = kLanes<D>, K = kPhaseChains;
    int e = 0;
    for (; e + K * N <= n; e += K * N) {
        D ys[K], xs[K], a[K];
        MaskOf<D> odd[K];
        for (int k = 0; k < K; ++k) {
            ys[k] = vabs(load<D>(y + e + k * N));
            xs[k] = load<D>(x + e + k * N);
        }
        atan2PosK<D, K>(ys, xs, a, odd);
        for (int k = 0; k < K; ++k) {
            if (any(odd[k])) a[k] = atan2Odd(ys[k], xs[k], a[k], odd[k]);
            store(out + e + k * N, a[k]);
        }
    }
    for (; e < n; e += N) store(out + e, absAtan2Vec(load<D>(y + e), load<D>(x + e)));
}

// Each value's own angle atan2(Q, I), in [-pi, pi], over [0, n) and on to
// the end of the last vector (the rows' spare values): |atan2| with Q's sign.
template <class D>
TQ_INLINE void angles(const double *I, const double *Q, double *theta, int n) {
    const MaskOf<D> sign = asBits(splat<D>(-0.0));
    absAtan2Array<D>(Q, I, theta, n);
    for (int e = 0; e < n; e += kLanes<D>)
        store(theta + e, asDouble<D>(asBits(load<D>(theta + e)) | (asBits(load<D>(Q + e)) & sign)));
}

// The lanes whose phase |atan2(S, C)| is not taken as the difference of the
// two channels' angles: where the larger of |C| and |S| lies below 2^-1020,
// at or above 2^1000, or is NaN.  Elsewhere |z_i| |z_j| >= 2^-1021 (|C| and
// |S| are at most 2 |z_i| |z_j|), so each product of band values is rounded
// by at most 2^-53 of |z_i| |z_j|, below the normal range too (by at most
// half the smallest subnormal, 2^-1075), and the cross-spectrum's angle and
// the angles' difference agree within a few units in the last place of
// double.  Below, the rounding of products that underflow moves the
// cross-spectrum off the channels' angle.
template <class D>
TQ_INLINE MaskOf<D> crossSpectrumLanes(D co, D qu) {
    using L = MaskOf<D>;
    const L a = asBits(co) & 0x7fffffffffffffffLL, b = asBits(qu) & 0x7fffffffffffffffLL;
    constexpr unsigned long long kLow = 0x0030000000000000ULL;   // 2^-1020
    constexpr unsigned long long kHigh = 0x7e70000000000000ULL;  // 2^1000
    return bitsOutside(a > b ? a : b, kLow, kHigh - kLow);
}

// Lanes [0, left) of a vector, for left < N.
constexpr double kLaneIndex[8] = {0, 1, 2, 3, 4, 5, 6, 7};
template <class D>
TQ_INLINE MaskOf<D> firstLanes(int left) {
    return load<D>(kLaneIndex) < static_cast<double>(left);
}

// The lanes of a channel vector through which some pair's cross-spectrum
// may be one that crossSpectrumLanes names: those where max(|I|, |Q|) lies
// below 2^-509, at or above 2^498, or is NaN.  Elsewhere |z_i| |z_j| lies in
// [2^-1018, 2^997), and since |C|^2 + |S|^2 = 4 |z_i|^2 |z_j|^2 (each product
// rounded by at most 2^-53 of |z_i| |z_j| or half the smallest subnormal),
// max(|C|, |S|) lies in [2^-1020, 2^1000).
template <class D>
TQ_INLINE MaskOf<D> farLanes(D I, D Q) {
    using L = MaskOf<D>;
    constexpr unsigned long long kFrom = 0x2020000000000000ULL;  // 2^-509
    constexpr unsigned long long kTo = 0x5f10000000000000ULL;    // 2^498
    const L a = asBits(I) & 0x7fffffffffffffffLL, b = asBits(Q) & 0x7fffffffffffffffLL;
    return bitsOutside(a > b ? a : b, kFrom, kTo - kFrom);
}

// N consecutive values of one pair block: channel i's side (its row
// repeated: the twice rows from iAt, or rowAt's) and channel j's (the flat rows
// from jAt), this sample's and the outgoing one's.
template <class D>
struct PairInputs {
    D Ii, Qi, Pi, Ai, oIi, oQi, thi;
    D Ij, Qj, Pj, Aj, oIj, oQj, thj;
};

template <class D>
TQ_INLINE PairInputs<D> pairInputs(const ChannelRows &c, long iAt, long jAt) {
    return {load<D>(&c.twiceI[0][0] + iAt),    load<D>(&c.twiceQ[0][0] + iAt),    load<D>(&c.twiceP[0][0] + iAt),
            load<D>(&c.twiceA[0][0] + iAt),    load<D>(&c.twiceOldI[0][0] + iAt), load<D>(&c.twiceOldQ[0][0] + iAt),
            load<D>(&c.twiceTheta[0][0] + iAt), load<D>(c.I + jAt),               load<D>(c.Q + jAt),
            load<D>(c.P + jAt),                load<D>(c.A + jAt),                load<D>(c.oldI + jAt),
            load<D>(c.oldQ + jAt),             load<D>(c.theta + jAt)};
}

// a's lanes below kBands - Off, then b's from its first: the lanes of a row
// at bands (Off + l) mod kBands, from loads at band Off and at band 0.
template <class D, int Off, int... L>
TQ_INLINE D wrapped(D a, D b, std::integer_sequence<int, L...>) {
    return __builtin_shufflevector(a, b, (L < kBands - Off ? L : kLanes<D> + L - (kBands - Off))...);
}

// Lanes l of channel i's flat row at bands (Off + l) mod kBands, for Off + N
// <= 2 kBands: a vector that wraps to the row's start is a shuffle of two
// loads (the first reads past the row, into the next or the spare values).
template <class D, int Off>
TQ_INLINE D rowAt(const double *flat, long i) {
    constexpr int N = kLanes<D>;
    if constexpr (Off + N <= kBands)
        return load<D>(flat + kBands * i + Off);
    else
        return wrapped<D, Off>(load<D>(flat + kBands * i + Off), load<D>(flat + kBands * i),
                               std::make_integer_sequence<int, N>{});
}

// pairInputs with channel i's side at band Off of its row.
template <class D, int Off>
TQ_INLINE PairInputs<D> pairInputsAt(const ChannelRows &c, long i, long jAt) {
    return {rowAt<D, Off>(c.I, i),     rowAt<D, Off>(c.Q, i),     rowAt<D, Off>(c.P, i),
            rowAt<D, Off>(c.A, i),     rowAt<D, Off>(c.oldI, i),  rowAt<D, Off>(c.oldQ, i),
            rowAt<D, Off>(c.theta, i), load<D>(c.I + jAt),        load<D>(c.Q + jAt),
            load<D>(c.P + jAt),        load<D>(c.A + jAt),        load<D>(c.oldI + jAt),
            load<D>(c.oldQ + jAt),     load<D>(c.theta + jAt)};
}

// The values of N pairs' bands that do not depend on the running sums:
// cross-spectra of this sample and of the outgoing one, asymmetry, the
// coherence denominator and the phase as the channels' angles' difference,
// folded into [0, pi].  The outgoing sample's cross-spectra are formed
// exactly as this sample's are (and as they were when it came in), so that
// the sums lose what they got.
template <class D>
struct PairValues {
    D co, qu, oldCo, oldQu, asym, den, phase;
};

template <class D>
TQ_INLINE PairValues<D> pairValues(const PairInputs<D> &s, bool tiny) {
    constexpr double kTwoPiHi = 2 * kPi, kTwoPiLo = 2.4492935982947064e-16;
    PairValues<D> v;
    v.co = 2.0 * (mulExact(s.Ii, s.Ij) + mulExact(s.Qi, s.Qj));
    v.qu = 2.0 * (mulExact(s.Ii, s.Qj) - mulExact(s.Qi, s.Ij));
    v.oldCo = 2.0 * (mulExact(s.oIi, s.oIj) + mulExact(s.oQi, s.oQj));
    v.oldQu = 2.0 * (mulExact(s.oIi, s.oQj) - mulExact(s.oQi, s.oIj));
    v.asym = 200.0 * divTiny(s.Pi - s.Pj, s.Pi + s.Pj, tiny);
    v.den = mulExact(s.Ai, s.Aj);
    const D d = vabs(s.thj - s.thi);
    v.phase = select<D>(d > kPi, (kTwoPiHi - d) + kTwoPiLo, d) * kDegreesPerRadian;
    return v;
}

// a's lanes where m is set, b's elsewhere.
template <class D>
TQ_INLINE PairInputs<D> blend(MaskOf<D> m, const PairInputs<D> &a, const PairInputs<D> &b) {
    return {select<D>(m, a.Ii, b.Ii),   select<D>(m, a.Qi, b.Qi),   select<D>(m, a.Pi, b.Pi),
            select<D>(m, a.Ai, b.Ai),   select<D>(m, a.oIi, b.oIi), select<D>(m, a.oQi, b.oQi),
            select<D>(m, a.thi, b.thi), select<D>(m, a.Ij, b.Ij),   select<D>(m, a.Qj, b.Qj),
            select<D>(m, a.Pj, b.Pj),   select<D>(m, a.Aj, b.Aj),   select<D>(m, a.oIj, b.oIj),
            select<D>(m, a.oQj, b.oQj), select<D>(m, a.thj, b.thj)};
}

// Appends the lanes of y and x that `lanes` sets, and their places x0 + l,
// to the chunk's gathered values at m; returns the new count.  Whole vectors
// are stored (the arrays have spare room), so no branch depends on which
// lanes a silence sets.
#if defined(__AVX2__) && !defined(__AVX512F__)
// For four lanes: where each of the wanted lanes comes from, by the mask's
// four bits, as pairs of 32-bit halves for a permute.
struct PackTable {
    int halves[16][8];
    int lanes[16][4];
    constexpr PackTable() : halves(), lanes() {
        for (int bits = 0; bits < 16; ++bits) {
            int p = 0;
            for (int l = 0; l < 4; ++l)
                if (bits >> l & 1) {
                    lanes[bits][p] = l;
                    halves[bits][2 * p] = 2 * l;
                    halves[bits][2 * p + 1] = 2 * l + 1;
                    ++p;
                }
        }
    }
};
constexpr PackTable kPack;
#endif

template <class D>
TQ_INLINE int gatherLanes(ChunkValues &v, int m, int x0, MaskOf<D> lanes, D y, D x) {
#if defined(__AVX512F__)
    if constexpr (kLanes<D> == 8) {
        const __m512i l = reinterpret_cast<__m512i>(lanes);
        const __mmask8 k = _mm512_test_epi64_mask(l, l);
        _mm512_storeu_pd(v.farY + m, _mm512_maskz_compress_pd(k, reinterpret_cast<__m512d>(y)));
        _mm512_storeu_pd(v.farX + m, _mm512_maskz_compress_pd(k, reinterpret_cast<__m512d>(x)));
        const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(x0), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(v.farAt + m), _mm256_maskz_compress_epi32(k, at));
        return m + __builtin_popcount(k);
    }
#endif
#if defined(__AVX2__) && !defined(__AVX512F__)
    if constexpr (kLanes<D> == 4) {
        const int bits = _mm256_movemask_pd(reinterpret_cast<__m256d>(lanes));
        const __m256i perm = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kPack.halves[bits]));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(v.farY + m),
                            _mm256_permutevar8x32_epi32(reinterpret_cast<__m256i>(y), perm));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(v.farX + m),
                            _mm256_permutevar8x32_epi32(reinterpret_cast<__m256i>(x), perm));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(v.farAt + m),
                         _mm_add_epi32(_mm_set1_epi32(x0),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(kPack.lanes[bits]))));
        return m + __builtin_popcount(static_cast<unsigned>(bits));
    }
#endif
    for (int l = 0; l < kLanes<D>; ++l) {
        v.farAt[m] = x0 + l;
        v.farY[m] = y[l];
        v.farX[m] = x[l];
        m += static_cast<int>(lanes[l] & 1);
    }
    return m;
}

// The phases of the lanes that crossSpectrumLanes names among the values of
// chunk place x: both-zero cross-spectra, as a silent band leaves them, are 0
// or 180 degrees by the sign of C, as |atan2(+-0, +-0)| is, at once; the rest
// are gathered at m for farPhases.
template <class D>
TQ_INLINE void zeroPhases(ChunkValues &v, int &m, int x, MaskOf<D> lanes, D co, D qu, D &phase) {
    using L = MaskOf<D>;
    constexpr double kHalfTurn = kPi * kDegreesPerRadian;
    const L zero = lanes & (((asBits(co) | asBits(qu)) & 0x7fffffffffffffffLL) == 0);
    phase = select<D>(zero, select<D>(asBits(co) < 0, splat<D>(kHalfTurn), splat<D>(0.0)), phase);
    const L rest = lanes & ~zero;
    if (any(rest)) m = gatherLanes<D>(v, m, x, rest, vabs(qu), co);
}

// The m gathered values' phases, in degrees: |atan2| of their
// cross-spectra, in farY.
template <class D>
TQ_INLINE void farPhases(ChunkValues &v, int m) {
    for (int l = m; l < m + kLanes<D>; ++l) v.farY[l] = 0.0, v.farX[l] = 1.0;
    absAtan2Array<D>(v.farY, v.farX, v.farY, m);
    for (int k = 0; k < m; ++k) v.farY[k] *= kDegreesPerRadian;
}

// The window step of one sample: whether the window is full, and its length.
struct WindowStep {
    bool window, wPow2;
    double w, rw;
};

// The running sums at i take in this sample's cross-spectra and let go of
// the outgoing one's; the asymmetry's and phase's Z-scores go to the chunk's
// arrays at x.  Only the lanes of `keep` change the sums (a vector that runs
// past a pair block's end or the chunk's leaves the next values' sums alone).
template <class D, bool Masked>
TQ_INLINE void pairSums(const PairTables &t, long i, ChunkValues &v, int x, const PairValues<D> &p, MaskOf<D> keep,
                        D &cs, D &qs) {
    const D co = load<D>(t.sum(kCo, i)), qu = load<D>(t.sum(kQuad, i));
    const D coNext = load<D>(t.sum(kCoNext, i)), quNext = load<D>(t.sum(kQuadNext, i));
    cs = (co - p.oldCo) + p.co, qs = (qu - p.oldQu) + p.qu;
    D csNext = coNext + p.co, qsNext = quNext + p.qu;
    if constexpr (Masked) {
        cs = select<D>(keep, cs, co), qs = select<D>(keep, qs, qu);
        csNext = select<D>(keep, csNext, coNext), qsNext = select<D>(keep, qsNext, quNext);
    }
    store(t.sum(kCo, i), cs);
    store(t.sum(kQuad, i), qs);
    store(t.sum(kCoNext, i), csNext);
    store(t.sum(kQuadNext, i), qsNext);
    storeZ(v.zaa + x, p.asym, t.mean(kAsym, i), t.inv(kAsym, i));
    storeZ(v.zpha + x, p.phase, t.mean(kPhase, i), t.inv(kPhase, i));
}

// The coherence Z-scores of N values at i in the tables and x in the chunk,
// from the window sums cs and qs and the denominator den (a full window).
// Tiny: window sums may be tiny (some band is on its way to silence).
template <class D, bool Tiny>
TQ_INLINE void coherenceScores(const PairTables &t, long i, ChunkValues &v, int x, D cs, D qs, D den,
                               const WindowStep &ws) {
    // Dividing by a power-of-two W and multiplying by its exact reciprocal rw
    // round alike.  A window sum below 2^-533 gives |c| < 2^-538 (W >= 50),
    // whose square rounds to +0: such sums are taken as 0, which squares to
    // the same +0 without the products of subnormal numbers that some
    // processors take slowly (after a long silence every sum is that small).
    // Either way gives the same doubles; the test is left out while no band
    // is that small, and in the AVX-512 build, whose products of tiny numbers
    // are fused and fast (mulExact).
    if (Tiny && kLanes<D> != 8) {
        const MaskOf<D> smallC = vabs(cs) < 0x1p-533, smallQ = vabs(qs) < 0x1p-533;
        if (any(smallC | smallQ)) {
            cs = select<D>(smallC, splat<D>(0.0), cs);
            qs = select<D>(smallQ, splat<D>(0.0), qs);
        }
    }
    const D c = ws.wPow2 ? mulExact(cs, ws.rw) : cs / ws.w;
    const D q = ws.wPow2 ? mulExact(qs, ws.rw) : qs / ws.w;
    const D coh = divTiny(100.0 * (mulExact(c, c) + mulExact(q, q)), den, Tiny);
    storeZ(v.zco + x, coh, t.mean(kCoh, i), t.inv(kCoh, i));
}

// The phase Z-scores of the m values gathered in the chunk, from |atan2| of
// their cross-spectra, in place of those the angles' difference gave.
template <class D>
TQ_INLINE void farScores(const PairTables &t, ChunkValues &v, int m) {
    if (m == 0) return;
    farPhases<D>(v, m);
    for (int k = 0; k < m; ++k) {
        const int at = v.farAt[k];
        v.zpha[at] = static_cast<float>((v.farY[k] - static_cast<double>(*t.mean(kPhase, at))) * *t.inv(kPhase, at));
    }
}

// The pair values [e0, e1) of the flat [pair][band] order, N at a time.
// Block i holds the pairs (i, i+1 .. nch-1), one after another, so its j
// side is the flat rows from channel i+1 on and its i side channel i's row
// repeated.  t points at e0; i is the block e0 lies in, and is left at the
// block e1 lies in.  Without someFar no value's phase needs its
// cross-spectrum (farLanes).  Tiny: some band is on its way to silence.
//
// With 32 vector registers a vector's whole pass stays in registers: a
// vector that runs past a block's end takes its other lanes from the next
// block (blocks are at least kBands >= N values long).  Near silence too:
// there it measured faster than two passes, once the tiny divisions no
// longer multiplied subnormal numbers (scaleTwo54).  With 16 it does not:
// the first pass keeps the running sums and the asymmetry's and phase's
// Z-scores, a block's last vector leaving the sums past the block alone, and
// the coherence, which needs the window sums, takes a second pass.
template <class D, bool Tiny>
TQ_INLINE void pairChunk(const ChannelRows &c, PairTables t, ChunkValues &v, int32_t nch, int e0, int e1, int total,
                         int &i, const WindowStep &ws, bool someFar) {
    constexpr int N = kLanes<D>;
    static_assert(N <= kBands, "a step of N values wraps a band offset at most once");
    int m = 0;  // values gathered for farPhases
    if constexpr (N == 8) {
        int b0 = kBands * (i * nch - i * (i + 1) / 2), b1 = b0 + kBands * (nch - 1 - i);
        // x's band, (x - b0) mod kBands, kept as x moves on: blocks are whole
        // pairs, so it carries over into the next block unchanged.
        int band = (e0 - b0) % kBands;
        for (int x = e0; x < e1; x += N) {
            PairInputs<D> in = pairInputs<D>(c, 2 * kBands * i + band, kBands * (i + 1) + (x - b0));
            if (x + N > b1 && b1 < total) {
                // Lanes from k on start block i + 1 at its first value.
                const int k = b1 - x;
                in = blend(firstLanes<D>(k), in, pairInputs<D>(c, 2 * kBands * (i + 1) - k, kBands * (i + 2) - k));
            }
            PairValues<D> p = pairValues(in, Tiny);
            const int at = x - e0, left = total - x;
            if (someFar) {
                MaskOf<D> far = crossSpectrumLanes(p.co, p.qu);
                if (left < N) far &= firstLanes<D>(left);
                if (any(far)) zeroPhases<D>(v, m, at, far, p.co, p.qu, p.phase);
            }
            // The last vector runs into the tables' spare rows.
            D cs, qs;
            pairSums<D, false>(t, at, v, at, p, MaskOf<D>{}, cs, qs);
            if (ws.window) coherenceScores<D, Tiny>(t, at, v, at, cs, qs, p.den, ws);
            band += N;
            if (band >= kBands) band -= kBands;
            if (x + N >= b1 && b1 < total) {
                ++i;
                b0 = b1;
                b1 = b0 + kBands * (nch - 1 - i);
            }
        }
        farScores<D>(t, v, m);
    } else {
        // A block's last vector may run past it: its values there are
        // written again by the next block (or land in the arrays' spare),
        // and its sums are kept to the block.
        MaskOf<D> anyFar = asBits(splat<D>(0.0));
        // The first pass, compiled with and without the look for values whose
        // phase needs their cross-spectrum.
        const auto firstPass = [&](auto far) __attribute__((always_inline)) {
            constexpr bool SomeFar = decltype(far)::value;
            // Vector k of a cycle (below): channel i's side starts at band
            // k N mod kBands.
            const auto step = [&]<int K, bool Masked>(long i, long jAt, int x, int stop) __attribute__((always_inline)) {
                const PairValues<D> p = pairValues(pairInputsAt<D, K * N % kBands>(c, i, jAt), Tiny);
                const int at = x - e0;
                const MaskOf<D> keep = Masked ? firstLanes<D>(stop - x) : MaskOf<D>{};
                if constexpr (SomeFar) {
                    const MaskOf<D> lanes = crossSpectrumLanes(p.co, p.qu);
                    anyFar |= Masked ? lanes & keep : lanes;
                    store(v.co + at, p.co), store(v.qu + at, p.qu), store(v.phase + at, p.phase);
                }
                D cs, qs;
                pairSums<D, Masked>(t, at, v, at, p, keep, cs, qs);
                store(v.den + at, p.den);
            };
            // e starts a pair (blocks and chunks are whole pairs), so x's
            // band runs through the same offsets every kCycle vectors:
            // unrolled, they are constants.
            constexpr int kCycle = kBands / std::gcd(N, kBands);
            const auto block = [&]<int... K>(std::integer_sequence<int, K...>, int e, int b0, int stop)
                                   __attribute__((always_inline)) {
                // The block, and x in the flat rows, as 64-bit offsets, which
                // address without widening (and a copy of i, which the stores
                // might otherwise change as far as the compiler can tell).
                const long ib = i;
                long jAt = kBands * (ib + 1) + (e - b0);
                int x = e;
                for (; x + kCycle * N <= stop; x += kCycle * N, jAt += kCycle * N)
                    (step.template operator()<K, false>(ib, jAt + K * N, x + K * N, stop), ...);
                // Whole pairs are left, fewer than a cycle's.
                const int left = stop - x;
                const auto rest = [&]<int k>() __attribute__((always_inline)) {
                    if (k * N >= left) return;
                    if ((k + 1) * N <= left)
                        step.template operator()<k, false>(ib, jAt + k * N, x + k * N, stop);
                    else
                        step.template operator()<k, true>(ib, jAt + k * N, x + k * N, stop);
                };
                (rest.template operator()<K>(), ...);
            };
            for (int e = e0; e < e1;) {
                const int b0 = kBands * (i * nch - i * (i + 1) / 2), b1 = b0 + kBands * (nch - 1 - i);
                const int stop = b1 < e1 ? b1 : e1;
                block(std::make_integer_sequence<int, kCycle>{}, e, b0, stop);
                e = stop;
                if (stop == b1) ++i;
            }
        };
        if (someFar)
            firstPass(std::true_type{});
        else
            firstPass(std::false_type{});
        // The values whose phase needs their cross-spectrum, in a pass of their
        // own (cheaper than in the one above where a silence makes them many).
        if (any(anyFar))
            for (int at = 0; at < e1 - e0; at += N) {
                const D co = load<D>(v.co + at), qu = load<D>(v.qu + at);
                MaskOf<D> far = crossSpectrumLanes(co, qu);
                if (e1 - e0 - at < N) far &= firstLanes<D>(e1 - e0 - at);
                if (!any(far)) continue;
                D phase = load<D>(v.phase + at);
                zeroPhases<D>(v, m, at, far, co, qu, phase);
                storeZ(v.zpha + at, phase, t.mean(kPhase, at), t.inv(kPhase, at));
            }
        farScores<D>(t, v, m);
        // Whole vectors to the end, the last one into the tables' spare rows.
        if (ws.window)
#pragma GCC unroll 4
            for (int at = 0; at < e1 - e0; at += N)
                coherenceScores<D, Tiny>(t, at, v, at, load<D>(t.sum(kCo, at)), load<D>(t.sum(kQuad, at)),
                                         load<D>(v.den + at), ws);
    }
}

// Where each flat [channel][slot] value of the relative powers and the
// ratios finds its operands: the channel (its total power), and the ratio's
// numerator and denominator among the absolute powers [channel][band].  The
// spare entries point at the first.
struct ChannelPlaces {
    long long channel[19 * kBands + kSpare], num[19 * kBands + kSpare], den[19 * kBands + kSpare];
    constexpr ChannelPlaces() : channel(), num(), den() {
        static_assert(kRatios == kBands, "a ratio per band slot");
        for (int e = 0; e < 19 * kBands; ++e) {
            const int i = e / kBands, k = e % kBands;
            channel[e] = i;
            num[e] = i * kBands + kRatioBands[k][0];
            den[e] = i * kBands + kRatioBands[k][1];
        }
    }
};
constexpr ChannelPlaces kPlaces;

// base[at[l]] in each lane l.  (The eight-lane gather measured slower than
// loading the lanes one by one, on Zen 5.)
template <class D>
TQ_INLINE D gather(const double *base, const long long *at) {
#if defined(__AVX2__)
    if constexpr (kLanes<D> == 4)
        return reinterpret_cast<D>(
            _mm256_i64gather_pd(base, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at)), sizeof(double)));
#endif
    D v;
    for (int l = 0; l < kLanes<D>; ++l) v[l] = base[at[l]];
    return v;
}

// pairCount and OutputRows::row, for this build.
TQ_INLINE int32_t pairsOf(int32_t nch) { return nch * (nch - 1) / 2; }
TQ_INLINE float *rowOf(const OutputRows &o, int32_t r) { return o.rows != nullptr ? o.rows[r] : o.flat + kBands * r; }

// One row of kBands floats: eight of them as one vector, two as one double's
// bits (a plain copy of 40 bytes compiles to narrower moves).
TQ_INLINE void copyRow(float *to, const float *from) {
    static_assert(kBands == 10, "a row is eight floats and two");
    typedef float Eight __attribute__((vector_size(32)));
    Eight a;
    double b;
    __builtin_memcpy(&a, from, sizeof a);
    __builtin_memcpy(&b, from + 8, sizeof b);
    __builtin_memcpy(to, &a, sizeof a);
    __builtin_memcpy(to + 8, &b, sizeof b);
}

TQ_INLINE void storeRowOrZeros(float *row, bool noNorms, const float *z) {
    if (noNorms)
        for (int k = 0; k < kBands; ++k) row[k] = 0.0f;
    else
        copyRow(row, z);
}

// Output rows [r0, r1) from z, row r at z + kBands (r - r0); a row without
// norms (the first of its sd row at or below 0) gets zeros.  With `every`
// (every row has norms) and row pointers, a plain copy.
TQ_INLINE void copyRows(const OutputRows &o, int32_t r0, int32_t r1, const float *z, float *const *sd, bool every) {
    if (every && o.rows != nullptr) {
        float *const *const rows = o.rows;
        for (int32_t r = r0; r < r1; ++r) copyRow(rows[r], z + kBands * (r - r0));
        return;
    }
    for (int32_t r = r0; r < r1; ++r) storeRowOrZeros(rowOf(o, r), sd[r][0] <= 0.0f, z + kBands * (r - r0));
}

// Rows [r0, r1) of the three pair outputs (coherence only where the window is
// full), from the chunk's Z-scores: in one loop where the window is full,
// every row has norms and each output has row pointers, as a session runs
// nearly always; else output by output.
TQ_INLINE void copyPairRows(const Outputs &out, int32_t r0, int32_t r1, const ChunkValues &v, const NormTables &norms,
                            bool window) {
    if (window && norms.everyPairNormed && norms.everyCoherenceNormed && out.zaa.rows != nullptr &&
        out.zpha.rows != nullptr && out.zco.rows != nullptr) {
        float *const *const aa = out.zaa.rows, *const *const pha = out.zpha.rows, *const *const co = out.zco.rows;
#pragma GCC unroll 2
        for (int32_t r = r0; r < r1; ++r) {
            const int at = kBands * (r - r0);
            copyRow(aa[r], v.zaa + at), copyRow(pha[r], v.zpha + at), copyRow(co[r], v.zco + at);
        }
        return;
    }
    copyRows(out.zaa, r0, r1, v.zaa, norms.sdAsymmetry.rows, norms.everyPairNormed);
    copyRows(out.zpha, r0, r1, v.zpha, norms.sdAsymmetry.rows, norms.everyPairNormed);
    if (window) copyRows(out.zco, r0, r1, v.zco, norms.sdCoherence.rows, norms.everyCoherenceNormed);
}

// A row of kBands doubles written twice, one after the other: four-double
// vectors and a pair (a plain copy of 80 bytes compiles to narrower moves).
TQ_INLINE void twiceRow(double *to, const double *from) {
    static_assert(kBands == 10, "a row is four doubles, four and two");
    typedef double Four __attribute__((vector_size(32)));
    typedef double Two __attribute__((vector_size(16)));
    Four a, b;
    Two c;
    __builtin_memcpy(&a, from, sizeof a);
    __builtin_memcpy(&b, from + 4, sizeof b);
    __builtin_memcpy(&c, from + 8, sizeof c);
    for (int k = 0; k < 2 * kBands; k += kBands) {
        __builtin_memcpy(to + k, &a, sizeof a);
        __builtin_memcpy(to + k + 4, &b, sizeof b);
        __builtin_memcpy(to + k + 8, &c, sizeof c);
    }
}

template <class D>
TQ_INLINE void scoreSampleBody(const ScoreSources &in, WindowRings &s, const Outputs &out) {
    constexpr int N = kLanes<D>;
    const NormTables &norms = in.norms;
    const int32_t nch = in.nch, r = s.ringPos, np = pairsOf(nch), nc = nch * kBands;
    const double w = static_cast<double>(s.windowLength), rw = 1.0 / w;
    const bool wPow2 = (s.windowLength & (s.windowLength - 1)) == 0;

    // This sample's outputs, channel-major, and the outgoing sample's from
    // ring slot r, which this sample's then replace.  The old row is copied
    // out whole before the slot is written: no loop both reads ring values
    // and overwrites them (GCC 12 at -O3 has been seen to give wrong sums from
    // such a loop).
    ChannelRows c;
    for (int32_t i = 0; i < nch; ++i)
        for (int k = 0; k < kBands; ++k) {
            c.I[i * kBands + k] = in.bands.inPhase.rows[k][i];
            c.Q[i * kBands + k] = in.bands.quadrature.rows[k][i];
        }
    {
        double *ringI = s.inPhaseRing.rows[r], *ringQ = s.quadratureRing.rows[r];
        __builtin_memcpy(c.oldI, ringI, static_cast<unsigned>(nc) * sizeof(double));
        __builtin_memcpy(c.oldQ, ringQ, static_cast<unsigned>(nc) * sizeof(double));
        __builtin_memcpy(ringI, c.I, static_cast<unsigned>(nc) * sizeof(double));
        __builtin_memcpy(ringQ, c.Q, static_cast<unsigned>(nc) * sizeof(double));
    }
    const bool small = silenceQuietBands(c, nch);
    for (int e = nc; e < nc + kSpare; ++e) {
        c.I[e] = c.Q[e] = c.oldI[e] = c.oldQ[e] = 0.0;
        c.P[e] = c.A[e] = 1.0;
    }
    // Band power, in and out of the sums as updateRings does; and whether some
    // pair's phase may need its cross-spectrum (farLanes).  The baseline
    // compares 64-bit lanes one by one, where the check costs about what it
    // saves: it tests every vector instead.
    bool someFar = N == 2;
    {
        double *sum = s.powerSum.rows[0], *next = s.powerSumNext.rows[0];
        MaskOf<D> far = asBits(splat<D>(0.0));
        int e = 0;
        for (; e + N <= nc; e += N) {
            const D I = load<D>(c.I + e), Q = load<D>(c.Q + e);
            if constexpr (N != 2) far |= farLanes(I, Q);
            const D oI = load<D>(c.oldI + e), oQ = load<D>(c.oldQ + e);
            const D v = 2.0 * (mulExact(I, I) + mulExact(Q, Q)), old = 2.0 * (mulExact(oI, oI) + mulExact(oQ, oQ));
            const D sumNew = (load<D>(sum + e) - old) + v;
            store(sum + e, sumNew);
            store(next + e, load<D>(next + e) + v);
            store(c.P + e, v);
            // Dividing by a power-of-two W and multiplying by its exact
            // reciprocal round alike.
            store(c.A + e, wPow2 ? mulExact(sumNew, rw) : sumNew / w);
        }
        if constexpr (N != 2) {
            if (e < nc) far |= farLanes(load<D>(c.I + e), load<D>(c.Q + e)) & firstLanes<D>(nc - e);
            someFar = any(far);
        }
        for (; e < nc; ++e) {
            const double v = 2.0 * (mulExact(c.I[e], c.I[e]) + mulExact(c.Q[e], c.Q[e]));
            const double old = 2.0 * (mulExact(c.oldI[e], c.oldI[e]) + mulExact(c.oldQ[e], c.oldQ[e]));
            sum[e] = (sum[e] - old) + v;
            next[e] += v;
            c.P[e] = v;
            c.A[e] = wPow2 ? mulExact(sum[e], rw) : sum[e] / w;
        }
    }
    if (s.sampleCount < s.windowLength) s.sampleCount += 1;
    const bool window = s.sampleCount >= s.windowLength;

    // Channel measures, then their logarithms and Z-scores N at a time:
    // [0] absolute power, [1] relative power, [2] ratios, each [nch][kBands].
    {
        double m[3][19 * kBands + kSpare];
        float z[3][19 * kBands + kSpare];
        // Numerators in m[1] and m[2], denominators beside them; divided in vectors.
        double total[19 + 1];  // each channel's, and a spare
        for (int32_t i = 0; i < nch; ++i) {
            double *a = m[0] + i * kBands;
            for (int k = 0; k < kBands; ++k) a[k] = mulExact(c.P[i * kBands + k], in.bandCorrection[k]);
            total[i] = a[0] + a[1] + a[2] + a[3] + a[4];
        }
        // The last vector's spare lanes take their operands from spare values.
        for (int e = nc; e < nc + kSpare; ++e) m[0][e] = 1.0;
        total[nch] = 1.0;
        for (int e = 0; e < nc; e += N) {
            store(m[1] + e, divTiny(100.0 * load<D>(m[0] + e), gather<D>(total, kPlaces.channel + e), small));
            store(m[2] + e, divTiny(gather<D>(m[0], kPlaces.num + e), gather<D>(m[0], kPlaces.den + e), small));
        }
        for (int e = nc; e < nc + kSpare; ++e) m[1][e] = m[2][e] = 1.0;
        const float *const means[3] = {norms.meanAbsPower.rows[0], norms.meanRelPower.rows[0],
                                       norms.meanRatio.rows[0]};
        const double *const invs[3] = {norms.invSdAbsPower.rows[0], norms.invSdRelPower.rows[0],
                                       norms.invSdRatio.rows[0]};
        // The last vector reads the norms' spare row.
        for (int t = 0; t < 3; ++t)
            for (int e = 0; e < nc; e += N)
                storeZ(z[t] + e, log10Vec(load<D>(m[t] + e)), means[t] + e, invs[t] + e);
        const OutputRows *const rows[3] = {&out.zap, &out.zrp, &out.zpr};
        for (int t = 0; t < 3; ++t) copyRows(*rows[t], 0, nch, z[t], norms.sdAbsPower.rows, norms.everyChannelNormed);
    }

    {
        angles<D>(c.I, c.Q, c.theta, nc);
        for (int e = nc; e < nc + kSpare; ++e) c.theta[e] = 0.0;
        double(*const twice[7])[2 * kBands] = {c.twiceI,    c.twiceQ,    c.twiceP,    c.twiceA,
                                               c.twiceOldI, c.twiceOldQ, c.twiceTheta};
        const double *const flat[7] = {c.I, c.Q, c.P, c.A, c.oldI, c.oldQ, c.theta};
        // Only the eight-lane build's single pass reads them.
        if constexpr (N == 8)
            for (int a = 0; a < 7; ++a)
                for (int32_t i = 0; i + 1 < nch; ++i) twiceRow(twice[a][i], flat[a] + i * kBands);
    }

    ChunkValues v;
    const int total = np * kBands;
    const WindowStep ws{window, wPow2, w, rw};
    int block = 0;  // channel i of the pair block the next chunk starts in
    for (int e0 = 0; e0 < total; e0 += kChunk) {
        const int e1 = total - e0 < kChunk ? total : e0 + kChunk;
        const PairTables t{s.coSpectrumSum.rows[0] + e0, norms.meanAsymmetry.rows[0] + e0,
                           norms.invSdAsymmetry.rows[0] + e0};
        if (small)
            pairChunk<D, true>(c, t, v, nch, e0, e1, total, block, ws, someFar);
        else
            pairChunk<D, false>(c, t, v, nch, e0, e1, total, block, ws, someFar);
        const int32_t p0 = e0 / kBands, p1 = e1 / kBands;
        copyPairRows(out, p0, p1, v, norms, window);
    }

    s.ringPos += 1;
    if (s.ringPos >= s.windowLength) {
        s.ringPos = 0;
        restartSums(s, nch);
    }
}

typedef Lanes<2>::D Vec2;
typedef Lanes<4>::D Vec4;
typedef Lanes<8>::D Vec8;

}  // namespace tq::TQ_FAST_NS
