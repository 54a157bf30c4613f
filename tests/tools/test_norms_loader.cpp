// What taliqor-norms writes, read back by the library's own loader (which
// restores the byte order with its own code): the CSV's values must land in
// the right session rows and bands.  Then the synthetic database, read the
// same way, judged against the properties its model promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "normdb.h"
#include "norms/normFormat.h"
#include "run_tool.h"
#include "session/SessionSlot.h"
#include "taliqor.h"
#include "test_platform.h"

namespace {

namespace fs = std::filesystem;
using normtest::runTool;
using tq::norms::kMeasureFileTable;
using tq::norms::kPositionLabels;
using tq::norms::kPositions;

// Pair row by counting in file order, (0,1) (0,2) .. (17,18).
int rowOfPair(int a, int b) {
    int row = 0;
    for (int x = 0; x < kPositions; ++x)
        for (int y = x + 1; y < kPositions; ++y, ++row)
            if (x == a && y == b) return row;
    return -1;
}

// Distinct and exact in a float (quarter steps below 2^22).
float cellValue(int eyes, int measure, int group, int row, int band, bool sd) {
    return 1.0f + eyes * 100000.0f + measure * 10000.0f + row * 50.0f + band * 2.0f + group * 0.25f + (sd ? 0.5f : 0.0f);
}

const int kGivenGroups[] = {0, 14, 21};

std::string csvOfAllCells() {
    std::string text = "eyes,measure,group,position,band,mean,sd\n";
    char line[128];
    for (int eyes = 0; eyes < 2; ++eyes)
        for (int m = 0; m < 6; ++m)
            for (int g : kGivenGroups)
                for (int a = 0; a < kPositions; ++a)
                    for (int b = a + 1; b <= (kMeasureFileTable[m].rows == 171 ? kPositions - 1 : a + 1); ++b) {
                        const bool pairs = kMeasureFileTable[m].rows == 171;
                        if (!pairs && b != a + 1) continue;
                        const int row = pairs ? rowOfPair(a, b) : a;
                        const std::string label =
                            pairs ? std::string(kPositionLabels[a]) + "-" + kPositionLabels[b] : kPositionLabels[a];
                        for (int k = 0; k < 10; ++k) {
                            std::snprintf(line, sizeof line, "%s,%s,%d,%s,%d,%.9g,%.9g\n", eyes ? "open" : "closed",
                                          kMeasureFileTable[m].code, g, label.c_str(), k,
                                          cellValue(eyes, m, g, row, k, false), cellValue(eyes, m, g, row, k, true));
                            text += line;
                        }
                    }
    return text;
}

struct LoadCase {
    float age;
    int eyes;
    std::vector<int8_t> chOrder;
    int group;  // -1: a group the CSV left out
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << "age " << c.age << " eyes " << c.eyes; }

class PackedDatabase : public testing::TestWithParam<LoadCase> {
protected:
    static void SetUpTestSuite() {
        dir_ = tq::testdb::makeTempDir("normload");
        std::ofstream(fs::path(dir_) / "all.csv", std::ios::binary) << csvOfAllCells();
        const auto run = runTool({"pack", dir_ + "/all.csv", dir_ + "/TQNORM"});
        ASSERT_EQ(run.exitCode, 0) << run.output;
    }
    static void TearDownTestSuite() { tq::testdb::removeTree(dir_); }
    static std::string dir_;
};
std::string PackedDatabase::dir_;

TEST_P(PackedDatabase, LoadsIntoTheSessionRows) {
    const LoadCase &c = GetParam();
    tq::testplatform::setLibraryDir(dir_);
    const int32_t h = Taliqor_4Ch_Initial(1, 0, c.chOrder.data(), 256, c.age, static_cast<int8_t>(c.eyes), 0);
    ASSERT_GT(h, 0);
    const tq::SessionSlot &s = *tq::Taliqor_Slot(h);

    auto expect = [&](int measure, int row, int band, bool sd) {
        return c.group < 0 ? 0.0f : cellValue(c.eyes, measure, c.group, row, band, sd);
    };
    float **const means[6] = {s.meanAbsPower, s.meanRelPower, s.meanRatio, s.meanAsymmetry, s.meanCoherence, s.meanPhase};
    float **const sds[6] = {s.sdAbsPower, s.sdRelPower, s.sdRatio, s.sdAsymmetry, s.sdCoherence, s.sdPhase};
    for (int k = 0; k < 4; ++k) {
        const int pos = c.chOrder[k];
        for (int m = 0; m < 3; ++m)
            for (int band = 0; band < 10; ++band) {
                EXPECT_EQ(means[m][k][band], pos < 0 ? 0.0f : expect(m, pos, band, false)) << m << " ch " << k;
                EXPECT_EQ(sds[m][k][band], pos < 0 ? 0.0f : expect(m, pos, band, true)) << m << " ch " << k;
            }
    }
    int p = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 4; ++j, ++p) {
            const int a = c.chOrder[i], b = c.chOrder[j];
            const bool none = a < 0 || b < 0 || a == b;
            const int row = none ? 0 : rowOfPair(std::min(a, b), std::max(a, b));
            for (int m = 3; m < 6; ++m)
                for (int band = 0; band < 10; ++band) {
                    // Only the asymmetry's mean turns with a pair reversed against the files.
                    const float sign = (m == 3 && a > b) ? -1.0f : 1.0f;
                    EXPECT_EQ(means[m][p][band], none ? 0.0f : sign * expect(m, row, band, false)) << m << " pair " << p;
                    EXPECT_EQ(sds[m][p][band], none ? 0.0f : expect(m, row, band, true)) << m << " pair " << p;
                }
        }
    EXPECT_EQ(Taliqor_4Ch_Final(h), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PackedDatabase,
    testing::Values(LoadCase{0.5f, 0, {3, 17, -1, 0}, 0},    // forward, reversed and unplaced pairs
                    LoadCase{14.5f, 1, {5, 3, 5, 18}, 14},   // two channels on one position
                    LoadCase{150.0f, 0, {5, 3, 5, 18}, 21},  // beyond every group: the last
                    LoadCase{45.0f, 1, {3, 17, -1, 0}, 21},
                    LoadCase{30.0f, 0, {3, 17, -1, 0}, -1}));  // group 19 left out of the CSV

// ---- the synthetic database ------------------------------------------------

struct Norms19 {
    std::vector<std::vector<float>> mean[6], sd[6];
};

Norms19 load19(const std::string &libraryDir, float age, int eyes) {
    tq::testplatform::setLibraryDir(libraryDir);
    int8_t order[19];
    for (int i = 0; i < 19; ++i) order[i] = static_cast<int8_t>(i);
    Norms19 n;
    const int32_t h = Taliqor_19Ch_Initial(1, 0, order, 256, age, static_cast<int8_t>(eyes), 0);
    EXPECT_GT(h, 0);
    if (h <= 0) return n;
    const tq::SessionSlot &s = *tq::Taliqor_Slot(h);
    float **const means[6] = {s.meanAbsPower, s.meanRelPower, s.meanRatio, s.meanAsymmetry, s.meanCoherence, s.meanPhase};
    float **const sds[6] = {s.sdAbsPower, s.sdRelPower, s.sdRatio, s.sdAsymmetry, s.sdCoherence, s.sdPhase};
    for (int m = 0; m < 6; ++m) {
        const int rows = m < 3 ? 19 : 171;
        for (int r = 0; r < rows; ++r) {
            n.mean[m].emplace_back(means[m][r], means[m][r] + 10);
            n.sd[m].emplace_back(sds[m][r], sds[m][r] + 10);
        }
    }
    Taliqor_19Ch_Final(h);
    return n;
}

std::string readBytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SyntheticDatabase : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = tq::testdb::makeTempDir("normsynth");
        for (const auto &[sub, seed] : {std::pair{"a", "7"}, {"b", "7"}, {"c", "8"}}) {
            const auto run = runTool({"synth", dir_ + "/" + sub + "/TQNORM", "--seed", seed});
            ASSERT_EQ(run.exitCode, 0) << run.output;
            ASSERT_NE(run.output.find("SYNTHETIC"), std::string::npos) << run.output;
        }
    }
    static void TearDownTestSuite() { tq::testdb::removeTree(dir_); }
    static std::string dir_;
};
std::string SyntheticDatabase::dir_;

