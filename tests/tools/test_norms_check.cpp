// check against databases written by the tests' own writer, each spoiled in
// one way the library or a Z-score would suffer from.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "database.h"
#include "normdb.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;
using normtest::runTool;

// Norms in every row except position 18 of the channel files (no norms: all 0).
float baseValue(int, int file, int, int row, int column, bool isSd) {
    // check has to pass over an SD of 0 here, since the whole row is 0; an SD of 0 beside other
    // values in its row is a problem.
    if (file < 3 && row == 18) return 0.0f;
    // Files 0 to 5 are 01, 02, 03, 11, 12 and 13. Where column 8 is reserved, bands 8 and 9 move
    // to columns 9 and 10; file 03 has ten columns, so there column 9 is band 9.
    if (column == 8 && file % 6 != 2) return 0.0f;  // the reserved column; file 03 has none
    return isSd ? 0.5f : 1.0f + 0.01f * static_cast<float>(row);
}

// One way to spoil a database and what check must then report. A null value or afterWriting skips
// that stage, so Clean, with both null, is exactly what baseValue gives. The exit code is 1 for a
// problem and 0 for a warning or nothing.
struct Spoil {
    const char *name;
    // May replace the value at (eyes, file, group, row, column, isSd); true when it did.
    std::function<bool(int, int, int, int, int, bool, float &)> value;
    std::function<void(const fs::path &)> afterWriting;  // on TQNORM
    int exitCode;
    const char *fragment;
};

// gtest finds this through the argument's namespace, so it has to stay beside Spoil; a failure
// then shows the case's name.
void PrintTo(const Spoil &s, std::ostream *os) { *os << s.name; }

