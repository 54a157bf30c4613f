#include "measures.h"

#include <cmath>
#include <cstring>

namespace tq {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// Ratio slot -> (numerator band, denominator band).
constexpr int kRatioBands[10][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2},
                                    {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};

inline float zscore(double x, float mean, float sd) {
    return static_cast<float>((x - static_cast<double>(mean)) / static_cast<double>(sd));
}

inline void zeroRow(float *row) {
    for (int k = 0; k < 10; ++k) row[k] = 0.0f;
}

// The ring has just wrapped: the values written since the last wrap are
// exactly the window, so their plain sums take over from the running sums.
void restartSums(SessionSlot &s, int32_t nch) {
    const int32_t np = pairCount(nch);
    for (int32_t i = 0; i < nch; ++i)
        for (int k = 0; k < 10; ++k) {
            s.powerSum[i][k] = s.powerSumNext[i][k];
            s.powerSumNext[i][k] = 0.0;
        }
    for (int32_t p = 0; p < np; ++p)
        for (int k = 0; k < 10; ++k) {
            s.coSpectrumSum[p][k] = s.coSpectrumSumNext[p][k];
            s.quadSpectrumSum[p][k] = s.quadSpectrumSumNext[p][k];
            s.coSpectrumSumNext[p][k] = 0.0;
            s.quadSpectrumSumNext[p][k] = 0.0;
        }
}

}  // namespace

void updateRings(SessionSlot &s, int32_t nch) {
    const int32_t r = s.ringPos;
    for (int32_t i = 0; i < nch; ++i) {
        for (int k = 0; k < 10; ++k) {
            const double I = s.inPhase[k][i], Q = s.quadrature[k][i];
            s.powerSum[i][k] -= s.powerRing[i][k][r];
            s.powerRing[i][k][r] = 2.0 * (I * I + Q * Q);
            s.powerSum[i][k] += s.powerRing[i][k][r];
            s.powerSumNext[i][k] += s.powerRing[i][k][r];
        }
    }
    int32_t p = 0;
    for (int32_t i = 0; i < nch - 1; ++i) {
        for (int32_t j = i + 1; j < nch; ++j, ++p) {
            for (int k = 0; k < 10; ++k) {
                const double Ii = s.inPhase[k][i], Qi = s.quadrature[k][i];
                const double Ij = s.inPhase[k][j], Qj = s.quadrature[k][j];
                s.coSpectrumSum[p][k] -= s.coSpectrumRing[p][k][r];
                s.quadSpectrumSum[p][k] -= s.quadSpectrumRing[p][k][r];
                s.coSpectrumRing[p][k][r] = 2.0 * (Ii * Ij + Qi * Qj);
                s.quadSpectrumRing[p][k][r] = 2.0 * (Ii * Qj - Qi * Ij);
                s.coSpectrumSum[p][k] += s.coSpectrumRing[p][k][r];
                s.quadSpectrumSum[p][k] += s.quadSpectrumRing[p][k][r];
                s.coSpectrumSumNext[p][k] += s.coSpectrumRing[p][k][r];
                s.quadSpectrumSumNext[p][k] += s.quadSpectrumRing[p][k][r];
            }
        }
    }
}

void channelMeasures(const SessionSlot &s, int32_t i, int32_t r, double absPower[10], double relPower[10],
                     double ratio[10]) {
    for (int k = 0; k < 10; ++k) absPower[k] = s.powerRing[i][k][r] * s.bandCorrection[k];
    const double total = absPower[0] + absPower[1] + absPower[2] + absPower[3] + absPower[4];
    for (int k = 0; k < 10; ++k) relPower[k] = (100.0 * absPower[k]) / total;
    for (int k = 0; k < 10; ++k) ratio[k] = absPower[kRatioBands[k][0]] / absPower[kRatioBands[k][1]];
}

void pairMeasures(const SessionSlot &s, int32_t i, int32_t j, int32_t p, int32_t r, double asymmetry[10],
                  double phase[10]) {
    for (int k = 0; k < 10; ++k) {
        const double pi = s.powerRing[i][k][r], pj = s.powerRing[j][k][r];
        asymmetry[k] = 200.0 * ((pi - pj) / (pi + pj));
        phase[k] = std::fabs(std::atan2(s.quadSpectrumRing[p][k][r], s.coSpectrumRing[p][k][r]) * kDegreesPerRadian);
    }
}

