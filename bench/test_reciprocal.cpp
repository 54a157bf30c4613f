// Z-scores multiply by 1/sd, formed once per session, instead of dividing by
// sd.  This checks what that costs in accuracy: a session through the entry
// point (the build this processor picks) against a second implementation
// that computes every measure with the scalar functions and the C library
// and divides, (x - mean) / sd, as the plain formula does.  On real EEG, over
// norms whose SDs spread over several octaves with random mantissas, every
// measure must stay within 1 float ulp of the division for at least 99.99 %
// of its values and within 4 ulp for all of them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "demod/compDemod.h"
#include "eeg_input.h"
#include "measures/measures.h"
#include "normdb.h"
#include "scorer_rows.h"
#include "session.h"
#include "session/SessionSlot.h"
#include "taliqor.h"
#include "test_platform.h"

namespace {

using tq::testing::ulps;
constexpr int kMeasures = tq::host::kMeasures;

// Deterministic, varied norms: means around the measures' own scale, SDs
// from 0.05 to 40 with every mantissa equally likely.
float normValue(int eyes, int table, int group, int row, int col, bool isSd) {
    uint64_t h = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(1 + eyes + 2 * table + 16 * group + 1024 * row) +
                 0xbf58476d1ce4e5b9ULL * static_cast<uint64_t>(col + 1 + (isSd ? 4096 : 0));
    h ^= h >> 31;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 29;
    const double u = static_cast<double>(h >> 11) * 0x1p-53;  // [0, 1)
    if (isSd) return static_cast<float>(0.05 * std::exp2(u * 9.6));
    return static_cast<float>(table < 3 ? u - 0.5 : 50.0 * u);
}

float divided(double x, float mean, float sd) {
    return static_cast<float>((x - static_cast<double>(mean)) / static_cast<double>(sd));
}

// The plain computation of one sample into f, dividing by each SD.
void scoreDividing(tq::SessionSlot &s, int32_t nch, const tq::Outputs &out) {
    tq::updateRings(s, s, nch);
    const int32_t r = s.ringPos;
    for (int32_t i = 0; i < nch; ++i) {
        double a[tq::kBands], rel[tq::kBands], ratio[tq::kRatios];
        tq::channelMeasures(s, s.bandCorrection, i, r, a, rel, ratio);
        for (int k = 0; k < tq::kBands; ++k) {
            out.zap.row(i)[k] = divided(std::log10(a[k]), s.meanAbsPower[i][k], s.sdAbsPower[i][k]);
            out.zrp.row(i)[k] = divided(std::log10(rel[k]), s.meanRelPower[i][k], s.sdRelPower[i][k]);
            out.zpr.row(i)[k] = divided(std::log10(ratio[k]), s.meanRatio[i][k], s.sdRatio[i][k]);
        }
    }
    if (s.sampleCount < s.windowLength) s.sampleCount += 1;
    const bool window = s.sampleCount >= s.windowLength;
    int32_t p = 0;
    for (int32_t i = 0; i + 1 < nch; ++i)
        for (int32_t j = i + 1; j < nch; ++j, ++p) {
            double asym[tq::kBands], phase[tq::kBands], coh[tq::kBands];
            tq::pairMeasures(s, i, j, p, r, asym, phase);
            if (window) tq::pairCoherence(s, i, j, p, coh);
            for (int k = 0; k < tq::kBands; ++k) {
                out.zaa.row(p)[k] = divided(asym[k], s.meanAsymmetry[p][k], s.sdAsymmetry[p][k]);
                out.zpha.row(p)[k] = divided(phase[k], s.meanPhase[p][k], s.sdPhase[p][k]);
                if (window) out.zco.row(p)[k] = divided(coh[k], s.meanCoherence[p][k], s.sdCoherence[p][k]);
            }
        }
    s.ringPos += 1;
    if (s.ringPos >= s.windowLength) {
        s.ringPos = 0;
        tq::restartSums(s, nch);
    }
}

struct Case {
    int nch, rate, seconds;
};

class Reciprocal : public ::testing::TestWithParam<Case> {};

TEST_P(Reciprocal, WithinOneFloatUlpOfDividing) {
    const Case &c = GetParam();
    const tq::bench::EegInput in = tq::bench::loadEeg(c.rate);
    const std::vector<float> x = tq::bench::selectColumns(in, c.nch);
    const long long n = std::min<long long>(static_cast<long long>(x.size()) / c.nch,
                                            static_cast<long long>(c.seconds) * c.rate);
    const int32_t lib = tq::bench::openSession(c.nch, c.rate), plain = tq::bench::openSession(c.nch, c.rate);
    ASSERT_EQ(lib, 1);
    ASSERT_EQ(plain, 2);
    tq::SessionSlot &ps = *tq::Taliqor_Slot(plain);
    tq::host::Frame a(c.nch), b(c.nch);
    const tq::Outputs bRows = tq::testing::scorerRows(b);

    // [measure][0, 1, 2 to 4, more than 4 ulp]
    std::array<std::array<int64_t, 4>, kMeasures> count{};
    std::array<int64_t, kMeasures> worst{};
    for (long long t = 0; t < n; ++t) {
        const float *eeg = x.data() + t * c.nch;
        ASSERT_EQ(a.compute(tq::host::kLinked, lib, eeg), TALIQOR_OK);
        tq::testing::demodulate(ps, c.nch, eeg);
        scoreDividing(ps, c.nch, bRows);
        for (int m = 0; m < kMeasures; ++m) {
            if (m == 4 && ps.sampleCount < ps.windowLength) continue;  // no coherence before a full window
            const float *va = a.measure(m), *vb = b.measure(m);
            for (std::size_t e = 0; e < a.measureFloats(m); ++e) {
                const int64_t d = ulps(va[e], vb[e]);
                worst[m] = std::max(worst[m], d);
                count[m][d == 0 ? 0 : d == 1 ? 1 : d <= 4 ? 2 : 3] += 1;
            }
        }
    }
    std::printf("%d channels at %d/s, %lld samples of %s through the %s build:\n", c.nch, c.rate, n,
                in.source.c_str(), tq::bestIsa() == tq::Isa::avx512 ? "AVX-512"
                                   : tq::bestIsa() == tq::Isa::avx2   ? "AVX2"
                                                                      : "baseline");
    std::printf("  measure  values      0 ulp        1 ulp   2-4 ulp  >4 ulp  within 1 ulp\n");
    for (int m = 0; m < kMeasures; ++m) {
        const int64_t all = count[m][0] + count[m][1] + count[m][2] + count[m][3];
        const double within = all ? 100.0 * static_cast<double>(count[m][0] + count[m][1]) / all : 0.0;
        std::printf("  %-7s %10lld %10lld %10lld %9lld %7lld  %.5f %%\n", tq::host::kMeasureNames[m],
                    static_cast<long long>(all), static_cast<long long>(count[m][0]),
                    static_cast<long long>(count[m][1]), static_cast<long long>(count[m][2]),
                    static_cast<long long>(count[m][3]), within);
        ASSERT_GT(all, 0) << tq::host::kMeasureNames[m];
        EXPECT_GE(within, 99.99) << tq::host::kMeasureNames[m];
        EXPECT_LE(worst[m], 4) << tq::host::kMeasureNames[m];
    }
    tq::host::closeSession(tq::host::kLinked, c.nch, lib);
    tq::host::closeSession(tq::host::kLinked, c.nch, plain);
}

INSTANTIATE_TEST_SUITE_P(RealEeg, Reciprocal,
                         ::testing::Values(Case{19, 2048, 20}, Case{19, 500, 60}, Case{4, 256, 60}, Case{2, 1000, 60}),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::to_string(info.param.nch) + "ch_" + std::to_string(info.param.rate) + "Hz";
                         });

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string dir = tq::testdb::makeTempDir("reciprocal");
    tq::testdb::writeDatabase(dir, normValue);
    tq::testplatform::setLibraryDir(dir);
    const int rc = RUN_ALL_TESTS();
    tq::testdb::removeTree(dir);
    return rc;
}