// Appending moves the last-write time to now, which would be a second problem; putting the date
// back into June 2002 leaves the length as the only fault.
void appendByte(const fs::path &p) {
    std::ofstream(p, std::ios::binary | std::ios::app).put('\0');
    tq::testdb::setFileDate(p.string(), 2002, 6, 15);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The indices decide the expected place: e of 0 or 1 gives the digit 1 or 2 after the file's code,
// so e 1 with f 4 is 12255C. In the value lambdas the comma assigns first and then returns true.
// The date cases sit on both sides of the limit: July 31 passes and August 1 does not.
const Spoil kSpoils[] = {
    {"Clean", nullptr, nullptr, 0, "\nok\n"},
    {"NaNMean",
     [](int e, int f, int g, int r, int c, bool sd, float &v) {
         // Pair rows list position 0 with each later position first, so row 10 is positions 0 and
         // 11, Fp1-T4.
         if (e == 1 && f == 4 && g == 3 && r == 10 && c == 2 && !sd) return v = kNaN, true;
         return false;
     },
     nullptr, 1, "12255C age group 3 (ages 3 to under 4) Fp1-T4 band 2: mean is NaN"},
    {"InfiniteSd",
     [](int e, int f, int g, int r, int c, bool sd, float &v) {
         if (e == 0 && f == 0 && g == 21 && r == 17 && c == 10 && sd) return v = INFINITY, true;
         return false;
     },
     nullptr, 1, "01155C age group 21 (ages 45 to 200) O1 band 9: SD is +inf"},
    {"ZeroSdInARowWithNorms",
     [](int e, int f, int g, int r, int c, bool sd, float &v) {
         // Band 9 is column 9 here but column 10 in the case above, because file 03 has no
         // reserved column. The row's other values stay above 0, so it has norms and its SD of 0
         // counts as a problem.
         if (e == 0 && f == 2 && g == 0 && r == 4 && c == 9 && sd) return v = 0.0f, true;
         return false;
     },
     nullptr, 1, "03155C age group 0 (ages 0 to under 1) Fz band 9: SD is 0, not above 0"},
    {"NegativeSd",
     [](int e, int f, int g, int r, int c, bool sd, float &v) {
         // Row 170 is the last of the 171 pair rows, positions 17 and 18, so this also shows that
         // the check reaches the end of a group.
         if (e == 1 && f == 3 && g == 7 && r == 170 && c == 0 && sd) return v = -0.5f, true;
         return false;
     },
     nullptr, 1, "11255C age group 7 (ages 7 to under 8) O1-O2 band 0: SD is -0.5, not above 0"},
    {"ValueInTheReservedColumn",
     [](int, int f, int, int r, int c, bool, float &v) {
         // Eyes state, group and isSd are left out of the test, so row 0 gets a 7 as both mean and
         // SD in all 22 groups. The warning counts rows, hence 22 and not 44.
         if (f == 1 && r == 0 && c == 8) return v = 7.0f, true;
         return false;
     },
     nullptr, 0, "warning: 02155C: column 8 is not 0 in 22 rows"},
    {"FileOneByteLong", nullptr, [](const fs::path &d) { appendByte(d / "03155C"); }, 1,
     "03155C: 33441 bytes, expected 33440"},
    {"FileShort", nullptr,
     [](const fs::path &d) {
         // 331056 is 22 groups x 171 pairs x 11 columns x 2 values x 4 bytes, so this file ends
         // one float early. The 33440 of 03155C is 22 x 19 x 10 x 2 x 4.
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

// Each case gets its own directory. gtest runs TearDown even when an assertion in the body fails,
// so no case finds files left by another.
class CheckFinds : public testing::TestWithParam<Spoil> {
protected:
    void SetUp() override { dir_ = tq::testdb::makeTempDir("normcheck"); }
    void TearDown() override { tq::testdb::removeTree(dir_); }
    fs::path dir_;
};

TEST_P(CheckFinds, TheProblem) {
    const Spoil &s = GetParam();
    // Every value starts out valid and the spoil may overwrite it through v. The returned bool is
    // not needed here, because an untouched v already holds the right value.
    const fs::path db = tq::testdb::writeDatabase(dir_.string(), [&](int e, int f, int g, int r, int c, bool sd) {
        float v = baseValue(e, f, g, r, c, sd);
        if (s.value) s.value(e, f, g, r, c, sd, v);
        return v;
    });
    // Size, date and presence can only be spoiled once the files exist, so this step has to follow
    // the writing and come before the tool runs.
    if (s.afterWriting) s.afterWriting(db);
    const auto run = runTool({"check", db.string()});
    EXPECT_EQ(run.exitCode, s.exitCode) << run.output;
    EXPECT_NE(run.output.find(s.fragment), std::string::npos) << run.output;
}

// The name becomes part of the test's name, so gtest needs the names in the table to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CheckFinds, testing::ValuesIn(kSpoils),
                         [](const testing::TestParamInfo<Spoil> &i) { return std::string(i.param.name); });

TEST(Stamp, MakesTheDatesAcceptable) {
    const fs::path dir = tq::testdb::makeTempDir("normstamp");
    const fs::path db = tq::testdb::writeDatabase(dir.string(), baseValue);
    for (const char *name : {"01155C", "13255C"}) tq::testdb::setFileDate((db / name).string(), 2024, 1, 2);
    // The check has to fail first; otherwise the success after stamp would not show that stamp
    // changed anything. One eyes-closed and one eyes-open file carry the wrong date.
    EXPECT_EQ(runTool({"check", db.string()}).exitCode, 1);
    const auto stamped = runTool({"stamp", db.string()});
    EXPECT_EQ(stamped.exitCode, 0) << stamped.output;
    const auto run = runTool({"check", db.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The exit code shows only that the date is acceptable; this line pins the very date that
    // stamp sets.
    EXPECT_NE(run.output.find("13255C  331056 bytes  written 2002-06-15 UTC"), std::string::npos) << run.output;
    tq::testdb::removeTree(dir.string());
}

// The coverage part of the report: which age groups and eyes states have
// norms, and warnings for partial groups and groups of few recordings.  A
// provenance.json counts when it was written with the database's build (or
// the folder has no BUILD record, as older databases).
TEST(CheckCoverage, PerAgeGroupAndEyesState) {
    constexpr const char *kThreeInGroup16 =
        R"({"groups": {"age group 16 (ages 17 to under 20), eyes closed": {"recordings": ["S1", "S2", "S3"]}}})";
    // The same group and recordings under an earlier name. Its range [17,25) overlaps the next
    // group's, which takes over at age 20, so the report still says 17 to under 20.
    constexpr const char *kThreeInGroup16AsEarlier =
        R"({"groups": {"group 16 [17,25) eyes closed": {"recordings": ["S1", "S2", "S3"], "values_per_cell_max": 9}}})";
    // The mean is 0 both inside and outside group 16, so only the SD of 1 tells rows with norms
    // from rows without. Coverage worked out from the means would find nothing here.
    const auto onlyGroup16 = [](int e, int, int g, int, int, bool sd) {
        return e == 0 && g == 16 ? (sd ? 1.0f : 0.0f) : 0.0f;
    };
    // How provenance.json gets into the folder: not at all, through the writer along with the
    // norms, by hand beside an existing BUILD, or by hand with BUILD removed.
    enum class Provenance { None, WithTheBuild, AddedLater, AddedLaterUnstamped };
    const struct {
        const char *name;
        tq::testdb::ValueFn value;
        const char *provenance;
        Provenance how;
        // All of fragments must turn up in the output and none of absent may. The second list
        // catches a report that gives the right warning but still counts the recordings.
        std::vector<const char *> fragments;
        std::vector<const char *> absent;
    } cases[] = {
        {"oneGroup", onlyGroup16, kThreeInGroup16, Provenance::WithTheBuild,
         {"\n    age group 16 (ages 17 to under 20), eyes closed: 19 channels, 171 pairs, 3 recordings\n",
          "covers eyes closed: ages 17 to under 20\n",
          "warning: age group 16 (ages 17 to under 20), eyes closed: built from 3 recordings, fewer than 10"},
         {"warning: provenance.json"}},
        // An earlier builder's names, in a folder without BUILD (the committed demo norms).
        {"earlierNamesUnstamped", onlyGroup16, kThreeInGroup16AsEarlier, Provenance::AddedLaterUnstamped,
         {"eyes closed: 19 channels, 171 pairs, 3 recordings\n", "no BUILD record"}, {"warning: provenance.json"}},
        // Beside another build's files it would describe another database: not counted.
        {"provenanceOfAnotherBuild", onlyGroup16, kThreeInGroup16, Provenance::AddedLater,
         {"warning: provenance.json was not written with build ", "the recordings per group are not known"},
         {"3 recordings", "no provenance.json"}},
        {"eyesOpenOnlyOldest",
         [](int e, int, int g, int, int, bool sd) { return e == 1 && g == 21 ? (sd ? 1.0f : 0.0f) : 0.0f; },
         nullptr, Provenance::None,
         {"age group 21 (ages 45 to 200), eyes open: 19 channels, 171 pairs\n", "covers eyes open: ages 45 to 200\n",
          "no provenance.json"},
         {}},
        {"partial", baseValue, nullptr, Provenance::None,
         {"age group 0 (ages 0 to under 1), eyes closed: 18 channels, 171 pairs",
          "warning: age group 0 (ages 0 to under 1), eyes closed: norms for 18 of 19 channels and 171 of 171 pairs",
          "covers eyes closed: ages 0 to 200; eyes open: ages 0 to 200"},
         {}},
        {"none", [](int, int, int, int, int, bool) { return 0.0f; }, nullptr, Provenance::None,
         {"covers no age group or eyes state", "warning: no age group or eyes state has norms"}, {}},
    };
    for (const auto &c : cases) {
        const fs::path dir = tq::testdb::makeTempDir("normcoverage");
        const fs::path db = dir / "TQNORM";
        tq::normtool::DatabaseWrite how;
        // Handed to the writer, the file belongs to the build that BUILD records. The two
        // AddedLater ways write it by hand further down, after the database is complete.
        if (c.how == Provenance::WithTheBuild) how.files = {{"provenance.json", c.provenance}};
        tq::normtool::writeDatabase(db, tq::normtool::databaseFrom(c.value), how);
        // With BUILD gone there is no build to hold the file against, so its recordings count.
        // With BUILD left in place the same text is refused with a warning.
        if (c.how == Provenance::AddedLaterUnstamped) fs::remove(db / "BUILD");
        if (c.how == Provenance::AddedLater || c.how == Provenance::AddedLaterUnstamped)
            std::ofstream(db / "provenance.json") << c.provenance;
        const auto run = runTool({"check", db.string()});
        // Thin or missing coverage only warns: even the database without a single norm exits with
        // 0.
        EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << run.output;
        for (const char *f : c.fragments)
            EXPECT_NE(run.output.find(f), std::string::npos) << c.name << ": " << f << "\n" << run.output;
        for (const char *f : c.absent)
            EXPECT_EQ(run.output.find(f), std::string::npos) << c.name << ": " << f << "\n" << run.output;
        tq::testdb::removeTree(dir.string());
    }
}

// A provenance.json that is a FIFO or a device is named and left unread (a
// FIFO would block check, /dev/zero never end); the database itself is fine.
TEST(CheckCoverage, ProvenanceThatIsNoFileIsNamedAndNotRead) {
    // The first element spells out std::pair so that the list's element type can be deduced; the
    // bare braces after it are converted to that type.
    for (const auto &[make, kind] : {std::pair{"mkfifo", "a FIFO"}, {"ln -s /dev/zero", "a device"}}) {
        const fs::path dir = tq::testdb::makeTempDir("normprovenance");
        const fs::path db = tq::testdb::writeDatabase(dir.string(), baseValue);
        fs::remove(db / "BUILD");  // unstamped, so that provenance.json is read whatever build it is of
        const std::string provenance = normtest::shellQuote((db / "provenance.json").string());
        // The path is quoted because the whole line goes through a shell. ASSERT ends the test
        // here, since without the special file the run below would look at an ordinary folder.
        ASSERT_EQ(normtest::runCommand(std::string(make) + " " + provenance).exitCode, 0);
        // If check did open the FIFO or read the device without end, timeout would stop it after
        // 60 seconds with a non-zero exit code, so the test fails instead of hanging.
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

// The BUILD record written with every database: check names a folder whose
// files come from two builds (as a writer stopped part way through renaming
// file by file left it) or were changed since, and takes a folder without
// the record as unstamped.
struct BuildSpoil {
    const char *name;
    std::function<void(const fs::path &db, const fs::path &other)> spoil;  // other: a database of another build
    int exitCode;
    std::vector<const char *> fragments;
};

void PrintTo(const BuildSpoil &s, std::ostream *os) { *os << s.name; }

// A copy gets a new last-write time, so the date is set again. The copied file then has the right
// size, date and values, and only its SHA-256 gives it away.
void copyDated(const fs::path &from, const fs::path &to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    tq::testdb::setFileDate(to.string(), 2002, 6, 15);
}

// The whole text is in memory before BUILD is opened again, because trunc empties the file at that
// moment.
void rewriteBuild(const fs::path &db, const std::function<std::string(const std::string &)> &edit) {
    std::ifstream in(db / "BUILD");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    std::ofstream(db / "BUILD", std::ios::trunc) << edit(text);
}

// A file whose digest differs from BUILD's, or that BUILD does not list, is a problem and gives
// exit code 1. A BUILD that is absent, malformed or not a regular file, or a marker that changed
// or went missing, leaves the exit code at 0.
const BuildSpoil kBuildSpoils[] = {
    {"OneBuild", [](const fs::path &, const fs::path &) {}, 0, {"  build 2", ", written by taliqor-norms\n", "\nok\n"}},
    {"SixFilesOfAnotherBuild",
     [](const fs::path &db, const fs::path &other) {
         // These are the six eyes-open files, so half of the twelve come from the other build, and
         // the report has to count exactly 6.
         for (const char *name : {"01255C", "02255C", "03255C", "11255C", "12255C", "13255C"})
             copyDated(other / name, db / name);
     },
     1,
     {"problem: 01255C: not the file build ", "(its SHA-256 differs from BUILD's)",
      "problem: a mixed database: 6 of the 12 files are not those of build ", "write the whole database again",
      "13255C  331056 bytes  written 2002-06-15 UTC  of another build"}},
    {"OneValueChangedInPlace",
     [](const fs::path &db, const fs::path &) {
         std::fstream f(db / "11155C", std::ios::in | std::ios::out | std::ios::binary);
         // Byte 1000 is the first byte of the 251st float, as 1000 = 250 x 4. Overwriting one byte
         // keeps the file's size, and opening with both in and out keeps the rest of its contents.
         f.seekp(1000);
         f.put('\x7f');
         // Closing first writes out the buffered byte; done after the date was set, that write
         // would move the last-write time to now.
         f.close();
         tq::testdb::setFileDate((db / "11155C").string(), 2002, 6, 15);
     },
     1, {"problem: 11155C: not the file build ", "problem: a mixed database: 1 of the 12 files"}},
    {"FileNotListed",
     [](const fs::path &db, const fs::path &) {
         rewriteBuild(db, [](const std::string &t) {
             // Cuts the line out whole, from its first character to just past its newline. The
             // line has to be there: with no match the two pieces would join into the text twice
             // over.
             const std::size_t at = t.find("file 03155C");
             return t.substr(0, at) + t.substr(t.find('\n', at) + 1);
         });
     },
     1, {"problem: 03155C: not the file build ", "(BUILD does not list it)"}},
    {"Unstamped", [](const fs::path &db, const fs::path &) { fs::remove(db / "BUILD"); }, 0,
     {"no BUILD record: which build each file comes from is not known", "\nok\n"}},
    {"NotABuildRecord",
     [](const fs::path &db, const fs::path &) { std::ofstream(db / "BUILD") << "stamp x\nfile 01155C 12\n"; }, 0,
     {"warning: BUILD: line 2 is not \"file NAME SHA-256\"", "\nok\n"}},
    {"BuildWithoutStamp", [](const fs::path &db, const fs::path &) { std::ofstream(db / "BUILD") << "# only\n"; }, 0,
     {"warning: BUILD: it has no stamp line"}},
    {"BuildIsAFifo",
     [](const fs::path &db, const fs::path &) {
         // mkfifo refuses a name that is already taken, so the regular BUILD has to go first.
         fs::remove(db / "BUILD");
         // ASSERT returns from the lambda only, which is why the lambda must return void. The test
         // body still goes on to run check, with the failure already recorded.
         ASSERT_EQ(normtest::runCommand("mkfifo " + normtest::shellQuote((db / "BUILD").string())).exitCode, 0);
     },
     0, {"warning: BUILD: not a regular file (a FIFO)"}},
    {"MarkerChangedSince",
     [](const fs::path &db, const fs::path &) { std::ofstream(db / "SYNTHETIC.txt", std::ios::app) << "edited\n"; }, 0,
     {"warning: SYNTHETIC.txt is not the one written with build "}},
    {"MarkerRemovedSince", [](const fs::path &db, const fs::path &) { fs::remove(db / "SYNTHETIC.txt"); }, 0,
     {"warning: SYNTHETIC.txt was written with build ", " and is missing"}},
};

class CheckBuild : public testing::TestWithParam<BuildSpoil> {
protected:
    void SetUp() override { dir_ = tq::testdb::makeTempDir("normbuild"); }
    void TearDown() override { tq::testdb::removeTree(dir_); }
    fs::path dir_;
};

TEST_P(CheckBuild, NamesFilesOfAnotherBuild) {
    const BuildSpoil &s = GetParam();
    tq::normtool::DatabaseWrite how;
    // The marker goes through the writer so that BUILD records it; the two Marker cases then alter
    // or remove it and expect a warning.
    how.files = {{"SYNTHETIC.txt", "a marker written with the build\n"}};
    const fs::path db = dir_ / "db", other = dir_ / "other";
    tq::normtool::writeDatabase(db, tq::normtool::databaseFrom(baseValue), how);
    // Doubling changes every value that is not 0, so each of the twelve files differs from its
    // namesake in db, while the SDs stay above 0 and the values remain acceptable.
    tq::normtool::writeDatabase(other, tq::normtool::databaseFrom([](int e, int f, int g, int r, int c, bool sd) {
                                    return baseValue(e, f, g, r, c, sd) * 2.0f;
                                }));
    s.spoil(db, other);
    // The time limit is for BuildIsAFifo, where a tool that opened BUILD for reading would wait
    // for a writer that never comes.
    const auto run = normtest::runCommand("timeout 60 " + normtest::shellQuote(TALIQOR_NORMS_TOOL) + " check " +
                                          normtest::shellQuote(db.string()));
    EXPECT_EQ(run.exitCode, s.exitCode) << run.output;
    for (const char *f : s.fragments) EXPECT_NE(run.output.find(f), std::string::npos) << f << "\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(Table, CheckBuild, testing::ValuesIn(kBuildSpoils),
                         [](const testing::TestParamInfo<BuildSpoil> &i) { return std::string(i.param.name); });

// SHA-256 against Python's hashlib, at the lengths where the padding spills
// into a second block (55, 56 and 64 bytes) and beyond.
TEST(BuildRecord, Sha256OfKnownTexts) {
    // Padding adds at least 9 bytes, one marker byte and an 8-byte length: 55 + 9 = 64 just fills
    // one block, 56 needs a second, and 119 + 9 = 128 just fills two.
    const struct {
        std::string text;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tq::normtool::sha256Hex(c.text.data(), c.text.size()), c.digest) << c.text.size() << " bytes";
}

// One wording of an age group: the ages that choose it, worked out by hand
// from the overlapping ranges of the format's table (the last group whose
// range holds the age wins; 200 is the oldest age the library takes).
TEST(AgeGroupWording, TheAgesThatChooseTheGroup) {
    // A group's printed ages end where the next group begins: group 16 stops at 20 because group
    // 17 starts there. The oldest group has no successor, so its text ends at 200 without "under".
    const std::pair<int, const char *> cases[] = {
        {0, "age group 0 (ages 0 to under 1)"},      {1, "age group 1 (ages 1 to under 2)"},
        {13, "age group 13 (ages 13 to under 14)"},  {14, "age group 14 (ages 14 to under 15)"},
        {15, "age group 15 (ages 15 to under 17)"},  {16, "age group 16 (ages 17 to under 20)"},
        {17, "age group 17 (ages 20 to under 25)"},  {18, "age group 18 (ages 25 to under 30)"},
        {19, "age group 19 (ages 30 to under 35)"},  {20, "age group 20 (ages 35 to under 45)"},
        {21, "age group 21 (ages 45 to 200)"},
    };
    for (const auto &[group, text] : cases) EXPECT_EQ(tq::normtool::ageGroupText(group), text);
}

}  // namespace
