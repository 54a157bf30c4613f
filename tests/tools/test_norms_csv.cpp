// The CSV form of the database: what the parser refuses and why, and pack
// followed by dump giving the same text back.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "csv.h"
#include "normdb.h"
#include "norms/normFormat.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;
using namespace tq::normtool;
using tq::norms::kMeasureFileTable;
using tq::norms::kPositionLabels;
using tq::norms::kPositions;
using normtest::runTool;

const std::string kHeader = "eyes,measure,group,position,band,mean,sd\n";

// Gives one row its ten band lines, since a row with fewer is refused. The prefix holds the first
// four fields, and nine significant digits are enough to bring any finite float back exactly.
std::string fullRow(const std::string &prefix, float mean, float sd) {
    std::string text;
    for (int k = 0; k < 10; ++k) {
        char line[128];
        std::snprintf(line, sizeof line, "%s,%d,%.9g,%.9g\n", prefix.c_str(), k, mean, sd);
        text += line;
    }
    return text;
}

// Binary mode keeps the bytes as they are, which the comparisons rely on. A file that cannot be
// opened reads as an empty string.
std::string readFile(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path &p, const std::string &text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

struct BadLine {
    const char *line;
    const char *fragment;
};

class CsvBadLine : public testing::TestWithParam<BadLine> {};

// The bad line comes third, after the header and a good line.
TEST_P(CsvBadLine, IsRejectedWithItsLineNumber) {
    // The good line fills only band 0, so its row lacks nine bands, yet one error is expected:
    // rows are not reported as incomplete when a line was refused.
    const std::string text = kHeader + "closed,01,0,Fp1,0,1.5,0.2\n" + GetParam().line + "\n";
    NormDatabase db;
    const auto errors = parseNormCsv(text, db);
    ASSERT_EQ(errors.size(), 1u) << GetParam().line;
    EXPECT_EQ(errors[0].line, 3);
    EXPECT_NE(errors[0].message.find(GetParam().fragment), std::string::npos) << errors[0].message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CsvBadLine,
    testing::Values(BadLine{"shut,01,0,Fp1,1,1.5,0.2", "neither closed nor open"},
                    BadLine{"closed,04,0,Fp1,1,1.5,0.2", "not one of 01 02 03 11 12 13"},
                    BadLine{"closed,01,22,Fp1,1,1.5,0.2", "from 0 to 21"},
                    BadLine{"closed,01,-1,Fp1,1,1.5,0.2", "from 0 to 21"},
                    BadLine{"closed,01,3.5,Fp1,1,1.5,0.2", "from 0 to 21"},
                    BadLine{"closed,01,0,Fp3,1,1.5,0.2", "unknown position \"Fp3\""},
                    BadLine{"closed,01,0,Fp1-Fp2,1,1.5,0.2", "takes one position"},
                    BadLine{"closed,11,0,Fp1,1,1.5,0.2", "takes a pair"},
                    BadLine{"closed,11,0,Fp2-Fp1,1,1.5,0.2", "reversed: write Fp1-Fp2"},
                    BadLine{"closed,13,0,O2-O1,1,1.5,0.2", "reversed: write O1-O2"},
                    BadLine{"closed,12,0,Cz-Cz,1,1.5,0.2", "one position twice"},
                    BadLine{"closed,12,0,Cz-Xx,1,1.5,0.2", "unknown position \"Xx\""},
                    BadLine{"closed,01,0,Fp1,10,1.5,0.2", "from 0 to 9"},
                    BadLine{"closed,01,0,Fp1,,1.5,0.2", "from 0 to 9"},
                    BadLine{"closed,01,0,Fp1,1,abc,0.2", "mean \"abc\" is not a number"},
                    BadLine{"closed,01,0,Fp1,1,1.5x,0.2", "is not a number"},
                    BadLine{"closed,01,0,Fp1,1,,0.2", "is empty"},
                    BadLine{"closed,01,0,Fp1,1,nan,0.2", "not finite"},
                    BadLine{"closed,01,0,Fp1,1,1.5,inf", "not finite"},
                    BadLine{"closed,01,0,Fp1,1,1e39,0.2", "outside the range"},
                    BadLine{"closed,01,0,Fp1,1,1.5,0", "not above 0"},
                    BadLine{"closed,01,0,Fp1,1,1.5,-0.2", "not above 0"},
                    BadLine{"closed,01,0,Fp1,1,1.5", "expected 7 fields"},
                    BadLine{"closed,01,0,Fp1,1,1.5,0.2,9", "found 8"},
                    BadLine{"closed,01,0,Fp1,0,1.5,0.2", "repeats line 2"}));

TEST(Csv, ARowMustGiveAllTenBands) {
    std::string text = kHeader + fullRow("open,12,4,C3-P4", 60, 15);
    text += "open,02,9,Pz,0,1,0.1\nopen,02,9,Pz,3,1,0.1\n";
    NormDatabase db;
    const auto errors = parseNormCsv(text, db);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].line, 12);
    EXPECT_NE(errors[0].message.find("open 02 group 9 Pz lacks band(s) 1 2 4 5 6 7 8 9"), std::string::npos)
        << errors[0].message;
}

