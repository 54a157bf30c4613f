// taliqor progress over records that taliqor train --session made from
// data/S001R02.edf with three protocols:
//  - the table against a recount from each record's own frames: reward share
//    per block from feedback.tsv's reward column, mean |Z| of the targets from
//    zscores.npy, the sessions in the order they were run;
//  - folders that are not records, damaged records and two people's records
//    refused with the file and the fix, nothing written;
//  - the picture has a point per session and block.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "normdb.h"
#include "command_line.h"

namespace fs = std::filesystem;

namespace {

using tq::testcli::readText;
using tq::testcli::Result;
using tq::testcli::run;

// Quoted for the shell, so that a build path with spaces stays one word.
std::string cli() { return std::string("'") + TQ_CLI_EXE + "'"; }

// An empty line gives an empty row, and an empty cell after the last tab is dropped, because
// getline finds nothing left to read there.
std::vector<std::vector<std::string>> tsvRows(const std::string &text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::stringstream s(line);
        for (std::string c; std::getline(s, c, '\t');) cells.push_back(c);
        rows.push_back(cells);
    }
    return rows;
}

// The three sessions, in the order they are run; folder names out of that order.
struct Planned {
    // Threshold and share are kept as text because they are pasted into the TOML unchanged.
    const char *folder, *threshold, *share;
};
// The running order is not the alphabetical one, so a table sorted by folder name would be caught;
// the thresholds differ so that the sessions' reward shares do too.
const Planned kRuns[] = {{"zeta", "2.5", "0.5"}, {"alpha", "1.2", "0.75"}, {"mid", "1.8", "0.25"}};

// Two repeats with a rest between them give training 1, rest and training 2, so the plan has four
// blocks and lasts 4 + 6 + 2 + 6 = 18 s.
std::string protocolText(const Planned &p) {
    return std::string("name = \"alpha ") + p.threshold + "\"\n[targets]\nrows = [\"zap/*/alpha\"]\n[reward]\n"
           "rule = \"share\"\nthreshold = " + p.threshold + "\nshare = " + p.share + "\nhold_ms = 200\n"
           "[[block]]\nname = \"baseline\"\nkind = \"baseline\"\nseconds = 4\n"
           "[[block]]\nname = \"training\"\nkind = \"training\"\nseconds = 6\nrepeat = 2\nrest_seconds = 2\n";
}

// One block's figures recounted from a record's frames.
struct Recount {
    std::string name, kind;
    // frames and rewarded count rows of feedback.tsv, while finite counts Z-scores: one frame can
    // add several, one for each target row. The mean |Z| is therefore sumAbsZ / finite, not
    // sumAbsZ / frames.
    long long frames = 0, rewarded = 0, finite = 0;
    double sumAbsZ = 0;
};