void pairCoherence(const SessionSlot &s, int32_t i, int32_t j, int32_t p, double coherence[10]) {
    const double w = static_cast<double>(s.windowLength);
    for (int k = 0; k < 10; ++k) {
        const double c = s.coSpectrumSum[p][k] / w, q = s.quadSpectrumSum[p][k] / w;
        const double a = s.powerSum[i][k] / w, b = s.powerSum[j][k] / w;
        coherence[k] = (100.0 * (c * c + q * q)) / (a * b);
    }
}

void scoreSampleReference(SessionSlot &s, int32_t nch, const Outputs &out) {
    updateRings(s, nch);
    const int32_t r = s.ringPos;

    for (int32_t i = 0; i < nch; ++i) {
        float *zap = out.zap.row(i), *zrp = out.zrp.row(i), *zpr = out.zpr.row(i);
        if (s.sdAbsPower[i][0] <= 0.0f) {
            zeroRow(zap);
            zeroRow(zrp);
            zeroRow(zpr);
            continue;
        }
        double a[10], rel[10], ratio[10];
        channelMeasures(s, i, r, a, rel, ratio);
        for (int k = 0; k < 10; ++k) {
            zap[k] = zscore(std::log10(a[k]), s.meanAbsPower[i][k], s.sdAbsPower[i][k]);
            zrp[k] = zscore(std::log10(rel[k]), s.meanRelPower[i][k], s.sdRelPower[i][k]);
            zpr[k] = zscore(std::log10(ratio[k]), s.meanRatio[i][k], s.sdRatio[i][k]);
        }
    }

    int32_t p = 0;
    for (int32_t i = 0; i < nch - 1; ++i) {
        for (int32_t j = i + 1; j < nch; ++j, ++p) {
            float *zaa = out.zaa.row(p), *zpha = out.zpha.row(p);
            if (s.sdAsymmetry[p][0] <= 0.0f) {
                zeroRow(zaa);
                zeroRow(zpha);
                continue;
            }
            double asym[10], phase[10];
            pairMeasures(s, i, j, p, r, asym, phase);
            for (int k = 0; k < 10; ++k) {
                zaa[k] = zscore(asym[k], s.meanAsymmetry[p][k], s.sdAsymmetry[p][k]);
                zpha[k] = zscore(phase[k], s.meanPhase[p][k], s.sdPhase[p][k]);
            }
        }
    }

    // The count only matters until it reaches W; holding it there keeps it
    // from overflowing in sessions of any length.
    if (s.sampleCount < s.windowLength) s.sampleCount += 1;
    if (s.sampleCount >= s.windowLength) {
        p = 0;
        for (int32_t i = 0; i < nch - 1; ++i) {
            for (int32_t j = i + 1; j < nch; ++j, ++p) {
                float *zco = out.zco.row(p);
                if (s.sdCoherence[p][0] <= 0.0f) {
                    zeroRow(zco);
                    continue;
                }
                double coh[10];
                pairCoherence(s, i, j, p, coh);
                for (int k = 0; k < 10; ++k) zco[k] = zscore(coh[k], s.meanCoherence[p][k], s.sdCoherence[p][k]);
            }
        }
    }

    s.ringPos += 1;
    if (s.ringPos >= s.windowLength) {
        s.ringPos = 0;
        restartSums(s, nch);
    }
}

// ---------------------------------------------------------------------------
// The fast path.  Same arithmetic, value for value, as the reference above,
// except that |atan2| comes from absAtan2 below (within about one unit in
// the last place of double, far below the float output's resolution).  Pair
// work runs four values at a time over blocks of pairs; everything a block
// needs lives on the stack, so a call allocates nothing.

// Every vector helper is inlined, so the vector ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef long long v4l __attribute__((vector_size(32)));

constexpr int kBlockPairs = 16;
constexpr int kBlock = kBlockPairs * 10;

#define TQ_INLINE inline __attribute__((always_inline))

TQ_INLINE v4d splat(double x) { return v4d{x, x, x, x}; }

typedef float v4f __attribute__((vector_size(16)));