TEST(Csv, ErrorsAreListedUpToTheLimit) {
    std::string text = kHeader;
    for (int i = 0; i < 50; ++i) text += "closed,01,0,Fp1,1,x,0.2\n";
    NormDatabase db;
    const auto errors = parseNormCsv(text, db, 20);
    ASSERT_EQ(errors.size(), 20u);
    EXPECT_EQ(errors[0].line, 2);
    EXPECT_EQ(errors[19].line, 21);
}

// Forms a spreadsheet or a person may produce: no header, comments, blank and
// CRLF lines, spaces, codes without the leading zero, new temporal names,
// lower-case labels, a leading plus sign.
TEST(Csv, AcceptsTheLooserForms) {
    std::string text = "# made by hand\r\n\r\n";
    // These lines are for eyes open, file 02, group 7. The padding, the mixed case and the CRLF
    // all have to be stripped or ignored before the fields are read.
    for (int k = 0; k < 10; ++k) text += " Open , 2 , 7 , p8 , " + std::to_string(k) + " , +0.5 , 0.25 \r\n";
    for (int k = 0; k < 10; ++k) text += "CLOSED,11,21,T7-T8," + std::to_string(k) + ",-3,40\n";
    NormDatabase db;
    const auto errors = parseNormCsv(text, db);
    // The streamed text is evaluated only when the assertion fails, so errors[0] is not touched
    // while the list is empty.
    ASSERT_TRUE(errors.empty()) << errors[0].line << ": " << errors[0].message;
    // P8 is T6 (position 16); T7-T8 is T3-T4, positions 7 and 11.
    int t3t4 = -1, row = 0;
    // Counts the pairs in storage order. Positions 0 to 6 lead 18 + 17 + 16 + 15 + 14 + 13 + 12 =
    // 105 pairs, and 7-11 is the fourth pair led by 7, so the row is 108.
    for (int a = 0; a < kPositions; ++a)
        for (int b = a + 1; b < kPositions; ++b, ++row)
            if (a == 7 && b == 11) t3t4 = row;
    for (int k = 0; k < 10; ++k) {
        // Column 8 is reserved, so bands 0 to 7 keep their number and bands 8 and 9 are found in
        // columns 9 and 10.
        const int col = k < 8 ? k : k + 1;
        EXPECT_EQ(db.at(1, 1, 7, false, 16, col), 0.5f);
        EXPECT_EQ(db.at(1, 1, 7, true, 16, col), 0.25f);
        EXPECT_EQ(db.at(0, 3, 21, false, t3t4, col), -3.0f);
        EXPECT_EQ(db.at(0, 3, 21, true, t3t4, col), 40.0f);
    }
}

class PackDump : public testing::Test {
protected:
    void SetUp() override { dir_ = tq::testdb::makeTempDir("normcsv"); }
    void TearDown() override { tq::testdb::removeTree(dir_); }
    fs::path dir_;
};

// Random float bit patterns over the whole finite range (signed zeros,
// subnormals, the largest floats) must come back exactly.
TEST_F(PackDump, GivesTheSameTextBack) {
    // The fixed seed gives the same text on every run, so a failure can be repeated. The upper
    // half of the state is used because the low bits of such a generator repeat after short
    // periods.
    std::uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 32);
    };
    // Draws again until the bits form a finite number. For an SD the sign bit is cleared and 0 is
    // refused too, since pack accepts only SDs above 0.
    auto randomFloat = [&](bool positive) {
        for (;;) {
            std::uint32_t bits = next();
            if (positive) bits &= 0x7fffffffu;
            const float v = std::bit_cast<float>(bits);
            if (std::isfinite(v) && (!positive || v > 0.0f)) return v;
        }
    };
    // These become the first five means, because random bits would hardly hit them: negative zero,
    // the smallest subnormal, the largest float, the smallest normal magnitude and a fraction that
    // binary cannot hold exactly.
    const float special[] = {-0.0f, 1.4e-45f, 3.4028235e38f, -1.17549435e-38f, 0.1f};

    std::string text = kHeader;
    char line[160];
    int n = 0;
    for (int eyes = 0; eyes < 2; ++eyes)
        for (int m = 0; m < 6; ++m)
            for (int g : {0, 13, 21}) {
                // File 12 (m 4) gets only group 13, and the other files get only groups 0 and 21.
                // The loops must follow dump's own order, since the texts are compared as a whole.
                if ((g == 13) != (m == 4)) continue;  // some groups, not all: rows left out stay out
                const bool pairs = kMeasureFileTable[m].rows == 171;
                std::vector<std::string> labels;
                for (int a = 0; a < kPositions; ++a) {
                    if (!pairs) labels.emplace_back(kPositionLabels[a]);
                    else
                        for (int b = a + 1; b < kPositions; ++b)
                            labels.push_back(std::string(kPositionLabels[a]) + "-" + kPositionLabels[b]);
                }
                // Steps through rows 0, 1, 3, 4, 6, 7 and so on, leaving out every third one, so
                // dump must also omit missing rows within a group.
                for (std::size_t r = 0; r < labels.size(); r += (r % 3 == 0 ? 1 : 2))
                    for (int k = 0; k < 10; ++k, ++n) {
                        // Drawing the mean in its own statement fixes which draw comes first; as
                        // two arguments of one call, their order would be unspecified.
                        const float mean = n < 5 ? special[n] : randomFloat(false);
                        std::snprintf(line, sizeof line, "%s,%s,%d,%s,%d,%.9g,%.9g\n", eyes ? "open" : "closed",
                                      kMeasureFileTable[m].code, g, labels[r].c_str(), k, mean, randomFloat(true));
                        text += line;
                    }
            }
    writeFile(dir_ / "in.csv", text);
    const auto packed = runTool({"pack", (dir_ / "in.csv").string(), (dir_ / "db").string()});
    ASSERT_EQ(packed.exitCode, 0) << packed.output;
    const auto dumped = runTool({"dump", (dir_ / "db").string(), (dir_ / "out.csv").string()});
    ASSERT_EQ(dumped.exitCode, 0) << dumped.output;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts.
    EXPECT_TRUE(readFile(dir_ / "out.csv") == text) << "dump differs from the packed CSV";
}

