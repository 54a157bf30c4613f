// The scalar reference scorer, the baseline build of the vectorised one, and
// the run-time choice of the widest build this processor runs.
#include "measures.h"

#include <cmath>

#define TQ_FAST_NS baseline
#include "fastPath.h"

namespace tq {

namespace {

// invSd is 1/sd (formReciprocals).
inline float zscore(double x, float mean, double invSd) {
    return static_cast<float>((x - static_cast<double>(mean)) * invSd);
}

inline void clearRow(float *row) {
    for (int k = 0; k < kBands; ++k) row[k] = 0.0f;
}

}  // namespace

void formReciprocals(SessionSlot &s, int32_t nch) {
    const int32_t np = pairCount(nch);
    float **const sd[6] = {s.sdAbsPower, s.sdRelPower, s.sdRatio, s.sdAsymmetry, s.sdCoherence, s.sdPhase};
    double **const inv[6] = {s.invSdAbsPower, s.invSdRelPower, s.invSdRatio,
                             s.invSdAsymmetry, s.invSdCoherence, s.invSdPhase};
    for (int t = 0; t < 6; ++t)
        for (int32_t r = 0; r < (t < 3 ? nch : np); ++r)
            for (int k = 0; k < kBands; ++k) inv[t][r][k] = 1.0 / static_cast<double>(sd[t][r][k]);
}

// The ring has just wrapped: the values written since the last wrap are
// exactly the window, so their plain sums take over from the running sums.
void restartSums(SessionSlot &s, int32_t nch) {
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

void updateRings(SessionSlot &s, int32_t nch) {
    const int32_t r = s.ringPos;
    double *powerRow = s.powerRing[r], *coRow = s.coSpectrumRing[r], *quadRow = s.quadSpectrumRing[r];
    for (int32_t i = 0; i < nch; ++i) {
        for (int k = 0; k < kBands; ++k) {
            const double I = s.inPhase[k][i], Q = s.quadrature[k][i];
            double &slot = powerRow[ringIndex(i, k)];
            s.powerSum[i][k] -= slot;
            slot = 2.0 * (I * I + Q * Q);
            s.powerSum[i][k] += slot;
            s.powerSumNext[i][k] += slot;
        }
    }
    int32_t p = 0;
    for (int32_t i = 0; i < nch - 1; ++i) {
        for (int32_t j = i + 1; j < nch; ++j, ++p) {
            for (int k = 0; k < kBands; ++k) {
                const double Ii = s.inPhase[k][i], Qi = s.quadrature[k][i];
                const double Ij = s.inPhase[k][j], Qj = s.quadrature[k][j];
                double &co = coRow[ringIndex(p, k)], &quad = quadRow[ringIndex(p, k)];
                s.coSpectrumSum[p][k] -= co;
                s.quadSpectrumSum[p][k] -= quad;
                co = 2.0 * (Ii * Ij + Qi * Qj);
                quad = 2.0 * (Ii * Qj - Qi * Ij);
                s.coSpectrumSum[p][k] += co;
                s.quadSpectrumSum[p][k] += quad;
                s.coSpectrumSumNext[p][k] += co;
                s.quadSpectrumSumNext[p][k] += quad;
            }
        }
    }
}

void channelMeasures(const SessionSlot &s, int32_t i, int32_t r, double absPower[kBands],
                     double relPower[kBands], double ratio[kRatios]) {
    for (int k = 0; k < kBands; ++k) absPower[k] = s.powerRing[r][ringIndex(i, k)] * s.bandCorrection[k];
    const double total = absPower[0] + absPower[1] + absPower[2] + absPower[3] + absPower[4];
    for (int k = 0; k < kBands; ++k) relPower[k] = (100.0 * absPower[k]) / total;
    for (int k = 0; k < kRatios; ++k) ratio[k] = absPower[kRatioBands[k][0]] / absPower[kRatioBands[k][1]];
}

void pairMeasures(const SessionSlot &s, int32_t i, int32_t j, int32_t p, int32_t r, double asymmetry[kBands],
                  double phase[kBands]) {
    for (int k = 0; k < kBands; ++k) {
        const double pi = s.powerRing[r][ringIndex(i, k)], pj = s.powerRing[r][ringIndex(j, k)];
        asymmetry[k] = 200.0 * ((pi - pj) / (pi + pj));
        phase[k] = std::fabs(std::atan2(s.quadSpectrumRing[r][ringIndex(p, k)], s.coSpectrumRing[r][ringIndex(p, k)]) *
                             kDegreesPerRadian);
    }
}

void pairCoherence(const SessionSlot &s, int32_t i, int32_t j, int32_t p, double coherence[kBands]) {
    const double w = static_cast<double>(s.windowLength);
    for (int k = 0; k < kBands; ++k) {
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
            clearRow(zap);
            clearRow(zrp);
            clearRow(zpr);
            continue;
        }
        double a[kBands], rel[kBands], ratio[kRatios];
        channelMeasures(s, i, r, a, rel, ratio);
        for (int k = 0; k < kBands; ++k) {
            zap[k] = zscore(std::log10(a[k]), s.meanAbsPower[i][k], s.invSdAbsPower[i][k]);
            zrp[k] = zscore(std::log10(rel[k]), s.meanRelPower[i][k], s.invSdRelPower[i][k]);
            zpr[k] = zscore(std::log10(ratio[k]), s.meanRatio[i][k], s.invSdRatio[i][k]);
        }
    }

    int32_t p = 0;
    for (int32_t i = 0; i < nch - 1; ++i) {
        for (int32_t j = i + 1; j < nch; ++j, ++p) {
            float *zaa = out.zaa.row(p), *zpha = out.zpha.row(p);
            if (s.sdAsymmetry[p][0] <= 0.0f) {
                clearRow(zaa);
                clearRow(zpha);
                continue;
            }
            double asym[kBands], phase[kBands];
            pairMeasures(s, i, j, p, r, asym, phase);
            for (int k = 0; k < kBands; ++k) {
                zaa[k] = zscore(asym[k], s.meanAsymmetry[p][k], s.invSdAsymmetry[p][k]);
                zpha[k] = zscore(phase[k], s.meanPhase[p][k], s.invSdPhase[p][k]);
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
                    clearRow(zco);
                    continue;
                }
                double coh[kBands];
                pairCoherence(s, i, j, p, coh);
                for (int k = 0; k < kBands; ++k) zco[k] = zscore(coh[k], s.meanCoherence[p][k], s.invSdCoherence[p][k]);
            }
        }
    }