// feedback.tsv's frames grouped by block, and the targets' |Z| from
// zscores.npy: zap rows with norms, the alpha column (the protocol's zap/*/alpha).
std::vector<Recount> recount(const fs::path &record) {
    const nlohmann::json side = nlohmann::json::parse(readText(record / "zscores.json"));
    const std::string npy = readText(record / "zscores.npy");
    // The .npy header's length stands in bytes 8 and 9, low byte first, and the data starts at 10
    // + headerLen. The casts keep a byte of 128 or more from turning negative.
    const std::size_t headerLen = static_cast<unsigned char>(npy[8]) | static_cast<unsigned char>(npy[9]) << 8;
    const long long rows = side["shape"][1], columns = side["shape"][2], step = side["frame_sample"]["step"];
    int alpha = -1;
    for (std::size_t b = 0; b < side["bands"].size(); ++b)
        if (side["bands"][b]["name"] == "alpha") alpha = static_cast<int>(b);
    EXPECT_GE(alpha, 0);
    std::set<long long> without;
    for (const auto &r : side["norms"]["rows_without_norms"]) without.insert(r.get<long long>());
    // The targets are taken from the first measure, so its name is checked before its row range is
    // used.
    const nlohmann::json &zap = side["measures"][0];
    EXPECT_EQ(zap["name"], "zap");
    const auto z = [&](long long frame, long long row) {
        float v;
        // Values lie frame by frame, then row by row: with 8 rows and 10 columns, row 3 of frame 2
        // starts at value (2 * 8 + 3) * 10 = 190. memcpy is used because the bytes in the string
        // need not be aligned for a float.
        std::memcpy(&v, npy.data() + 10 + headerLen + 4 * ((frame * rows + row) * columns + alpha), 4);
        return double(v);
    };

    std::vector<Recount> blocks;
    const auto lines = tsvRows(readText(record / "feedback.tsv"));
    // The cells are read by number below, so the header is checked first: a moved column would
    // otherwise be recounted as something else.
    EXPECT_EQ(lines.at(0).at(2), "block");
    EXPECT_EQ(lines.at(0).at(10), "reward");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto &f = lines[i];
        // A block starts where the name changes. Neighbouring blocks of one name would merge here;
        // the plan's four names keep them apart.
        if (blocks.empty() || blocks.back().name != f[2]) blocks.push_back({f[2], f[3]});
        Recount &b = blocks.back();
        ++b.frames;
        b.rewarded += f[10] == "1";
        // The table gives sample numbers and the array is indexed by frame: with a step of 16,
        // sample 48 is frame 3.
        const long long frame = std::stoll(f[0]) / step;
        // The second number of the range is the row after the last, so it is not read.
        for (long long row = zap["rows"][0]; row < zap["rows"][1].get<long long>(); ++row) {
            if (without.count(row)) continue;
            const double v = z(frame, row);
            // Left out of the sum and of the count alike; a single NaN would otherwise turn the
            // whole mean into NaN.
            if (!std::isfinite(v)) continue;
            b.sumAbsZ += std::fabs(v);
            ++b.finite;
        }
    }
    return blocks;
}

// Now in UTC to the second, as a record's "started" begins: "2026-12-17T06:31:05".
std::string utcSecond() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm t{};
    gmtime_r(&now, &t);
    char text[32];
    // Fixed width with the largest unit first, so that comparing two of these texts as strings
    // compares the times.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    return text;
}

double cellValue(const std::string &cell) { return cell == "nan" ? NAN : std::stod(cell); }

void expectClose(const std::string &cell, double expected, const std::string &what) {
    const double v = cellValue(cell);
    // EXPECT_NEAR fails on a NaN even where one is expected, so an undefined mean is checked on
    // its own.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(v)) << what << ": " << cell;
        return;
    }
    // The tolerance is absolute up to 1 and relative above it: 1e-9 for an expected 0.5, 2e-8 for
    // an expected 20.
    EXPECT_NEAR(v, expected, 1e-9 * std::max(1.0, std::fabs(expected))) << what << ": " << cell;
}

class Progress : public testing::Test {
protected:
    // The three sessions are trained once for the whole suite. The tests share these records, so a
    // test that needs a changed one edits a copy from copyRecord.
    static void SetUpTestSuite() {
        edf = fs::path(TQ_REPO_DIR) / "data" / "S001R02.edf";
        // Without the recording dir stays empty, which TearDownTestSuite checks before it removes
        // anything, and SetUp skips the tests.
        if (!fs::exists(edf)) return;
        dir = tq::testdb::makeTempDir("cli-progress");
        // The commands name protocols, sessions and outputs by relative path, so they have to run
        // from this folder.
        fs::current_path(dir);
        before = utcSecond();
        for (const Planned &p : kRuns) {
            // The temporary stream is closed at the end of the statement, so the protocol is
            // complete on disk before the command starts.
            std::ofstream(dir / (std::string(p.folder) + ".toml")) << protocolText(p);
            const Result r = run(cli() + " train --protocol " + p.folder + ".toml '" + edf.string() +
                                 "' --age 18 --eyes closed --channels Fz,Cz,Pz,O2 --every 16 --subject P-7 "
                                 "--session " + p.folder);
            ASSERT_EQ(r.status, 0) << r.out;
        }
        after = utcSecond();
    }
    static void TearDownTestSuite() {
        if (!dir.empty()) tq::testdb::removeTree(dir.string());
    }
    void SetUp() override {
        if (!fs::exists(edf)) GTEST_SKIP() << "data/S001R02.edf is absent";
        fs::current_path(dir);
    }

