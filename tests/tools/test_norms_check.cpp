// check against databases written by the tests' own writer, each spoiled in
// one way the library or a Z-score would suffer from.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "normdb.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;
using normtest::runTool;

// Norms in every row except position 18 of the channel files (no norms: all 0).
float baseValue(int, int file, int, int row, int column, bool isSd) {
    if (file < 3 && row == 18) return 0.0f;
    if (column == 8 && file % 6 != 2) return 0.0f;  // the reserved column; file 03 has none
    return isSd ? 0.5f : 1.0f + 0.01f * static_cast<float>(row);
}

struct Spoil {
    const char *name;
    // May replace the value at (eyes, file, group, row, column, isSd); true when it did.
    std::function<bool(int, int, int, int, int, bool, float &)> value;
    std::function<void(const fs::path &)> afterWriting;  // on TQNORM
    int exitCode;
    const char *fragment;
};

void PrintTo(const Spoil &s, std::ostream *os) { *os << s.name; }

void appendByte(const fs::path &p) {
    std::ofstream(p, std::ios::binary | std::ios::app).put('\0');
    tq::testdb::setFileDate(p.string(), 2002, 6, 15);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

const Spoil kSpoils[] = {
    {"Clean", nullptr, nullptr, 0, "\nok\n"},
    {"NaNMean",
     [](int e, int f, int g, int r, int c, bool sd, float &v) {
         if (e == 1 && f == 4 && g == 3 && r == 10 && c == 2 && !sd) return v = kNaN, true;
         return false;
     },
     nullptr, 1, "12255C group 3 (ages 3-5) Fp1-T4 band 2: mean is NaN"},
    {"InfiniteSd",
     [](int e, int f, int g, int r, int c, bool sd, float &v) {
         if (e == 0 && f == 0 && g == 21 && r == 17 && c == 10 && sd) return v = INFINITY, true;
         return false;
     },
     nullptr, 1, "01155C group 21 (ages 45-100) O1 band 9: SD is +inf"},
    {"ZeroSdInARowWithNorms",
     [](int e, int f, int g, int r, int c, bool sd, float &v) {
         if (e == 0 && f == 2 && g == 0 && r == 4 && c == 9 && sd) return v = 0.0f, true;
         return false;
     },
     nullptr, 1, "03155C group 0 (ages 0-2) Fz band 9: SD is 0, not above 0"},
    {"NegativeSd",
     [](int e, int f, int g, int r, int c, bool sd, float &v) {
         if (e == 1 && f == 3 && g == 7 && r == 170 && c == 0 && sd) return v = -0.5f, true;
         return false;
     },
     nullptr, 1, "11255C group 7 (ages 7-9) O1-O2 band 0: SD is -0.5, not above 0"},
    {"ValueInTheReservedColumn",
     [](int, int f, int, int r, int c, bool, float &v) {
         if (f == 1 && r == 0 && c == 8) return v = 7.0f, true;
         return false;
     },
     nullptr, 0, "warning: 02155C: column 8 is not 0 in 22 rows"},
    {"FileOneByteLong", nullptr, [](const fs::path &d) { appendByte(d / "03155C"); }, 1,
     "03155C: 33441 bytes, expected 33440"},
    {"FileShort", nullptr,
     [](const fs::path &d) {
         fs::resize_file(d / "13255C", 331056 - 4);
         tq::testdb::setFileDate((d / "13255C").string(), 2002, 7, 1);
     },
     1, "13255C: 331052 bytes, expected 331056"},
    {"FileMissing", nullptr, [](const fs::path &d) { fs::remove(d / "11155C"); }, 1, "11155C: missing"},
    {"DateInAnotherYear", nullptr,
     [](const fs::path &d) { tq::testdb::setFileDate((d / "02255C").string(), 2020, 6, 15); }, 1,
     "02255C: last-write date 2020-06-15 UTC lies outside June and July 2002"},
    {"DateInAugust", nullptr,
     [](const fs::path &d) { tq::testdb::setFileDate((d / "12155C").string(), 2002, 8, 1); }, 1,
     "12155C: last-write date 2002-08-01 UTC"},
    {"DateLastDayOfJuly", nullptr,
     [](const fs::path &d) { tq::testdb::setFileDate((d / "12155C").string(), 2002, 7, 31); }, 0,
     "12155C  331056 bytes  written 2002-07-31 UTC  values ok"},
};

class CheckFinds : public testing::TestWithParam<Spoil> {
protected:
    void SetUp() override { dir_ = tq::testdb::makeTempDir("normcheck"); }
    void TearDown() override { tq::testdb::removeTree(dir_); }
    fs::path dir_;
};

TEST_P(CheckFinds, TheProblem) {
    const Spoil &s = GetParam();
    const fs::path db = tq::testdb::writeDatabase(dir_.string(), [&](int e, int f, int g, int r, int c, bool sd) {
        float v = baseValue(e, f, g, r, c, sd);
        if (s.value) s.value(e, f, g, r, c, sd, v);
        return v;
    });
    if (s.afterWriting) s.afterWriting(db);
    const auto run = runTool({"check", db.string()});
    EXPECT_EQ(run.exitCode, s.exitCode) << run.output;
    EXPECT_NE(run.output.find(s.fragment), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Table, CheckFinds, testing::ValuesIn(kSpoils),
                         [](const testing::TestParamInfo<Spoil> &i) { return std::string(i.param.name); });

TEST(Stamp, MakesTheDatesAcceptable) {
    const fs::path dir = tq::testdb::makeTempDir("normstamp");
    const fs::path db = tq::testdb::writeDatabase(dir.string(), baseValue);
    for (const char *name : {"01155C", "13255C"}) tq::testdb::setFileDate((db / name).string(), 2024, 1, 2);
    EXPECT_EQ(runTool({"check", db.string()}).exitCode, 1);
    const auto stamped = runTool({"stamp", db.string()});
    EXPECT_EQ(stamped.exitCode, 0) << stamped.output;
    const auto run = runTool({"check", db.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("13255C  331056 bytes  written 2002-06-15 UTC"), std::string::npos) << run.output;
    tq::testdb::removeTree(dir.string());
}

// The coverage part of the report: which age groups and eyes states have
// norms, and warnings for partial groups and groups of few recordings.
TEST(CheckCoverage, PerAgeGroupAndEyesState) {
    const struct {
        const char *name;
        tq::testdb::ValueFn value;
        const char *provenance;  // nullptr: no provenance.json
        std::vector<const char *> fragments;
    } cases[] = {
        {"oneGroup",
         [](int e, int, int g, int, int, bool sd) { return e == 0 && g == 16 ? (sd ? 1.0f : 0.0f) : 0.0f; },
         R"({"groups": {"group 16 [17,25) eyes closed": {"recordings": ["S1", "S2", "S3"], "values_per_cell_max": 9}}})",
         {"\n    group 16 (ages 17-25) eyes closed: 19 channels, 171 pairs, 3 recordings\n",
          "covers eyes closed: ages 17 to under 20\n",
          "warning: group 16 (ages 17-25) eyes closed: built from 3 recordings, fewer than 10"}},
        {"eyesOpenOnlyOldest",
         [](int e, int, int g, int, int, bool sd) { return e == 1 && g == 21 ? (sd ? 1.0f : 0.0f) : 0.0f; },
         nullptr,
         {"group 21 (ages 45-100) eyes open: 19 channels, 171 pairs\n",
          "covers eyes open: ages 45 to under 200\n", "no provenance.json"}},
        {"partial", baseValue, nullptr,
         {"group 0 (ages 0-2) eyes closed: 18 channels, 171 pairs",
          "warning: group 0 (ages 0-2) eyes closed: norms for 18 of 19 channels and 171 of 171 pairs",
          "covers eyes closed: ages 0 to under 200; eyes open: ages 0 to under 200"}},
        {"none", [](int, int, int, int, int, bool) { return 0.0f; }, nullptr,
         {"covers no age group or eyes state", "warning: no age group or eyes state has norms"}},
    };
    for (const auto &c : cases) {
        const fs::path dir = tq::testdb::makeTempDir("normcoverage");
        const fs::path db = tq::testdb::writeDatabase(dir.string(), c.value);
        if (c.provenance) std::ofstream(db / "provenance.json") << c.provenance;
        const auto run = runTool({"check", db.string()});
        EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << run.output;
        for (const char *f : c.fragments) EXPECT_NE(run.output.find(f), std::string::npos) << c.name << ": " << f << "\n" << run.output;
        tq::testdb::removeTree(dir.string());
    }
}

// A provenance.json that is a FIFO or a device is named and left unread (a
// FIFO would block check, /dev/zero never end); the database itself is fine.
TEST(CheckCoverage, ProvenanceThatIsNoFileIsNamedAndNotRead) {
    for (const auto &[make, kind] : {std::pair{"mkfifo", "a FIFO"}, {"ln -s /dev/zero", "a device"}}) {
        const fs::path dir = tq::testdb::makeTempDir("normprovenance");
        const fs::path db = tq::testdb::writeDatabase(dir.string(), baseValue);
        const std::string provenance = normtest::shellQuote((db / "provenance.json").string());
        ASSERT_EQ(normtest::runCommand(std::string(make) + " " + provenance).exitCode, 0);
        const auto run = normtest::runCommand("timeout 60 " + normtest::shellQuote(TALIQOR_NORMS_TOOL) + " check " +
                                              normtest::shellQuote(db.string()));
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find("warning: provenance.json is not a regular file (" + std::string(kind) +
                                  "): the recordings per group are not known"),
                  std::string::npos)
            << run.output;
        tq::testdb::removeTree(dir.string());
    }
}

}  // namespace