TQ_INLINE v4d load(const double *p) {
    v4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// n (1..4) values from p; missing lanes hold 1.0.  Only a table's last,
// partial vector takes the slow way.
TQ_INLINE v4d loadPart(const double *p, int n) {
    if (n == 4) return load(p);
    v4d v = splat(1.0);
    for (int l = 0; l < n; ++l) v[l] = p[l];
    return v;
}

TQ_INLINE v4d loadPartF(const float *p, int n) {
    if (n == 4) {
        v4f f;
        std::memcpy(&f, p, sizeof f);
        return __builtin_convertvector(f, v4d);
    }
    v4d v = splat(1.0);
    for (int l = 0; l < n; ++l) v[l] = static_cast<double>(p[l]);
    return v;
}

// Four floats, each the double lane rounded once.
TQ_INLINE void storeF(float *p, v4d x) {
    const v4f f = __builtin_convertvector(x, v4f);
    std::memcpy(p, &f, sizeof f);
}

TQ_INLINE bool any(v4l m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

TQ_INLINE v4d vabs(v4d x) {
    v4l bits;
    std::memcpy(&bits, &x, sizeof x);
    bits &= 0x7fffffffffffffffLL;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

TQ_INLINE v4d select(v4l mask, v4d a, v4d b) { return mask ? a : b; }

// atan(u) = u + u z P(z), z = u^2, |u| <= 7/16; fitted by
// bench/tools/fit_atan.py, error 7e-19 relative to u before rounding.
constexpr double kAtanP[12] = {
    -0.3333333333333333,  0.1999999999999943,   -0.1428571428557081,  0.11111111096969703,
    -0.09090908369112904, 0.07692285883039952,  -0.06666246894347413, 0.058769948333092806,
    -0.05216982252306086, 0.04493434205036697,  -0.03315392661556325, 0.014797639441686453};

// The angle that the reduced atan is added to, as a double and the rest:
// [x < 0][|y| > |x|][t = min/max in (11/16, 1] or (7/16, 11/16] or below]
// for 0, atan(1/2), pi/4, reflected about pi/2 and pi.
constexpr double kAtanBase[2][2][3][2] = {
    {{{0.0, 0.0}, {0.4636476090008061, 2.2698777452961687e-17}, {0.7853981633974483, 3.061616997868383e-17}},
     {{1.5707963267948966, 6.123233995736766e-17}, {1.1071487177940904, 9.40447137356638e-17},
      {0.7853981633974483, 3.061616997868383e-17}}},
    {{{3.141592653589793, 1.2246467991473532e-16}, {2.677945044588987, 1.5527705369303147e-16},
      {2.356194490192345, 9.184850993605148e-17}},
     {{1.5707963267948966, 6.123233995736766e-17}, {2.0344439357957027, 2.841996617907152e-17},
      {2.356194490192345, 9.184850993605148e-17}}}};

// atan2(y, x) for y >= 0 on lanes where both are finite and not both zero;
// `odd` flags the other lanes, which the caller hands to the C library.  The
// reduction is the classic one: t = min/max, and near 1/2 and 1 the
// arguments (2t - 1)/(2 + t) and (t - 1)/(t + 1), whose numerators are exact.
TQ_INLINE v4d atan2Pos(v4d y, v4d x, v4l &odd) {
    const v4d ax = vabs(x);
    const v4l swap = y > ax, neg = x < 0.0;
    const v4d mx = select(swap, y, ax), mn = select(swap, ax, y);
    odd = ~((mx > 0.0) & (mx < __builtin_inf())) | ~(mn == mn);
    const v4l mid = mn > 0.4375 * mx, far = mn > 0.6875 * mx;
    const v4d num = select(far, mn - mx, select(mid, (mn + mn) - mx, mn));
    const v4d den = select(far, mn + mx, select(mid, (mx + mx) + mn, mx));
    const v4d u = num / den;
    const v4d z = u * u;
    v4d p = kAtanP[11] * z + kAtanP[10];
    p = p * z + kAtanP[9];
    p = p * z + kAtanP[8];
    p = p * z + kAtanP[7];
    p = p * z + kAtanP[6];
    p = p * z + kAtanP[5];
    p = p * z + kAtanP[4];
    p = p * z + kAtanP[3];
    p = p * z + kAtanP[2];
    p = p * z + kAtanP[1];
    p = p * z + kAtanP[0];
    const v4d c = u * (z * p);
    // Base angle and the sign the reduced atan takes after reflection.
    const v4l idx = (neg & 6) + (swap & 3) + (mid & 1) + (far & 1);
    const double *base = &kAtanBase[0][0][0][0];
    v4d hi, lo;
    for (int l = 0; l < 4; ++l) {
        hi[l] = base[2 * idx[l]];
        lo[l] = base[2 * idx[l] + 1];
    }
    const v4l flip = (swap ^ neg) & static_cast<long long>(0x8000000000000000ULL);
    v4d su = u, sc = c;
    v4l bits;
    std::memcpy(&bits, &su, sizeof bits);
    bits ^= flip;
    std::memcpy(&su, &bits, sizeof bits);
    std::memcpy(&bits, &sc, sizeof bits);
    bits ^= flip;
    std::memcpy(&sc, &bits, sizeof bits);
    return hi + (su + (sc + lo));
}

TQ_INLINE v4d asDouble(v4l x) {
    v4d d;
    std::memcpy(&d, &x, sizeof d);
    return d;
}

TQ_INLINE v4l asBits(v4d x) {
    v4l b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// log10 for normal positive finite lanes; `odd` flags the others (zero,
// negative, subnormal, infinite, NaN) for the C library.  The classic
// reduction to m in [sqrt(2)/2, sqrt(2)), log(1+f) by the rational
// approximation in s = f/(2+f), and the result gathered in two parts.
TQ_INLINE v4d log10Pos(v4d x, v4l &odd) {
    constexpr double kIvln10Hi = 4.34294481878168880939e-01, kIvln10Lo = 2.50829467116452752298e-11;
    constexpr double kLog10_2Hi = 3.01029995663611771306e-01, kLog10_2Lo = 3.69423907715893078616e-13;
    constexpr double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01,
                     kLg3 = 2.857142874366239149e-01, kLg4 = 2.222219843214978396e-01,
                     kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01,
                     kLg7 = 1.479819860511658591e-01;
    odd = ~((x >= 2.2250738585072014e-308) & (x <= 1.7976931348623157e308));
    v4l bits = asBits(x);
    // Shift the mantissa so that m lands in [sqrt(2)/2, sqrt(2)).
    v4l hx = (bits >> 32) + (0x3ff00000LL - 0x3fe6a09eLL);
    const v4l k = (hx >> 20) - 0x3ff;
    hx = (hx & 0x000fffffLL) + 0x3fe6a09eLL;
    bits = (hx << 32) | (bits & 0xffffffffLL);
    const v4d f = asDouble(bits) - 1.0;
    // k as a double without a 64-bit integer conversion: 2^52 + 1024 + k.
    const v4d dk = asDouble((k + 1024) | 0x4330000000000000LL) - 4503599627371520.0;
    const v4d hfsq = 0.5 * f * f;
    const v4d sv = f / (2.0 + f);
    const v4d z = sv * sv, w = z * z;
    const v4d t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
    const v4d t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
    const v4d R = t2 + t1;
    // hi + lo = f - hfsq + s (hfsq + R) = log(1 + f), hi with 32 bits.
    const v4d hi = asDouble(asBits(f - hfsq) & static_cast<long long>(0xffffffff00000000ULL));
    const v4d lo = ((f - hi) - hfsq) + sv * (hfsq + R);
    const v4d y = dk * kLog10_2Hi;
    v4d valHi = hi * kIvln10Hi;
    v4d valLo = dk * kLog10_2Lo + (lo + hi) * kIvln10Lo + lo * kIvln10Hi;
    const v4d sum = y + valHi;
    valLo += (y - sum) + valHi;
    valHi = sum;
    return valLo + valHi;
}

// One block's pair values.  Rows are written four bands at a time, so the
// last pair's third vector runs two values past the block.
struct PairBlock {
    double co[kBlock + 2], qu[kBlock + 2];  // this sample's cross-spectra
    double pI[kBlock + 2], pJ[kBlock + 2];  // this sample's powers of both channels
    double aI[kBlock + 2], aJ[kBlock + 2];  // window powers of both channels over W
    double oldC[kBlock], oldQ[kBlock];      // the ring values they replace
    float zaa[kBlock], zpha[kBlock], zco[kBlock];
};

// Asymmetry, phase and (when the window is full) coherence of elements
// e0 .. e0+n-1 of the flat [npairs][10] tables, and their Z-scores.
TQ_INLINE void pairValues(const SessionSlot &s, PairBlock &b, int e0, int n, bool window, bool wPow2, double w) {
    const float *mA = s.meanAsymmetry[0] + e0, *sA = s.sdAsymmetry[0] + e0;
    const float *mP = s.meanPhase[0] + e0, *sP = s.sdPhase[0] + e0;
    const float *mC = s.meanCoherence[0] + e0, *sC = s.sdCoherence[0] + e0;
    const double *cs = s.coSpectrumSum[0] + e0, *qs = s.quadSpectrumSum[0] + e0;
    const double rw = 1.0 / w;
    for (int e = 0; e < n; e += 4) {
        const int m = n - e < 4 ? n - e : 4;
        const v4d pi = load(b.pI + e), pj = load(b.pJ + e);
        const v4d asym = 200.0 * ((pi - pj) / (pi + pj));
        const v4d co = load(b.co + e), qu = load(b.qu + e);
        v4l odd;
        v4d phase = atan2Pos(vabs(qu), co, odd);
        if (any(odd))
            for (int l = 0; l < 4; ++l)
                if (odd[l]) phase[l] = std::fabs(std::atan2(qu[l], co[l]));
        phase = phase * kDegreesPerRadian;
        const v4d za = (asym - loadPartF(mA + e, m)) / loadPartF(sA + e, m);
        const v4d zp = (phase - loadPartF(mP + e, m)) / loadPartF(sP + e, m);
        storeF(b.zaa + e, za);
        storeF(b.zpha + e, zp);
        if (!window) continue;
        // Dividing by a power of two and multiplying by its exact reciprocal
        // round alike.
        const v4d c = wPow2 ? loadPart(cs + e, m) * rw : loadPart(cs + e, m) / w;
        const v4d q = wPow2 ? loadPart(qs + e, m) * rw : loadPart(qs + e, m) / w;
        const v4d coh = (100.0 * (c * c + q * q)) / (load(b.aI + e) * load(b.aJ + e));
        const v4d zc = (coh - loadPartF(mC + e, m)) / loadPartF(sC + e, m);
        storeF(b.zco + e, zc);
    }
}

TQ_INLINE void store(double *p, v4d x) { std::memcpy(p, &x, sizeof x); }

// Rings, sums and Z-scores of pairs p0 .. p0+np-1.  `iq` holds this sample's
// in-phase and quadrature values per channel, `pow` its powers and `avg`
// the window powers over W, rows of 12 (10 bands, 2 spare).
TQ_INLINE void pairBlock(SessionSlot &s, int32_t nch, const Outputs &out, int p0, int np, const int16_t *pairI,
                         const int16_t *pairJ, const double (*iq)[2][12], const double (*pow)[12],
                         const double (*avg)[12], bool window, bool wPow2) {
    PairBlock b;
    const int32_t r = s.ringPos;
    // Cross-spectra, four bands at a time: the same products and sums as
    // updateRings, lane by lane.
    for (int q = 0; q < np; ++q) {
        const int i = pairI[p0 + q], j = pairJ[p0 + q];
        for (int k = 0; k < 12; k += 4) {
            const v4d Ii = load(iq[i][0] + k), Qi = load(iq[i][1] + k);
            const v4d Ij = load(iq[j][0] + k), Qj = load(iq[j][1] + k);
            const int e = q * 10 + k;
            store(b.co + e, 2.0 * (Ii * Ij + Qi * Qj));
            store(b.qu + e, 2.0 * (Ii * Qj - Qi * Ij));
            store(b.pI + e, load(pow[i] + k));
            store(b.pJ + e, load(pow[j] + k));
            store(b.aI + e, load(avg[i] + k));
            store(b.aJ + e, load(avg[j] + k));
        }
    }
    // Into the rings; rows [p][k] follow one another in one block.
    const int n = np * 10, e0 = p0 * 10;
    const std::ptrdiff_t pitch = s.coSpectrumRing[0][1] - s.coSpectrumRing[0][0];
    double *cRing = s.coSpectrumRing[0][0] + e0 * pitch + r;
    double *qRing = s.quadSpectrumRing[0][0] + e0 * pitch + r;
    for (int e = 0; e < n; ++e, cRing += pitch, qRing += pitch) {
        b.oldC[e] = *cRing;
        b.oldQ[e] = *qRing;
        *cRing = b.co[e];
        *qRing = b.qu[e];
    }
    // Running sums: out with the old value, in with the new.
    double *cSum = s.coSpectrumSum[0] + e0, *qSum = s.quadSpectrumSum[0] + e0;
    double *cNext = s.coSpectrumSumNext[0] + e0, *qNext = s.quadSpectrumSumNext[0] + e0;
    int e = 0;
    for (; e + 4 <= n; e += 4) {
        const v4d co = load(b.co + e), qu = load(b.qu + e);
        store(cSum + e, (load(cSum + e) - load(b.oldC + e)) + co);
        store(qSum + e, (load(qSum + e) - load(b.oldQ + e)) + qu);
        store(cNext + e, load(cNext + e) + co);
        store(qNext + e, load(qNext + e) + qu);
    }
    for (; e < n; ++e) {
        cSum[e] = (cSum[e] - b.oldC[e]) + b.co[e];
        qSum[e] = (qSum[e] - b.oldQ[e]) + b.qu[e];
        cNext[e] += b.co[e];
        qNext[e] += b.qu[e];
    }
    // Pad the last vector's spare lanes with harmless values.
    for (int e = np * 10; e % 4 != 0; ++e) b.co[e] = b.qu[e] = b.pI[e] = b.pJ[e] = b.aI[e] = b.aJ[e] = 1.0;
    pairValues(s, b, p0 * 10, np * 10, window, wPow2, static_cast<double>(s.windowLength));
    (void)nch;
    for (int q = 0; q < np; ++q) {
        const int p = p0 + q;
        float *zaa = out.zaa.row(p), *zpha = out.zpha.row(p);
        if (s.sdAsymmetry[p][0] <= 0.0f) {
            zeroRow(zaa);
            zeroRow(zpha);
        } else {
            std::memcpy(zaa, b.zaa + q * 10, 10 * sizeof(float));
            std::memcpy(zpha, b.zpha + q * 10, 10 * sizeof(float));
        }
        if (!window) continue;
        float *zco = out.zco.row(p);
        if (s.sdCoherence[p][0] <= 0.0f)
            zeroRow(zco);
        else
            std::memcpy(zco, b.zco + q * 10, 10 * sizeof(float));
    }
}

// The two channels of every pair, in the pair numbering.
struct PairIndex {
    int16_t i[171] = {}, j[171] = {};
    constexpr explicit PairIndex(int32_t nch) {
        int p = 0;
        for (int16_t a = 0; a < nch - 1; ++a)
            for (int16_t c = static_cast<int16_t>(a + 1); c < nch; ++c, ++p) i[p] = a, j[p] = c;
    }
};

TQ_INLINE void scoreSampleBody(SessionSlot &s, int32_t nch, const Outputs &out) {
    static constexpr PairIndex kPairs2(2), kPairs4(4), kPairs19(19);
    const PairIndex &pairs = nch == 2 ? kPairs2 : nch == 4 ? kPairs4 : kPairs19;
    const int32_t r = s.ringPos, np = pairCount(nch);
    const double w = static_cast<double>(s.windowLength);
    const bool wPow2 = (s.windowLength & (s.windowLength - 1)) == 0;

    // Power rings and sums, as updateRings; keep this sample's powers and
    // the window powers over W for the pair pass.
    double iq[19][2][12], pow[19][12], avg[19][12];
    for (int32_t i = 0; i < nch; ++i) {
        iq[i][0][10] = iq[i][0][11] = iq[i][1][10] = iq[i][1][11] = 0.0;
        pow[i][10] = pow[i][11] = avg[i][10] = avg[i][11] = 1.0;
        for (int k = 0; k < 10; ++k) {
            const double I = s.inPhase[k][i], Q = s.quadrature[k][i];
            iq[i][0][k] = I;
            iq[i][1][k] = Q;
            double *ring = s.powerRing[i][k] + r;
            const double v = 2.0 * (I * I + Q * Q);
            s.powerSum[i][k] -= *ring;
            *ring = v;
            s.powerSum[i][k] += v;
            s.powerSumNext[i][k] += v;
            pow[i][k] = v;
        }
    }
    if (s.sampleCount < s.windowLength) s.sampleCount += 1;
    const bool window = s.sampleCount >= s.windowLength;
    for (int32_t i = 0; i < nch; ++i)
        for (int k = 0; k < 10; ++k) avg[i][k] = s.powerSum[i][k] / w;

    // Channel measures, then their logarithms and Z-scores four at a time:
    // [0] absolute power, [1] relative power, [2] ratios, each [nch][10].
    double m[3][19 * 10 + 2];
    float z[3][19 * 10 + 2];
    for (int32_t i = 0; i < nch; ++i) {
        double *a = m[0] + i * 10, *rel = m[1] + i * 10, *ratio = m[2] + i * 10;
        for (int k = 0; k < 10; ++k) a[k] = pow[i][k] * s.bandCorrection[k];
        const double total = a[0] + a[1] + a[2] + a[3] + a[4];
        for (int k = 0; k < 10; ++k) rel[k] = (100.0 * a[k]) / total;
        for (int k = 0; k < 10; ++k) ratio[k] = a[kRatioBands[k][0]] / a[kRatioBands[k][1]];
    }
    const float *const means[3] = {s.meanAbsPower[0], s.meanRelPower[0], s.meanRatio[0]};
    const float *const sds[3] = {s.sdAbsPower[0], s.sdRelPower[0], s.sdRatio[0]};
    const int nc = nch * 10;
    for (int t = 0; t < 3; ++t) {
        m[t][nc] = m[t][nc + 1] = 1.0;
        for (int e = 0; e < nc; e += 4) {
            const int lanes = nc - e < 4 ? nc - e : 4;
            const v4d x = load(m[t] + e);
            v4l odd;
            v4d lg = log10Pos(x, odd);
            if (any(odd))
                for (int l = 0; l < 4; ++l)
                    if (odd[l]) lg[l] = std::log10(x[l]);
            storeF(z[t] + e, (lg - loadPartF(means[t] + e, lanes)) / loadPartF(sds[t] + e, lanes));
        }
    }
    for (int32_t i = 0; i < nch; ++i) {
        float *zap = out.zap.row(i), *zrp = out.zrp.row(i), *zpr = out.zpr.row(i);
        if (s.sdAbsPower[i][0] <= 0.0f) {
            zeroRow(zap);
            zeroRow(zrp);
            zeroRow(zpr);
            continue;
        }
        std::memcpy(zap, z[0] + i * 10, 10 * sizeof(float));
        std::memcpy(zrp, z[1] + i * 10, 10 * sizeof(float));
        std::memcpy(zpr, z[2] + i * 10, 10 * sizeof(float));
    }

    for (int p0 = 0; p0 < np; p0 += kBlockPairs) {
        const int n = np - p0 < kBlockPairs ? np - p0 : kBlockPairs;
        pairBlock(s, nch, out, p0, n, pairs.i, pairs.j, iq, pow, avg, window, wPow2);
    }

    s.ringPos += 1;
    if (s.ringPos >= s.windowLength) {
        s.ringPos = 0;
        restartSums(s, nch);
    }
}

// Windows on x86-64 cannot be trusted to align the stack for 32-byte spills,
// so it keeps the baseline build only.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
#define TQ_DISPATCH_AVX2 1
__attribute__((target("avx2"))) void scoreSampleAvx2(SessionSlot &s, int32_t nch, const Outputs &out) {
    scoreSampleBody(s, nch, out);
}
#endif

void scoreSampleBase(SessionSlot &s, int32_t nch, const Outputs &out) { scoreSampleBody(s, nch, out); }

}  // namespace

void scoreSample(SessionSlot &s, int32_t nch, const Outputs &out) {
#ifdef TQ_DISPATCH_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return scoreSampleAvx2(s, nch, out);
#endif
    scoreSampleBase(s, nch, out);
}

void scoreSampleBaseline(SessionSlot &s, int32_t nch, const Outputs &out) { scoreSampleBase(s, nch, out); }

double fastLog10(double x) {
    v4l odd;
    const v4d a = log10Pos(splat(x), odd);
    return odd[0] ? std::log10(x) : a[0];
}

double absAtan2(double y, double x) {
    v4l odd;
    const v4d a = atan2Pos(vabs(splat(y)), splat(x), odd);
    return odd[0] ? std::fabs(std::atan2(y, x)) : a[0];
}

}  // namespace tq