    s.ringPos += 1;
    if (s.ringPos >= s.windowLength) {
        s.ringPos = 0;
        restartSums(s, nch);
    }
}

#if defined(TALIQOR_DISPATCH)
void scoreSampleAvx512(SessionSlot &s, int32_t nch, const Outputs &out);  // scoreAvx512.cpp
void scoreSampleAvx2(SessionSlot &s, int32_t nch, const Outputs &out);    // scoreAvx2.cpp
#endif

void scoreSampleWith(Isa isa, SessionSlot &s, int32_t nch, const Outputs &out) {
    switch (isa) {
#if defined(TALIQOR_DISPATCH)
        case Isa::avx512: return scoreSampleAvx512(s, nch, out);
        case Isa::avx2: return scoreSampleAvx2(s, nch, out);
#endif
        default: return baseline::scoreSampleBody<baseline::Vec2>(s, nch, out);
    }
}

void scoreSample(SessionSlot &s, int32_t nch, const Outputs &out) { scoreSampleWith(bestIsa(), s, nch, out); }

double fastLog10(double x) { return baseline::log10Vec(baseline::splat<baseline::Vec2>(x))[0]; }

double absAtan2(double y, double x) {
    using baseline::Vec2;
    return baseline::absAtan2Vec(baseline::splat<Vec2>(y), baseline::splat<Vec2>(x))[0];
}

}  // namespace tq
