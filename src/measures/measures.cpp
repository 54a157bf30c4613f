// The window, the scalar reference scorer and the baseline build of the
// vectorised one.
#include "measures.h"

#include <cmath>
#include <cstdint>
#include <utility>

// Must stand before the include of fastPath.h: the vector helpers and the score body that this
// file calls are reached through the namespace named here.
#define TQ_FAST_NS baseline
#include "fastPath.h"

namespace tq {

namespace {

// invSd is 1/sd (formReciprocals).
inline float zscore(double x, float mean, double invSd) {
    // The subtraction and scaling run in double and only the finished score is narrowed to float.
    // With x = 12, mean = 10 and invSd = 0.5 the score is 1.
    return static_cast<float>((x - static_cast<double>(mean)) * invSd);
}

inline void clearRow(float *row) {
    for (int k = 0; k < kBands; ++k) row[k] = 0.0f;
}

}  // namespace

// Starts from a default-constructed object, so position, count and sums from an earlier session do
// not carry over. Returns false if any table could not be had; windowLength is set either way.
bool WindowRings::allocate(int32_t nch, int32_t w) {
    *this = WindowRings{};
    const int32_t np = pairCount(nch);
    // Each sample reads and overwrites one whole row of each ring, with
    // full-width vectors: rows start on cache lines so that none of those
    // accesses straddles two lines.
    bool ok = inPhaseRing.allocateLines(w, nch * kBands);
    // The allocation stands left of && so that it is still attempted after an earlier failure,
    // while one false keeps ok false to the end.
    ok = quadratureRing.allocateLines(w, nch * kBands) && ok;
    TableRows<double> *const sums[] = {&coSpectrumSum, &quadSpectrumSum, &coSpectrumSumNext, &quadSpectrumSumNext};
    ok = allocateParts(pairSums, sums, np, kPairRows, kBands) && ok;
    ok = powerSum.allocate(nch, kBands) && ok;
    ok = powerSumNext.allocate(nch, kBands) && ok;
    windowLength = w;
    return ok;
}

// Drops the tables but carries the three scalars over. The rings and sums must be allocated again
// before another sample is scored.
void WindowRings::release() {
    WindowRings empty;
    empty.ringPos = ringPos;
    empty.windowLength = windowLength;
    empty.sampleCount = sampleCount;
    *this = std::move(empty);
}

// The ring has just wrapped: the values written since the last wrap are
// exactly the window, so their plain sums take over from the running sums.
void restartSums(WindowRings &s, int32_t nch) {
    // Running sums gain rounding error with each add and subtract. Swapping in sums that were only
    // ever added to limits that error to what builds up between two wraps. This holds only at a
    // wrap, since at any other slot the Next sums cover just part of the window.
    const int32_t np = pairCount(nch);
    for (int32_t i = 0; i < nch; ++i)
        for (int k = 0; k < kBands; ++k) {
            s.powerSum[i][k] = s.powerSumNext[i][k];
            s.powerSumNext[i][k] = 0.0;
        }
    for (int32_t p = 0; p < np; ++p)
        for (int k = 0; k < kBands; ++k) {
            s.coSpectrumSum[p][k] = s.coSpectrumSumNext[p][k];
            s.quadSpectrumSum[p][k] = s.quadSpectrumSumNext[p][k];
            s.coSpectrumSumNext[p][k] = 0.0;
            s.quadSpectrumSumNext[p][k] = 0.0;
        }
}

double ringPower(const WindowRings &s, int32_t r, int32_t i, int k) {
    const double I = s.inPhaseRing[r][ringIndex(i, k)], Q = s.quadratureRing[r][ringIndex(i, k)];
    return 2.0 * (I * I + Q * Q);
}

double ringCoSpectrum(const WindowRings &s, int32_t r, int32_t i, int32_t j, int k) {
    const double Ii = s.inPhaseRing[r][ringIndex(i, k)], Qi = s.quadratureRing[r][ringIndex(i, k)];
    const double Ij = s.inPhaseRing[r][ringIndex(j, k)], Qj = s.quadratureRing[r][ringIndex(j, k)];
    return 2.0 * (Ii * Ij + Qi * Qj);
}

// Swapping i and j flips the sign, but coherence squares this value and phase takes the absolute
// angle, so neither depends on the order of the pair.
double ringQuadSpectrum(const WindowRings &s, int32_t r, int32_t i, int32_t j, int k) {
    const double Ii = s.inPhaseRing[r][ringIndex(i, k)], Qi = s.quadratureRing[r][ringIndex(i, k)];
    const double Ij = s.inPhaseRing[r][ringIndex(j, k)], Qj = s.quadratureRing[r][ringIndex(j, k)];
    return 2.0 * (Ii * Qj - Qi * Ij);
}

// Leaves ringPos alone: the caller still needs slot r for this sample's measures and advances it
// afterwards.
void updateRings(const BandValues &b, WindowRings &s, int32_t nch) {
    const int32_t r = s.ringPos;
    // Out: the terms slot r's sample added, formed again from its I and Q.
    // (Zeros while the window fills: the ring starts zero-filled.)
    int32_t p = 0;
    // Subtraction has to come before the slot is overwritten, because the old terms exist nowhere
    // else.
    for (int32_t i = 0; i < nch; ++i)
        for (int k = 0; k < kBands; ++k) s.powerSum[i][k] -= ringPower(s, r, i, k);
    // p numbers the pairs in the order of this double loop, and each pair table relies on it. With
    // four channels, (0,1), (0,2), (0,3), (1,2), (1,3), (2,3) are 0 to 5.
    for (int32_t i = 0; i < nch - 1; ++i)
        for (int32_t j = i + 1; j < nch; ++j, ++p)
            for (int k = 0; k < kBands; ++k) {
                s.coSpectrumSum[p][k] -= ringCoSpectrum(s, r, i, j, k);
                s.quadSpectrumSum[p][k] -= ringQuadSpectrum(s, r, i, j, k);
            }
    // In: this sample takes the slot, and its terms join the sums.
    for (int32_t i = 0; i < nch; ++i)
        for (int k = 0; k < kBands; ++k) {
            s.inPhaseRing[r][ringIndex(i, k)] = b.inPhase[k][i];
            s.quadratureRing[r][ringIndex(i, k)] = b.quadrature[k][i];
        }
    for (int32_t i = 0; i < nch; ++i)
        for (int k = 0; k < kBands; ++k) {
            // Formed from the ring rather than from b, so the term added now is computed from the
            // same stored values as the term taken out one window later.
            const double power = ringPower(s, r, i, k);
            s.powerSum[i][k] += power;
            s.powerSumNext[i][k] += power;
        }
    p = 0;
    for (int32_t i = 0; i < nch - 1; ++i)
        for (int32_t j = i + 1; j < nch; ++j, ++p)
            for (int k = 0; k < kBands; ++k) {
                const double co = ringCoSpectrum(s, r, i, j, k), quad = ringQuadSpectrum(s, r, i, j, k);
                s.coSpectrumSum[p][k] += co;
                s.quadSpectrumSum[p][k] += quad;
                s.coSpectrumSumNext[p][k] += co;
                s.quadSpectrumSumNext[p][k] += quad;
            }
}

void channelMeasures(const WindowRings &s, const double *bandCorrection, int32_t i, int32_t r,
                     double absPower[kBands], double relPower[kBands], double ratio[kRatios]) {
    for (int k = 0; k < kBands; ++k) absPower[k] = ringPower(s, r, i, k) * bandCorrection[k];
    // Written out for five bands, so a change of kBands needs a change here. Corrected powers 1,
    // 1, 2, 4, 2 total 10 and give relative powers 10, 10, 20, 40, 20.
    const double total = absPower[0] + absPower[1] + absPower[2] + absPower[3] + absPower[4];
    for (int k = 0; k < kBands; ++k) relPower[k] = (100.0 * absPower[k]) / total;
    for (int k = 0; k < kRatios; ++k) ratio[k] = absPower[kRatioBands[k][0]] / absPower[kRatioBands[k][1]];
}

// Uses slot r alone, not the window sums, so it is valid from the first sample. The pair index is
// unused. No band correction is needed, as a factor common to both channels cancels.
void pairMeasures(const WindowRings &s, int32_t i, int32_t j, int32_t, int32_t r, double asymmetry[kBands],
                  double phase[kBands]) {
    for (int k = 0; k < kBands; ++k) {
        const double pi = ringPower(s, r, i, k), pj = ringPower(s, r, j, k);
        // Ranges from -200 to 200; powers 3 and 1 give 100.
        asymmetry[k] = 200.0 * ((pi - pj) / (pi + pj));
        // The absolute value folds the angle into 0 to 180 degrees, losing which channel leads.
        // With co = 0 and quad = 2 the result is 90.
        phase[k] = std::fabs(std::atan2(ringQuadSpectrum(s, r, i, j, k), ringCoSpectrum(s, r, i, j, k)) *
                             kDegreesPerRadian);
    }
}

// p must be the index of the pair (i, j). The sums must cover a full window, which the caller
// checks through sampleCount. With c = 3, q = 4 and a = b = 10 the result is 25.
void pairCoherence(const WindowRings &s, int32_t i, int32_t j, int32_t p, double coherence[kBands]) {
    const double w = static_cast<double>(s.windowLength);
    for (int k = 0; k < kBands; ++k) {
        const double c = s.coSpectrumSum[p][k] / w, q = s.quadSpectrumSum[p][k] / w;
        const double a = s.powerSum[i][k] / w, b = s.powerSum[j][k] / w;
        coherence[k] = (100.0 * (c * c + q * q)) / (a * b);
    }
}

void scoreSampleReference(const ScoreSources &in, WindowRings &s, const Outputs &out) {
    const int32_t nch = in.nch;
    const NormTables &n = in.norms;
    updateRings(in.bands, s, nch);
    const int32_t r = s.ringPos;

    for (int32_t i = 0; i < nch; ++i) {
        float *zap = out.zap.row(i), *zrp = out.zrp.row(i), *zpr = out.zpr.row(i);
        // The deviation of band 0 decides for the whole row: zero or less there writes zero scores
        // for all bands.
        if (n.sdAbsPower[i][0] <= 0.0f) {
            clearRow(zap);
            clearRow(zrp);
            clearRow(zpr);
            continue;
        }
        double a[kBands], rel[kBands], ratio[kRatios];
        channelMeasures(s, in.bandCorrection, i, r, a, rel, ratio);
        for (int k = 0; k < kBands; ++k) {
            // Powers and ratios are compared with their norms as log10, whereas asymmetry, phase
            // and coherence go in unlogged.
            zap[k] = zscore(std::log10(a[k]), n.meanAbsPower[i][k], n.invSdAbsPower[i][k]);
            zrp[k] = zscore(std::log10(rel[k]), n.meanRelPower[i][k], n.invSdRelPower[i][k]);
            // Ratios share the loop over bands, so kRatios must not be smaller than kBands.
            zpr[k] = zscore(std::log10(ratio[k]), n.meanRatio[i][k], n.invSdRatio[i][k]);
        }
    }

    int32_t p = 0;
    for (int32_t i = 0; i < nch - 1; ++i) {
        for (int32_t j = i + 1; j < nch; ++j, ++p) {
            float *zaa = out.zaa.row(p), *zpha = out.zpha.row(p);
            if (n.sdAsymmetry[p][0] <= 0.0f) {
                clearRow(zaa);
                clearRow(zpha);
                continue;
            }
            double asym[kBands], phase[kBands];
            pairMeasures(s, i, j, p, r, asym, phase);
            for (int k = 0; k < kBands; ++k) {
                zaa[k] = zscore(asym[k], n.meanAsymmetry[p][k], n.invSdAsymmetry[p][k]);
                zpha[k] = zscore(phase[k], n.meanPhase[p][k], n.invSdPhase[p][k]);
            }
        }
    }

    // The count only matters until it reaches W; holding it there keeps it
    // from overflowing in sessions of any length.
    if (s.sampleCount < s.windowLength) s.sampleCount += 1;
    // Until the window is full the coherence rows are not written at all, not even cleared. With a
    // window of 4, samples 1 to 3 leave them as they were and sample 4 writes the first scores.
    if (s.sampleCount >= s.windowLength) {
        p = 0;
        for (int32_t i = 0; i < nch - 1; ++i) {
            for (int32_t j = i + 1; j < nch; ++j, ++p) {
                float *zco = out.zco.row(p);
                if (n.sdCoherence[p][0] <= 0.0f) {
                    clearRow(zco);
                    continue;
                }
                double coh[kBands];
                pairCoherence(s, i, j, p, coh);
                for (int k = 0; k < kBands; ++k) zco[k] = zscore(coh[k], n.meanCoherence[p][k], n.invSdCoherence[p][k]);
            }
        }
    }

    // Comes last because everything above reads slot r. On a wrap, the coherence just scored still
    // used the old running sums; the restarted ones serve from the next sample on.
    s.ringPos += 1;
    if (s.ringPos >= s.windowLength) {
        s.ringPos = 0;
        restartSums(s, nch);
    }
}

namespace baseline {
void score(const ScoreSources &in, WindowRings &window, const Outputs &out) {
    scoreSampleBody<Vec2>(in, window, out);
}
}  // namespace baseline

void scoreSampleWith(Isa isa, const ScoreSources &in, WindowRings &window, const Outputs &out) {
    kernelsOf(isa).score(in, window, out);
}

// A true result means q was filled. On false q is untouched and the caller has to divide by other
// means.
bool divideNearSilence(const double n[8], const double d[8], double q[8]) {
#if defined(TALIQOR_DISPATCH)
    if (isaAvailable(Isa::avx512)) {
        avx512::divideNearSilence(n, d, q);
        return true;
    }
#else
    (void)n, (void)d, (void)q;
#endif
    return false;
}

// Fills the vector with x and reads back lane 0, giving scalar callers the logarithm of the
// baseline vector code rather than that of std::log10.
double fastLog10(double x) { return baseline::log10Vec(baseline::splat<baseline::Vec2>(x))[0]; }

double absAtan2(double y, double x) {
    using baseline::Vec2;
    return baseline::absAtan2Vec(baseline::splat<Vec2>(y), baseline::splat<Vec2>(x))[0];
}

}  // namespace tq