    // A copy of a record with its summary changed by edit.
    static void copyRecord(const char *from, const std::string &to, void (*edit)(nlohmann::json &)) {
        // The whole folder is copied and just the summary rewritten, so what the command says
        // about the copy comes from that edit. edit is a plain function pointer: a lambda passed
        // for it must capture nothing.
        fs::copy(dir / from, dir / to, fs::copy_options::recursive);
        nlohmann::json j = nlohmann::json::parse(readText(dir / to / "summary.json"));
        edit(j);
        std::ofstream(dir / to / "summary.json") << j.dump(2);
    }

    static inline fs::path edf, dir;
    static inline std::string before, after;  // UTC seconds around the three runs
};

TEST_F(Progress, TableMatchesTheRecordsFramesInTheOrderTheSessionsRan) {
    // Named out of order on the line: the table orders them by their start.
    const Result r = run(cli() + " progress mid zeta alpha --table t.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto rows = tsvRows(readText(dir / "t.tsv"));
    ASSERT_FALSE(rows.empty());
    // Columns are looked up by name here, so this test holds even if the table's columns change
    // places.
    std::map<std::string, std::size_t> col;
    for (std::size_t c = 0; c < rows[0].size(); ++c) col[rows[0][c]] = c;
    for (const char *name : {"session", "folder", "subject", "block", "block_name", "kind", "frames", "reward_share",
                             "mean_abs_z", "session_reward_share", "session_mean_abs_z"})
        ASSERT_TRUE(col.count(name)) << "no column " << name;

    std::size_t row = 1;
    for (std::size_t s = 0; s < std::size(kRuns); ++s) {
        SCOPED_TRACE(kRuns[s].folder);
        const std::vector<Recount> blocks = recount(dir / kRuns[s].folder);
        ASSERT_EQ(blocks.size(), 4u) << "baseline, training 1, rest, training 2";
        long long trainingFrames = 0, rewarded = 0;
        // The session's mean |Z| is the mean of the training blocks' means, weighted by their
        // frames: 1.0 over 100 frames and 2.0 over 300 give 700 / 400 = 1.75. Baseline and rest do
        // not enter.
        double weighted = 0;
        for (const Recount &b : blocks)
            if (b.kind == "training") {
                trainingFrames += b.frames;
                rewarded += b.rewarded;
                weighted += b.sumAbsZ / double(b.finite) * double(b.frames);
            }
        // row is not reset between sessions; it runs through the whole table from the line after
        // the header.
        for (std::size_t b = 0; b < blocks.size(); ++b, ++row) {
            ASSERT_LT(row, rows.size());
            const auto &cells = rows[row];
            const std::string what = std::string(kRuns[s].folder) + " " + blocks[b].name;
            EXPECT_EQ(cells[col["session"]], std::to_string(s + 1)) << what;
            EXPECT_EQ(cells[col["folder"]], kRuns[s].folder) << what;
            EXPECT_EQ(cells[col["subject"]], "P-7") << what;
            EXPECT_EQ(cells[col["block"]], std::to_string(b + 1)) << what;
            EXPECT_EQ(cells[col["block_name"]], blocks[b].name) << what;
            EXPECT_EQ(cells[col["kind"]], blocks[b].kind) << what;
            EXPECT_EQ(cells[col["frames"]], std::to_string(blocks[b].frames)) << what;
            expectClose(cells[col["reward_share"]], double(blocks[b].rewarded) / double(blocks[b].frames),
                        what + " reward_share");
            expectClose(cells[col["mean_abs_z"]], blocks[b].sumAbsZ / double(blocks[b].finite), what + " mean_abs_z");
            expectClose(cells[col["session_reward_share"]], double(rewarded) / double(trainingFrames),
                        what + " session_reward_share");
            expectClose(cells[col["session_mean_abs_z"]], weighted / double(trainingFrames),
                        what + " session_mean_abs_z");
        }
    }
    EXPECT_EQ(row, rows.size()) << "a line per session and block, nothing more";
    // Each start is the moment its run began, in UTC, in the order they ran.
    std::string previous;
    // Each session takes four lines, one per block, so this steps from one session's first line to
    // the next.
    for (std::size_t i = 1; i < rows.size(); i += 4) {
        const std::string started = rows[i][col["started"]];
        EXPECT_EQ(started.back(), 'Z') << started;
        // The first 19 characters reach down to the second, which is as fine as before and after
        // are. The order of the runs is then checked on the full text.
        EXPECT_GE(started.substr(0, 19), before) << started;
        EXPECT_LE(started.substr(0, 19), after) << started;
        EXPECT_GT(started, previous);
        previous = started;
    }
    // The three protocols are told apart by the figures: their thresholds differ.
    std::set<std::string> shares;
    for (std::size_t i = 1; i < rows.size(); ++i) shares.insert(rows[i][col["session_reward_share"]]);
    EXPECT_EQ(shares.size(), 3u);
}

TEST_F(Progress, TableGoesToStandardOutputByDefault) {
    const Result file = run(cli() + " progress zeta alpha mid --table same.tsv");
    ASSERT_EQ(file.status, 0) << file.out;
    const Result out = run(cli() + " progress zeta alpha mid");
    ASSERT_EQ(out.status, 0) << out.out;
    // The text must match byte for byte, so the command may print nothing of its own around the
    // table.
    EXPECT_EQ(out.out, readText(dir / "same.tsv"));
}

TEST_F(Progress, PictureHasAPointPerSessionAndBlockInEachPanel) {
    const Result r = run(cli() + " progress alpha zeta mid --out p.svg --table p.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string svg = readText(dir / "p.svg");
    // rfind with position 0 looks at the very start alone, so the XML declaration must be the
    // file's first characters.
    ASSERT_EQ(svg.rfind("<?xml", 0), 0u);
    ASSERT_NE(svg.find("</svg>"), std::string::npos);
    // Each panel: a circle per (session, block) that has a value, with the table's value.
    const auto rows = tsvRows(readText(dir / "p.tsv"));
    for (const char *panel : {"reward", "mean-abs-z"}) {
        SCOPED_TRACE(panel);
        const std::size_t from = svg.find(std::string("<g class=\"panel ") + panel + "\">");
        ASSERT_NE(from, std::string::npos);
        // The panel is cut off at the first closing g tag, so this relies on a panel holding no
        // group within it.
        const std::string g = svg.substr(from, svg.find("</g>", from) - from);
        const std::size_t valueColumn = std::string(panel) == "reward" ? 10 : 11;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const std::string point = "<circle class=\"block\" data-session=\"" + rows[i][0] + "\" data-block=\"" +
                                      rows[i][5] + "\" data-value=\"" + rows[i][valueColumn] + "\"";
            EXPECT_NE(g.find(point), std::string::npos) << point;
        }
        std::size_t circles = 0;
        for (std::size_t at = g.find("<circle"); at != std::string::npos; at = g.find("<circle", at + 1)) ++circles;
        // Together with the search above this rules out extra points: the table has 3 sessions
        // with 4 blocks each, so 12 circles.
        EXPECT_EQ(circles, rows.size() - 1);
        std::size_t sessions = 0;
        for (std::size_t at = g.find("class=\"session\""); at != std::string::npos;
             at = g.find("class=\"session\"", at + 1))
            ++sessions;
        EXPECT_EQ(sessions, std::size(kRuns));
    }
}

TEST_F(Progress, WhatIsNotOnePersonsRecordsIsRefusedAndNothingWritten) {
    fs::create_directory(dir / "empty");
    fs::create_directory(dir / "notes");
    std::ofstream(dir / "notes" / "feedback.tsv") << "sample\n";
    copyRecord("alpha", "cut", [](nlohmann::json &) {});
    {
        // The text is read before the stream below opens, because opening empties the file. Half
        // of it is no longer valid JSON.
        const std::string whole = readText(dir / "cut" / "summary.json");
        std::ofstream(dir / "cut" / "summary.json") << whole.substr(0, whole.size() / 2);
    }
    copyRecord("alpha", "other", [](nlohmann::json &j) {
        // The copy also gets its own start, so that it is refused for the second person and not
        // for starting at the same moment as alpha.
        j["subject"] = "Q-1";
        j["started"] = "2030-01-01T00:00:00Z";
    });
    copyRecord("alpha", "undated", [](nlohmann::json &j) { j.erase("started"); });
    copyRecord("alpha", "foreign", [](nlohmann::json &j) { j["format"] = "something else"; });
    // Index 1 is the block the message calls block 2, since it counts from 1.
    copyRecord("alpha", "noframes", [](nlohmann::json &j) { j["blocks"][1].erase("frames"); });
    // Kept to show at the end that a table aimed at an input left that input unchanged.
    const std::string summary = readText(dir / "alpha" / "summary.json");
    const struct {
        const char *what, *args, *says;
    } cases[] = {
        {"missing folder", "alpha gone", "gone is not a folder: name the folders that taliqor train --session wrote"},
        {"empty folder", "alpha empty", "empty has no summary.json, so it is not a record of taliqor train --session"},
        {"folder without a summary", "notes zeta", "notes has no summary.json"},
        {"damaged summary", "cut alpha", "summary.json: not valid JSON: the record is damaged; make it again"},
        {"not a training summary", "foreign", "summary.json: not a training summary"},
        {"a block without frames", "noframes", "block 2 has no 'frames'"},
        {"no start time", "undated mid", "summary.json has no start time"},
        {"two people", "alpha other mid", "is a session of \"P-7\" and other one of \"Q-1\": progress draws one"},
        {"the same record twice", "alpha ./alpha", "started at the same moment"},
        {"a PNG picture", "alpha --out p.png", "this command draws SVG"},
        {"a table over an input", "alpha --table alpha/summary.json", "is the input"},
        {"a picture over a folder", "alpha --out mid", "name a .svg file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir / "out.svg");
        // Cases with options of their own keep them as they are. The others ask for both outputs,
        // so that the checks below can show neither was written.
        const std::string extra = std::strstr(c.args, "--") ? "" : " --out out.svg --table out.tsv";
        const Result r = run(cli() + " progress " + c.args + extra);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(dir / "out.svg"));
        EXPECT_FALSE(fs::exists(dir / "out.tsv"));
        EXPECT_FALSE(fs::exists(dir / "p.png"));
    }
    EXPECT_EQ(readText(dir / "alpha" / "summary.json"), summary);
    EXPECT_TRUE(fs::is_directory(dir / "mid"));
}

TEST_F(Progress, SubjectThatCannotGoIntoATableIsRefusedBeforeTheRun) {
    // The shell's printf turns \t and \n into a real tab and line break; the double quotes around
    // the substitution keep the result one argument.
    for (const char *subject : {"''", "\"$(printf 'a\\tb')\"", "\"$(printf 'a\\nb')\""}) {
        SCOPED_TRACE(subject);
        const Result r = run(cli() + " train --protocol zeta.toml '" + edf.string() +
                             "' --age 18 --eyes closed --channels Fz,Cz,Pz,O2 --subject " + subject +
                             " --session refused");
        // Status 2, where the refused records above give 1: here the command line itself is turned
        // down, before a session folder exists.
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("--subject needs a name or code without tabs, line breaks"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(dir / "refused"));
    }
}

TEST_F(Progress, RecordThatDoesNotSayWhoIsDrawnWithANote) {
    copyRecord("alpha", "anon", [](nlohmann::json &j) {
        j.erase("subject");
        // Later than the real runs, so this record must come last in the table; the fraction of a
        // second must be understood too.
        j["started"] = "2031-05-06T07:08:09.5Z";
    });
    // The note goes to standard error, so the two streams are caught apart to show that the table
    // stays free of it.
    const Result r = run(cli() + " progress anon zeta 2>err.txt >anon.tsv");
    ASSERT_EQ(r.status, 0) << readText(dir / "err.txt");
    EXPECT_NE(readText(dir / "err.txt").find("anon does not say whose session it is (train --subject)"),
              std::string::npos);
    const auto rows = tsvRows(readText(dir / "anon.tsv"));
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[1][2], "zeta");
    EXPECT_EQ(rows[8][2], "anon") << "started last";
    EXPECT_EQ(rows[8][3], "-");
}

}  // namespace
