// pack and dump never leave a spoilt or mixed database or a cut file behind:
// each bad input or failing target is refused, and what was there stays; a
// database is replaced as a whole, whenever the writer is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "csv.h"
#include "normdb.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;
using normtest::shellQuote;

std::string readFile(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

std::map<std::string, std::string> snapshot(const fs::path &dir) {
    std::map<std::string, std::string> files;
    for (const auto &e : fs::directory_iterator(dir))
        files[e.path().filename().string()] = e.is_regular_file() ? readFile(e.path()) : "(not a file)";
    return files;
}

// Ten bands of two rows of closed-eyes absolute power.
std::string smallCsv(const char *lineEnd, const char *mean = "2.5") {
    std::string text = std::string(tq::normtool::kCsvHeader) + lineEnd;
    for (const char *position : {"Fp1", "O2"})
        for (int k = 0; k < 10; ++k)
            text += std::string("closed,01,10,") + position + "," + std::to_string(k) + "," + mean + ",0.5" + lineEnd;
    return text;
}

using ShellRun = normtest::ToolRun;

// Runs a shell line in dir with $TOOL naming taliqor-norms.
ShellRun shell(const fs::path &dir, const std::string &line) {
    return normtest::runCommand("cd " + shellQuote(dir.string()) + " && TOOL=" + shellQuote(TALIQOR_NORMS_TOOL) +
                                " sh -c " + shellQuote(line));
}

struct WriteCase {
    const char *name;
    const char *prepare;  // shell line run first, in the working directory (DB holds a database)
    const char *command;
    const char *fragment;  // in what the command prints
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

// A fresh folder holding base.csv packed into DB, and small.csv beside it.
fs::path packedFolder(const char *stem) {
    const fs::path dir = tq::testdb::makeTempDir(stem);
    writeFile(dir / "base.csv", smallCsv("\n", "1.5"));
    writeFile(dir / "small.csv", smallCsv("\n", "2.5"));
    const ShellRun packed = shell(dir, "$TOOL pack base.csv DB >/dev/null");
    EXPECT_EQ(packed.exitCode, 0) << packed.output;
    return dir;
}

const WriteCase kCases[] = {
    {"EmptyCsv", ": > in.csv", "$TOOL pack in.csv DB", "in.csv: no rows of norms in 0 line(s)"},
    {"HeaderOnlyCsv", "echo eyes,measure,group,position,band,mean,sd > in.csv", "$TOOL pack in.csv DB",
     "no rows of norms in 1 line(s)"},
    {"CommentsOnlyCsv", "printf '# a\\n\\n# b\\n' > in.csv", "$TOOL pack in.csv DB", "no rows of norms in 3 line(s)"},
    {"EndlessInput", ":", "$TOOL pack /dev/zero DB", "/dev/zero is larger than 64 MB"},
    {"TargetIsADirectory", "rm DB/03155C && mkdir DB/03155C", "$TOOL pack small.csv DB",
     "DB/03155C is not a regular file"},
    // An immutable folder cannot be renamed, so the new one cannot take its place.
    {"TargetCannotBeReplaced", "chattr +i DB || echo SKIP", "$TOOL pack small.csv DB", "cannot replace DB: "},
    {"TargetIsADanglingLink", "ln -s nowhere gone", "$TOOL pack small.csv gone", "gone is a link to nothing"},
    {"TargetIsAFile", "echo text > plain", "$TOOL pack small.csv plain", "plain is not a folder"},
    {"DumpToFullDevice", ":", "$TOOL dump DB > /dev/full", "cannot write the standard output"},
    // A file size limit stands in for a full disk: the write fails part way.
    {"DumpCutShort", "echo earlier > out.csv", "ulimit -f 1; trap '' XFSZ; $TOOL dump DB out.csv",
     "cannot write out.csv"},
    {"DumpOverItsDatabase", ":", "$TOOL dump DB DB/01155C", "DB/01155C is a file of the database"},
    // The CSV read is one of the files written: by name, by a hard link, on standard input.
    {"PackOverItsCsv", "cp small.csv DB/01155C", "$TOOL pack DB/01155C DB",
     "DB/01155C is the CSV being read (DB/01155C)"},
    {"PackOverAHardLinkOfItsCsv", "rm DB/02155C && ln small.csv DB/02155C", "$TOOL pack small.csv DB",
     "DB/02155C is the CSV being read (small.csv)"},
    {"PackOverItsStandardInput", "cp small.csv DB/13255C", "$TOOL pack - DB < DB/13255C",
     "DB/13255C is the CSV being read (standard input)"},
    // A FIFO would block the reader, a device never end: refused by kind, at once.
    {"DumpFromAFifo", "rm DB/01155C && mkfifo DB/01155C", "timeout 60 $TOOL dump DB out.csv",
     "DB/01155C is not a regular file (a FIFO)"},
    {"DumpFromALinkToDevZero", "rm DB/12255C && ln -s /dev/zero DB/12255C", "timeout 60 $TOOL dump DB",
     "DB/12255C is not a regular file (a device)"},
    {"CheckOfAFifo", "rm DB/01155C && mkfifo DB/01155C", "timeout 60 $TOOL check DB",
     "01155C: not a regular file (a FIFO)"},
    {"CheckOfALinkToDevZero", "rm DB/12255C && ln -s /dev/zero DB/12255C", "timeout 60 $TOOL check DB",
     "12255C: not a regular file (a device)"},
};

class NormWrites : public testing::TestWithParam<WriteCase> {
protected:
    void SetUp() override { dir = packedFolder("norm-writes"); }
    void TearDown() override {
        shell(dir, "chattr -i DB DB/* 2>/dev/null");
        tq::testdb::removeTree(dir.string());
    }
    fs::path dir;
};

TEST_P(NormWrites, FailsAndLeavesWhatWasThere) {
    const WriteCase &c = GetParam();
    const ShellRun prepared = shell(dir, c.prepare);
    if (prepared.output.find("SKIP") != std::string::npos) GTEST_SKIP() << "this filesystem has no immutable flag";
    const auto before = snapshot(dir / "DB");
    const std::string earlier = fs::exists(dir / "out.csv") ? readFile(dir / "out.csv") : "";

    const ShellRun r = shell(dir, c.command);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find(c.fragment), std::string::npos) << r.output;
    EXPECT_EQ(snapshot(dir / "DB"), before);  // no file changed, none added or left behind
    if (!earlier.empty()) {
        EXPECT_EQ(readFile(dir / "out.csv"), earlier);
    }
    for (const auto &e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();  // no temporary left
}

INSTANTIATE_TEST_SUITE_P(Table, NormWrites, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Links planted at the names the tools write through, each pointing at a file
// outside the database: the tools write and date only files of their own.
struct PlantCase {
    const char *name;
    const char *plant;  // shell line run in the working directory; victim is the file to spare
    const char *command;
    const char *written;  // a file the command writes, a regular file afterwards
};

void PrintTo(const PlantCase &c, std::ostream *os) { *os << c.name; }

const PlantCase kPlants[] = {
    {"PackTemporary", "ln -s ../victim DB/.01155C.tmp", "$TOOL pack small.csv DB", "DB/01155C"},
    {"PackKeptPrevious", "ln -s ../victim DB/.03155C.previous", "$TOOL pack small.csv DB", "DB/03155C"},
    {"SynthTemporary", "ln -s ../victim DB/.13255C.tmp", "$TOOL synth DB --seed 3", "DB/13255C"},
    {"SynthMarker", "ln -s ../victim DB/SYNTHETIC.txt", "$TOOL synth DB", "DB/SYNTHETIC.txt"},
    {"DumpPartial", "ln -s victim .out.csv.partial", "$TOOL dump DB out.csv", "out.csv"},
};

class PlantedLinks : public testing::TestWithParam<PlantCase> {
protected:
    void SetUp() override {
        dir = packedFolder("norm-plants");
        writeFile(dir / "victim", "not a database file\n");
        tq::testdb::setFileDate((dir / "victim").string(), 2021, 3, 4);
    }
    void TearDown() override { tq::testdb::removeTree(dir.string()); }
    fs::path dir;
};

TEST_P(PlantedLinks, LeaveTheirTargetsAlone) {
    const PlantCase &c = GetParam();
    ASSERT_EQ(shell(dir, c.plant).exitCode, 0);
    const auto dated = fs::last_write_time(dir / "victim");
    const ShellRun r = shell(dir, c.command);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(readFile(dir / "victim"), "not a database file\n");
    EXPECT_EQ(fs::last_write_time(dir / "victim"), dated);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.written))) << c.written;
    const auto check = shell(dir, "$TOOL check DB");
    EXPECT_EQ(check.exitCode, 0) << check.output;
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedLinks, testing::ValuesIn(kPlants),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs a shell line in dir and returns what it prints, for comparing databases by their dump.
std::string output(const fs::path &dir, const std::string &line) {
    const ShellRun r = shell(dir, line);
    EXPECT_EQ(r.exitCode, 0) << line << "\n" << r.output;
    return r.output;
}

// Names of the hidden entries of dir (a temporary or a half-made folder left behind).
std::vector<std::string> hiddenEntries(const fs::path &dir) {
    std::vector<std::string> hidden;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().front() == '.') hidden.push_back(e.path().filename().string());
    return hidden;
}