TEST_F(PackDump, ABadLineWritesNothing) {
    const std::string good = kHeader + fullRow("closed,01,0,Fp1", 1.5f, 0.2f);
    writeFile(dir_ / "good.csv", good);
    ASSERT_EQ(runTool({"pack", (dir_ / "good.csv").string(), (dir_ / "db").string()}).exitCode, 0);
    std::map<std::string, std::string> before;
    for (const auto &e : fs::directory_iterator(dir_ / "db")) before[e.path().filename().string()] = readFile(e.path());

    writeFile(dir_ / "bad.csv", kHeader + fullRow("closed,01,0,Fp1", 9.0f, 0.5f) + "closed,01,0,Fp2,0,1,zero\n");
    const auto run = runTool({"pack", (dir_ / "bad.csv").string(), (dir_ / "db").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("bad.csv:12: sd \"zero\" is not a number"), std::string::npos) << run.output;

    std::map<std::string, std::string> after;
    for (const auto &e : fs::directory_iterator(dir_ / "db")) after[e.path().filename().string()] = readFile(e.path());
    EXPECT_EQ(after, before);  // same files (no temporaries left), same bytes
    // Makes sure the folder is absent beforehand, so that its absence after the refused pack means
    // something.
    EXPECT_FALSE(fs::exists(dir_ / "fresh"));
    EXPECT_EQ(runTool({"pack", (dir_ / "bad.csv").string(), (dir_ / "fresh").string()}).exitCode, 1);
    EXPECT_FALSE(fs::exists(dir_ / "fresh"));
}

struct Invocation {
    std::vector<std::string> args;
    int exitCode;
    const char *fragment;
};
// Named by what it looks for (gtest would otherwise print the raw bytes, padding included).
void PrintTo(const Invocation &i, std::ostream *os) { *os << i.fragment; }

class CommandLine : public testing::TestWithParam<Invocation> {};

TEST_P(CommandLine, ExitsWithAMessage) {
    const auto run = runTool(GetParam().args);
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.output;
    EXPECT_NE(run.output.find(GetParam().fragment), std::string::npos) << run.output;
}

// A wrong command line exits with 2, a command that fails on its files with 1, and a request for
// help with 0.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    testing::Values(Invocation{{"--help"}, 0, "usage: taliqor-norms"},
                    Invocation{{"pack", "-h"}, 0, "CSV lines:"},
                    Invocation{{}, 2, "no command given"},
                    Invocation{{"unpack", "x"}, 2, "unknown command unpack"},
                    Invocation{{"pack", "only-one"}, 2, "pack takes CSV and DIR"},
                    Invocation{{"check"}, 2, "check takes DIR"},
                    Invocation{{"synth", "d", "--seed", "12ab"}, 2, "is not a whole number"},
                    Invocation{{"synth", "d", "--seed"}, 2, "--seed needs a number"},
                    Invocation{{"pack", "/nonexistent/in.csv", "d"}, 1, "cannot open /nonexistent/in.csv"},
                    Invocation{{"dump", "/nonexistent/db"}, 1, "cannot open /nonexistent/db/01155C"},
                    Invocation{{"stamp", "/nonexistent/db"}, 1, "missing /nonexistent/db/01155C"},
                    Invocation{{"check", "/nonexistent/db"}, 1, "is not a directory"}));

}  // namespace
