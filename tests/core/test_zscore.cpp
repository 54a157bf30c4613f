// Z-scores through the public entry points: the formula against the same
// session scored on identity norms, the norms-present tests, the coherence
// warm-up and each variant's output layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "session_fixture.h"
#include "test_heap.h"

namespace {

using tq::testing::Outputs;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Per file a mean and SD; position 2 (F7) has a NaN band-0 SD in the absolute
// power file, position 3 (F3) a negative one, position 4 (Fz) an SD of 0 in band 3.
float shiftedNorms(int, int file, int, int row, int col, bool sd) {
    static const float mean[6] = {1.5f, 1.2f, -0.3f, 4.0f, 60.0f, 45.0f};
    static const float scale[6] = {0.25f, 0.5f, 2.0f, 8.0f, 10.0f, 20.0f};
    if (!sd) return mean[file];
    if (file == 0 && row == 2 && col == 0) return kNaN;
    if (file == 0 && row == 3 && col == 0) return -1.0f;
    if (file == 0 && row == 4 && col == 3) return 0.0f;
    return scale[file];
}

struct TwoDatabases : ::testing::Test {
    void SetUp() override {
        identity = tq::testdb::makeTempDir("id");
        shifted = tq::testdb::makeTempDir("shift");
        tq::testdb::writeDatabase(identity, tq::testdb::identityNorms);
        tq::testdb::writeDatabase(shifted, shiftedNorms);
    }
    void TearDown() override {
        tq::testdb::removeTree(identity);
        tq::testdb::removeTree(shifted);
        EXPECT_EQ(tq::testheap::liveBlocks(), 0);
    }
    std::string identity, shifted;
};

// Z = (t(x) - mean) / sd with t(x) read off an identity-norm session on the
// same samples: at the mean Z is 0, one SD above it is 1.
TEST_F(TwoDatabases, FormulaAndNormsPresentTests) {
    const int8_t order[4] = {0, 2, 3, 4};  // Fp1, F7 (NaN SD), F3 (negative SD), Fz (SD 0 in band 3)
    tq::testplatform::setLibraryDir(identity);
    const int32_t hi = Taliqor_4Ch_Initial(1, 0, order, 128, 30.0f, 0, 0);
    tq::testplatform::setLibraryDir(shifted);
    const int32_t hs = Taliqor_4Ch_Initial(1, 0, order, 128, 30.0f, 0, 0);
    ASSERT_EQ(hi, 1);
    ASSERT_EQ(hs, 2);
    const float mean[6] = {1.5f, 1.2f, -0.3f, 4.0f, 60.0f, 45.0f}, sd[6] = {0.25f, 0.5f, 2.0f, 8.0f, 10.0f, 20.0f};
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0.0f, 20.0f);
    Outputs a(4), b(4);
    auto expectZ = [](float z, float t, float m, float s) {
        const double want = (double(t) - m) / s;
        ASSERT_NEAR(z, want, 1e-5 * (1 + std::fabs(want))) << "t " << t;
    };
    for (int n = 0; n < 200; ++n) {
        float x[4];
        for (float &v : x) v = g(rng);
        ASSERT_EQ(a.compute(hi, x), 1);
        ASSERT_EQ(b.compute(hs, x), 1);
        for (int k = 0; k < 10; ++k) {
            expectZ(b.zap[k], a.zap[k], mean[0], sd[0]);
            expectZ(b.zrp[k], a.zrp[k], mean[1], sd[1]);
            expectZ(b.zpr[k], a.zpr[k], mean[2], sd[2]);
            // NaN band-0 SD is not "no norms": the formula runs, NaN only where that SD enters.
            EXPECT_TRUE(std::isnan(b.zap[10 + 0]));
            if (k > 0) expectZ(b.zap[10 + k], a.zap[10 + k], mean[0], sd[0]);
            expectZ(b.zrp[10 + k], a.zrp[10 + k], mean[1], sd[1]);
            // A non-positive band-0 SD means no norms: all 30 channel values 0.
            EXPECT_EQ(b.zap[20 + k], 0.0f);
            EXPECT_EQ(b.zrp[20 + k], 0.0f);
            EXPECT_EQ(b.zpr[20 + k], 0.0f);
            // SD 0 in another band: the formula gives an infinity there.
            if (k == 3) {
                EXPECT_TRUE(std::isinf(b.zap[30 + k]));
            } else {
                expectZ(b.zap[30 + k], a.zap[30 + k], mean[0], sd[0]);
            }
            for (int p = 0; p < 6; ++p) {
                expectZ(b.zaa[10 * p + k], a.zaa[10 * p + k], mean[3], sd[3]);
                expectZ(b.zpha[10 * p + k], a.zpha[10 * p + k], mean[5], sd[5]);
                if (n + 1 >= 64) expectZ(b.zco[10 * p + k], a.zco[10 * p + k], mean[4], sd[4]);
            }
        }
    }
    Taliqor_4Ch_Final(hi);
    Taliqor_4Ch_Final(hs);
}