// A writer killed outright (SIGKILL, as a power cut stops it) at each step of
// replacing the folder leaves one whole database under DB, the earlier or
// the new, never a mix; only where the system has no atomic exchange is
// there a moment without DB, and then the earlier database lies whole
// beside it.  A SIGTERM waits until the folder is replaced, and pack says
// so.  The steps are reached through the writer's test hook.
struct KillCase {
    const char *name;
    const char *faults;   // TALIQOR_NORMS_TEST_FAULT
    const char *after;    // "earlier", "new" or "absent"
    const char *message;  // in what pack prints, or nullptr
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

const KillCase kKills[] = {
    {"BeforeTheSwap", "kill-before-swap", "earlier", nullptr},
    {"AfterTheSwap", "kill-after-swap", "new", nullptr},
    {"WithoutExchange", "no-exchange", "new", "wrote the twelve database files into DB"},
    {"WithoutExchangeSetAside", "no-exchange,kill-set-aside", "absent", nullptr},
    {"TermBeforeTheSwap", "term-before-swap", "new", "pack: interrupted; the new database (build "},
    {"TermAfterTheSwap", "term-after-swap", "new", ") is whole in DB\n"},
};

class KilledWriter : public testing::TestWithParam<KillCase> {
protected:
    void SetUp() override { dir = packedFolder("norm-kill"); }
    void TearDown() override { tq::testdb::removeTree(dir.string()); }
    fs::path dir;
};

TEST_P(KilledWriter, LeavesOneWholeDatabase) {
    const KillCase &c = GetParam();
    writeFile(dir / "DB" / "notes.txt", "kept beside the database\n");
    const std::string earlier = output(dir, "$TOOL dump DB");
    output(dir, "$TOOL pack small.csv NEW >/dev/null");
    const std::string wanted = output(dir, "$TOOL dump NEW");
    ASSERT_NE(earlier, wanted);
    const ShellRun packed =
        shell(dir, std::string("TALIQOR_NORMS_TEST_FAULT=") + c.faults + " $TOOL pack small.csv DB");
    if (c.message) {
        EXPECT_NE(packed.output.find(c.message), std::string::npos) << packed.output;
    }

    const std::string state = c.after;
    if (state == "absent") {
        ASSERT_FALSE(fs::exists(fs::symlink_status(dir / "DB")));
        const auto hidden = hiddenEntries(dir);
        const auto aside = std::find_if(hidden.begin(), hidden.end(), [](const std::string &n) {
            return n.rfind(".DB.old-", 0) == 0;
        });
        ASSERT_NE(aside, hidden.end());
        EXPECT_EQ(output(dir, "$TOOL dump " + *aside), earlier);  // whole, for the user to rename back
        return;
    }
    EXPECT_EQ(output(dir, "$TOOL check DB").find("problem"), std::string::npos);
    EXPECT_EQ(output(dir, "$TOOL dump DB"), state == "new" ? wanted : earlier);
    EXPECT_EQ(readFile(dir / "DB" / "notes.txt"), "kept beside the database\n");
    if (std::string(c.faults).find("kill-") == std::string::npos) {
        EXPECT_TRUE(hiddenEntries(dir).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, KilledWriter, testing::ValuesIn(kKills),
                         [](const auto &info) { return std::string(info.param.name); });

// SIGTERM at any moment of pack: the folder holds the earlier or the new
// database whole (check, which reads the BUILD record, finds no mix), and no
// half-made folder or temporary is left beside it or in it.  Each run is stopped after a different
// delay; whatever each delay hits, the outcome must hold.
TEST(NormWritesStopped, SigtermNeverLeavesAMixedDatabase) {
    const fs::path dir = packedFolder("norm-sigterm");
    const std::string base = output(dir, "$TOOL dump DB");
    output(dir, "$TOOL pack small.csv NEW >/dev/null");
    const std::string small = output(dir, "$TOOL dump NEW");
    tq::testdb::removeTree((dir / "NEW").string());
    for (int i = 0; i < 30; ++i) {
        const std::string delay = std::to_string(0.002 * i);
        const char *csv = i % 2 == 0 ? "small.csv" : "base.csv";
        shell(dir, "timeout -s TERM " + delay + " $TOOL pack " + csv + " DB");
        const ShellRun check = shell(dir, "$TOOL check DB");
        ASSERT_EQ(check.exitCode, 0) << "delay " << delay << "\n" << check.output;
        const std::string now = output(dir, "$TOOL dump DB");
        ASSERT_TRUE(now == base || now == small) << "delay " << delay;
        for (const fs::path &where : {dir, dir / "DB"})
            ASSERT_TRUE(hiddenEntries(where).empty()) << "delay " << delay << ": " << hiddenEntries(where).front();
    }
    tq::testdb::removeTree(dir.string());
}

// Everything else a database folder holds stays with it: files (the same
// files, hard-linked, not copies), folders, links (as links, never followed)
// and FIFOs; pack leaves out a SYNTHETIC.txt marker that no longer holds, and
// synth writes its own with the database.  A folder reached through a link is
// replaced where it lies, and the link kept.
TEST(NormWritesKeep, WhatElseTheFolderHolds) {
    const fs::path dir = packedFolder("norm-keep");
    const fs::path db = dir / "DB";
    ASSERT_EQ(shell(dir, "echo notes > DB/notes.txt && echo '{}' > DB/provenance.json && mkdir DB/sub && "
                         "echo y > DB/sub/y && ln -s /dev/zero DB/zero && mkfifo DB/fifo && touch DB/SYNTHETIC.txt && "
                         "ln -s DB cur")
                  .exitCode,
              0);
    const auto notes = fs::hard_link_count(db / "notes.txt");
    const ShellRun packed = shell(dir, "$TOOL pack small.csv cur");
    ASSERT_EQ(packed.exitCode, 0) << packed.output;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "cur")));
    EXPECT_EQ(fs::read_symlink(dir / "cur"), "DB");
    EXPECT_EQ(readFile(db / "notes.txt"), "notes\n");
    EXPECT_EQ(fs::hard_link_count(db / "notes.txt"), notes);  // the earlier folder's link went with it
    EXPECT_EQ(readFile(db / "provenance.json"), "{}\n");
    EXPECT_EQ(readFile(db / "sub" / "y"), "y\n");
    EXPECT_EQ(fs::read_symlink(db / "zero"), "/dev/zero");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(db / "fifo")));
    EXPECT_FALSE(fs::exists(db / "SYNTHETIC.txt"));
    EXPECT_TRUE(hiddenEntries(dir).empty());
    EXPECT_NE(readFile(db / "BUILD").find("by taliqor-norms pack\n"), std::string::npos);

    ASSERT_EQ(shell(dir, "$TOOL synth cur --seed 4").exitCode, 0);
    const std::string build = readFile(db / "BUILD");
    EXPECT_NE(build.find("by taliqor-norms synth --seed 4\n"), std::string::npos) << build;
    EXPECT_NE(build.find("\nfile SYNTHETIC.txt "), std::string::npos) << build;
    EXPECT_EQ(readFile(db / "notes.txt"), "notes\n");
    tq::testdb::removeTree(dir.string());
}

// Lines ended by a lone CR (as older spreadsheets save) read as lines.
TEST(NormCsvLineEnds, CrCrLfAndLfReadAlike) {
    tq::normtool::NormDatabase lf;
    ASSERT_TRUE(tq::normtool::parseNormCsv(smallCsv("\n"), lf).empty());
    for (const char *end : {"\r", "\r\n"}) {
        tq::normtool::NormDatabase other;
        const auto errors = tq::normtool::parseNormCsv(smallCsv(end), other);
        ASSERT_TRUE(errors.empty()) << errors[0].message;
        EXPECT_TRUE(other == lf);
    }
    EXPECT_FALSE(lf == tq::normtool::NormDatabase());
}

}  // namespace