TEST_F(SyntheticDatabase, IsTheSameForTheSameSeed) {
    for (const char *name : {"01155C", "03255C", "12155C", "13255C"}) {
        const std::string a = readBytes(fs::path(dir_) / "a/TQNORM" / name);
        EXPECT_EQ(a.size(), static_cast<std::size_t>(name[0] == '0' ? (name[1] == '3' ? 33440 : 36784) : 331056));
        EXPECT_TRUE(a == readBytes(fs::path(dir_) / "b/TQNORM" / name)) << name;
        EXPECT_FALSE(a == readBytes(fs::path(dir_) / "c/TQNORM" / name)) << name;
    }
}

TEST_F(SyntheticDatabase, PassesCheck) {
    const auto run = runTool({"check", dir_ + "/a/TQNORM"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("(SYNTHETIC"), std::string::npos) << run.output;
}

// Positions by label, in montage order.
enum { Fp1, Fp2, F7, F3, Fz, F4, F8, T3, C3, Cz, C4, T4, T5, P3, Pz, P4, T6, O1, O2 };
constexpr int kRatioBands[10][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};

TEST_F(SyntheticDatabase, ChannelNormsFollowOneSpectrum) {
    const std::string lib = dir_ + "/a";
    for (float age : {5.5f, 30.0f, 70.0f})
        for (int eyes : {0, 1}) {
            const Norms19 n = load19(lib, age, eyes);
            ASSERT_EQ(n.mean[0].size(), 19u);
            for (int ch = 0; ch < 19; ++ch) {
                const auto &abs = n.mean[0][ch];
                auto power = [&](int k) { return std::pow(10.0, abs[k]); };
                // Sub-bands add up to their band: 12-15 + 15-18 + 18-25 = 12-25, 8-10 + 10-12 = 8-12.
                EXPECT_NEAR((power(5) + power(6) + power(7)) / power(3), 1.0, 1e-4);
                EXPECT_NEAR((power(8) + power(9)) / power(2), 1.0, 1e-4);
                // The model's means are of momentary log10 values: power in
                // a band of a Gaussian rhythm is exponential, so each absolute
                // mean lies the same 0.2507 below log10 of the mean power, and
                // the biases cancel in the ratios.  The total power, a sum of
                // such bands, has a bias between none and that one, so a
                // relative mean lies up to 0.2507 below the unbiased value.
                const double total = power(0) + power(1) + power(2) + power(3) + power(4);
                for (int k = 0; k < 10; ++k) {
                    const double unbiased = std::log10(100.0 * power(k) / total);
                    EXPECT_GT(n.mean[1][ch][k], unbiased - 0.2507 - 0.04) << "relative " << k;
                    EXPECT_LT(n.mean[1][ch][k], unbiased + 0.04) << "relative " << k;
                    EXPECT_NEAR(n.mean[2][ch][k], abs[kRatioBands[k][0]] - abs[kRatioBands[k][1]], 2e-5) << "ratio " << k;
                    // Momentary spread (0.557 for one band's log10 power,
                    // sqrt(2) times that for a ratio) plus the spread between people.
                    EXPECT_GE(n.sd[0][ch][k], 0.557f);
                    EXPECT_LT(n.sd[0][ch][k], 0.7f);
                    EXPECT_GE(n.sd[2][ch][k], 0.787f);
                    EXPECT_LT(n.sd[2][ch][k], 0.9f);
                    EXPECT_TRUE(n.sd[1][ch][k] > 0.2f && n.sd[1][ch][k] < 0.8f) << n.sd[1][ch][k];
                }
                // Band powers between 0.1 and 1000 uV^2.
                for (int k = 0; k < 10; ++k) EXPECT_TRUE(abs[k] > -1.0f && abs[k] < 3.0f) << abs[k];
            }
            // Eyes closed: alpha highest at the back.
            if (eyes == 0) {
                for (int back : {O1, O2, Pz})
                    for (int front : {Fp1, Fp2, F7, F8, Fz}) EXPECT_GT(n.mean[0][back][2], n.mean[0][front][2] + 0.3f);
            }
        }
    // Alpha falls when the eyes open; children have more slow power than adults.
    const Norms19 closed = load19(lib, 30.0f, 0), open = load19(lib, 30.0f, 1), child = load19(lib, 5.5f, 0);
    for (int ch : {O1, O2, P3, P4}) EXPECT_GT(closed.mean[0][ch][2], open.mean[0][ch][2] + 0.3f);
    for (int ch = 0; ch < 19; ++ch) {
        EXPECT_GT(child.mean[0][ch][0], closed.mean[0][ch][0] + 0.25f);  // delta
        EXPECT_GT(child.mean[0][ch][1], closed.mean[0][ch][1] + 0.25f);  // theta
    }
}

TEST_F(SyntheticDatabase, PairNormsFollowDistance) {
    const Norms19 n = load19(dir_ + "/a", 30.0f, 0);
    ASSERT_EQ(n.mean[4].size(), 171u);
    auto row = [](int a, int b) { return rowOfPair(a, b); };
    const int near[][2] = {{Fp1, Fp2}, {C3, Cz}, {O1, O2}, {F3, Fz}, {P3, Pz}, {Cz, C4}};
    const int far[][2] = {{Fp1, O2}, {Fp2, O1}, {F7, T6}, {F8, T5}, {T3, T4}, {Fp1, O1}};
    for (int k = 0; k < 10; ++k) {
        float nearest = 100, widest = 0;
        for (auto &p : near) nearest = std::min(nearest, n.mean[4][row(p[0], p[1])][k]);
        for (auto &p : far) widest = std::max(widest, n.mean[4][row(p[0], p[1])][k]);
        EXPECT_GT(nearest, widest + 10.0f) << "coherence, band " << k;
        for (int r = 0; r < 171; ++r) {
            EXPECT_TRUE(n.mean[4][r][k] > 0 && n.mean[4][r][k] < 100) << "coherence " << n.mean[4][r][k];
            EXPECT_TRUE(n.mean[5][r][k] >= 0 && n.mean[5][r][k] <= 180) << "phase " << n.mean[5][r][k];
            EXPECT_LE(std::fabs(n.mean[3][r][k]), 5.0f) << "asymmetry mean";
            for (int m = 3; m < 6; ++m) EXPECT_GT(n.sd[m][r][k], 1.0f);
        }
        // Phase lags grow as coherence fades.
        for (int i = 0; i < 6; ++i)
            EXPECT_LT(n.mean[5][row(near[i][0], near[i][1])][k], n.mean[5][row(far[i][0], far[i][1])][k]);
    }
}

}  // namespace