// A channel without a position gets zeros in its 30 channel values and its pairs.
TEST_F(TwoDatabases, ChannelWithoutPosition) {
    tq::testplatform::setLibraryDir(shifted);
    const int8_t order[4] = {0, -1, 1, 17};
    const int32_t h = Taliqor_4Ch_Initial(1, 0, order, 100, 30.0f, 0, 0);
    ASSERT_EQ(h, 1);
    Outputs out(4, 99.0f);
    std::mt19937 rng(2);
    std::normal_distribution<float> g(0.0f, 20.0f);
    for (int n = 0; n < 60; ++n) {
        float x[4];
        for (float &v : x) v = g(rng);
        out.compute(h, x);
        for (int k = 0; k < 10; ++k) {
            EXPECT_EQ(out.zap[10 + k], 0.0f);
            EXPECT_EQ(out.zrp[10 + k], 0.0f);
            EXPECT_EQ(out.zpr[10 + k], 0.0f);
            for (int p : {0, 3, 4}) {  // (0,1) (1,2) (1,3)
                EXPECT_EQ(out.zaa[10 * p + k], 0.0f);
                EXPECT_EQ(out.zpha[10 * p + k], 0.0f);
                EXPECT_EQ(out.zco[10 * p + k], n + 1 >= 50 ? 0.0f : 99.0f);
            }
            EXPECT_NE(out.zap[k], 0.0f);
            EXPECT_NE(out.zaa[10 * 1 + k], 0.0f);
        }
    }
    Taliqor_4Ch_Final(h);
}

// zco keeps the caller's marker until the W-th call; each variant writes its
// rows where its layout says and nothing beyond them.
TEST_F(TwoDatabases, WarmUpAndLayouts) {
    tq::testplatform::setLibraryDir(shifted);
    const float marker = -777.0f, guard = 31337.0f;
    for (int nch : {2, 4, 19}) {
        const int32_t sr = 200, W = 100;
        const int32_t h = tq::testing::openSession(nch, sr);
        ASSERT_EQ(h, 1);
        const int npairs = nch * (nch - 1) / 2;
        // Room for one guard row after each array; 19-channel rows are scattered.
        std::vector<float> zap(10 * (nch + 1), guard), zrp = zap, zpr = zap;
        std::vector<float> zaa(10 * (npairs + 1), guard), zco = zaa, zpha = zaa;
        std::fill(zco.begin(), zco.end() - 10, marker);
        std::vector<std::vector<float>> rows(3 * (nch + npairs), std::vector<float>(11, guard));
        std::vector<float *> ptr(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            ptr[r] = rows[r].data();
            std::fill(rows[r].begin(), rows[r].begin() + 10, marker);
        }
        float **zapR = &ptr[0], **zrpR = zapR + nch, **zprR = zrpR + nch, **zaaR = zprR + nch,
              **zcoR = zaaR + npairs, **zphaR = zcoR + npairs;
        std::mt19937 rng(4);
        std::normal_distribution<float> g(0.0f, 20.0f);
        for (int n = 1; n <= W; ++n) {
            std::vector<float> x(nch);
            for (float &v : x) v = g(rng);
            using Row = float(*)[10];
            int32_t rc = 0;
            if (nch == 2) {
                rc = Taliqor_2Ch_ComputeOutput(h, x.data(), Row(zap.data()), Row(zrp.data()), Row(zpr.data()), zaa.data(),
                                               zco.data(), zpha.data());
            } else if (nch == 4) {
                rc = Taliqor_4Ch_ComputeOutput(h, x.data(), Row(zap.data()), Row(zrp.data()), Row(zpr.data()),
                                               Row(zaa.data()), Row(zco.data()), Row(zpha.data()));
            } else {
                rc = Taliqor_19Ch_ComputeOutput(h, x.data(), zapR, zrpR, zprR, zaaR, zcoR, zphaR);
            }
            ASSERT_EQ(rc, 1);
            const bool full = n == W;
            if (nch < 19) {
                for (int e = 0; e < 10 * npairs; ++e) ASSERT_EQ(zco[e] == marker, !full) << nch << " call " << n;
                for (auto *v : {&zap, &zrp, &zpr})
                    for (int e = 0; e < 10 * (nch + 1); ++e) ASSERT_EQ((*v)[e] == guard, e >= 10 * nch);
                for (auto *v : {&zaa, &zco, &zpha})
                    for (int e = 0; e < 10 * (npairs + 1); ++e) ASSERT_EQ((*v)[e] == guard, e >= 10 * npairs);
            } else {
                for (int p = 0; p < npairs; ++p)
                    for (int k = 0; k < 10; ++k) ASSERT_EQ(zcoR[p][k] == marker, !full) << "call " << n;
                const std::size_t coFrom = 3 * nch + npairs, coTo = coFrom + npairs;
                for (std::size_t r = 0; r < rows.size(); ++r) {
                    ASSERT_EQ(rows[r][10], guard);
                    if (r < coFrom || r >= coTo) {
                        for (int k = 0; k < 10; ++k) ASSERT_NE(rows[r][k], marker) << "row " << r;
                    }
                }
            }
        }
        // 4 channels: pair (2,3) is the last row, elements 50 to 59.
        if (nch == 4) {
            EXPECT_NE(zco[59], marker);
        }
        tq::testing::finalCall(nch, h);
    }
}

}  // namespace
