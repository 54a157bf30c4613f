// What the command writes and reads: no input or earlier output replaced or
// spoilt, nothing left behind by a signal, no hang on a FIFO or a blocked
// reader, and a failed write of standard output reported.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "edfwrite.h"
#include "normdb.h"
#include "command_line.h"

namespace fs = std::filesystem;

namespace {

using tq::testcli::readText;
using tq::testcli::Result;

// Runs a bash script in dir with $TQ naming the command beside its library;
// standard output and error together in out.
Result bash(const fs::path &dir, const std::string &tq, const std::string &script) {
    const fs::path file = dir / "script.sh", out = dir / "script.out";
    std::ofstream(file) << "TQ='" << tq << "'\n" << script << "\n";
    const std::string line = "cd '" + dir.string() + "' && /bin/bash script.sh >'" + out.string() + "' 2>&1";
    const int rc = std::system(line.c_str());
    Result r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readText(out), {}};
    fs::remove(file);
    fs::remove(out);
    return r;
}

// O1 and O2 at the given rate with an EDF+ annotation channel; filled: its
// prefilter field filled in, as some public recordings have it.
void writeRecording(const fs::path &path, int rate, int seconds, bool filled) {
    std::vector<tq::clitest::Channel> chans(2);
    chans[0].label = "O1";
    chans[1].label = "O2";
    for (int i = 0; i < rate * seconds; ++i) {
        const double t = double(i) / rate;
        chans[0].microvolts.push_back(static_cast<int>(std::lround(40 * std::sin(2 * std::numbers::pi * 10 * t))));
        chans[1].microvolts.push_back(static_cast<int>(std::lround(20 * std::sin(2 * std::numbers::pi * 11 * t))));
    }
    tq::clitest::writeEdf(path.string(), chans, false, rate);
    if (!filled) return;
    std::string whole = readText(path);
    const std::size_t ns = std::stoul(whole.substr(252, 4));
    whole.replace(256 + 136 * ns + 80 * (ns - 1), 19, "HP:0Hz LP:0Hz N:0Hz");
    std::ofstream(path, std::ios::binary) << whole;
}

class Writers : public testing::Test {
protected:
    static void SetUpTestSuite() {
        root = tq::testdb::makeTempDir("cli-writers");
        const fs::path lib = root / "lib";
        fs::create_directories(lib);
        fs::copy_file(TQ_LIB_FILE, lib / TQ_LIB_SONAME);
        fs::copy_file(TQ_CLI_EXE, lib / "taliqor");
        tq::testdb::writeDatabase(lib.string(), tq::testdb::identityNorms);
        tq = (lib / "taliqor").string();
        writeRecording(root / "rec.edf", 200, 4, false);
    }
    static void TearDownTestSuite() { tq::testdb::removeTree(root.string()); }

    void SetUp() override {
        dir = root / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy_file(root / "rec.edf", dir / "r.edf");
    }

    // Long enough that a signal finds it running: 20 MB at 1000 Hz.
    static fs::path longRecording() {
        const fs::path p = root / "long.edf";
        if (!fs::exists(p)) writeRecording(p, 1000, 5000, true);
        return p;
    }

    static inline fs::path root;
    static inline std::string tq;
    fs::path dir;
};

struct OutputCase {
    const char *name;
    const char *script;    // $TQ is the command; r.edf a recording in the working directory
    int status;
    const char *fragment;  // in what the run printed
    const char *kept;      // a file left as it was: x.* holds "earlier", others the recording (empty: none)
};

const OutputCase kOutputCases[] = {
    {"OutIsTheRecording", "mv r.edf r.npy; $TQ score r.npy --age 30 --eyes closed --channels O1,O2 --out ./r.npy", 1,
     "./r.npy is the input r.npy", "r.npy"},
    {"OutIsALinkToTheRecording", "ln r.edf h.npy; $TQ score r.edf --age 30 --eyes closed --channels O1,O2 --out h.npy", 1,
     "h.npy is the input r.edf", "r.edf"},
    {"SidecarIsTheRecording", "mv r.edf a.json; $TQ score a.json --age 30 --eyes closed --channels O1,O2 --out a.npy", 1,
     "a.json is the input a.json", "a.json"},
    {"OutIsADevice", "ln -s /dev/null d.npy; $TQ score r.edf --age 30 --eyes closed --channels O1,O2 --out d.npy", 1,
     "d.npy exists and is a device", ""},
    {"OutIsADirectory", "mkdir x.npy; echo earlier > x.json; $TQ score r.edf --age 30 --eyes closed --channels O1,O2 --out x.npy", 1,
     "x.npy exists and is a directory", "x.json"},
    {"SidecarIsADirectory", "echo earlier > x.npy; mkdir x.json; $TQ score r.edf --age 30 --eyes closed --channels O1,O2 --out x.npy",
     1, "x.json exists and is a directory", "x.npy"},
    {"LongestFileName",
     "n=$(printf %0246d 0).npy; $TQ score r.edf --age 30 --eyes closed --channels O1,O2 --every 50 --out $n >/dev/null && test -s $n "
     "&& echo written",
     0, "written", ""},
    {"RecordingIsAFifo", "mkfifo f.edf; timeout 10 $TQ score f.edf --age 30 --eyes closed --channels O1,O2", 1,
     "f.edf is not a regular file (a FIFO)", ""},
    {"StandardOutputFull", "$TQ score r.edf --age 30 --eyes closed --channels O1,O2 --every 50 --out z.npy > /dev/full", 1,
     "cannot write the standard output: No space left on device", ""},
};

TEST_F(Writers, OutputsNeverReplaceWhatTheyShouldNot) {
    for (const OutputCase &c : kOutputCases) {
        SetUp();
        const std::string kept = std::string(c.kept).starts_with("x.") ? "earlier\n" : readText(root / "rec.edf");
        const Result r = bash(dir, tq, c.script);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find(c.fragment), std::string::npos) << c.name << "\n" << r.out;
        if (c.kept[0]) {
            EXPECT_EQ(readText(dir / c.kept), kept) << c.name;
        }
        for (const auto &e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << c.name << ": " << e.path();
    }
}

// The sidecar is JSON whatever the recording is called: control characters
// are escaped, bytes that are not UTF-8 become U+FFFD.
TEST_F(Writers, SidecarIsJsonWhateverTheRecordingIsCalled) {
    const struct {
        const char *printf;  // the file name, as printf's format
        const char *recorded;  // as the sidecar gives it back
    } cases[] = {{"a\\001b.edf", "a\001b.edf"},
                 {"a\\nb.edf", "a\nb.edf"},
                 {"a\\tb.edf", "a\tb.edf"},
                 {"a\\377b.edf", "a\xef\xbf\xbd" "b.edf"},
                 {"a\\\"b\\\\.edf", "a\"b\\.edf"}};
    for (const auto &c : cases) {
        SetUp();
        const Result r = bash(dir, tq,
                              std::string("n=$(printf '") + c.printf + "'); mv r.edf \"$n\"; $TQ score \"$n\" --age 30 "
                              "--eyes closed --channels O1,O2 --every 50 --out z.npy");
        ASSERT_EQ(r.status, 0) << c.printf << "\n" << r.out;
        try {
            const auto json = nlohmann::json::parse(readText(dir / "z.json"));
            EXPECT_EQ(json["recording"], c.recorded) << c.printf;
        } catch (const std::exception &e) {
            ADD_FAILURE() << c.printf << ": the sidecar is not JSON: " << e.what() << "\n" << readText(dir / "z.json");
        }
    }
}

// Every signal that would end the run ends it as Ctrl-C does: no partial
// output left, and the copy of the recording made for reading is never a
// file anyone can see in TMPDIR (SEEN), not even for an instant.
TEST_F(Writers, SignalsDuringScoreLeaveNothing) {
    const std::string rec = longRecording().string();
    for (const char *signal : {"HUP", "PIPE", "USR1", "ALRM", "TERM"}) {
        SetUp();
        fs::create_directories(dir / "tmp");
        const Result r = bash(dir, tq,
                              "TMPDIR=tmp $TQ score " + rec +
                                  " --age 30 --eyes closed --channels O1,O2 --every 1000 --out z.npy >/dev/null & pid=$!\n"
                                  "while kill -0 $pid 2>/dev/null; do\n"
                                  "  compgen -G 'tmp/*' >/dev/null && { echo SEEN; kill -KILL $pid; break; }\n"
                                  "  compgen -G '.z.npy.partial-*' >/dev/null && { kill -" +
                                  std::string(signal) + " $pid; break; }\n"
                                  "done\nwait $pid; echo status $?; ls -A tmp");
        EXPECT_NE(r.out.find("interrupted; no output written"), std::string::npos) << signal << "\n" << r.out;
        EXPECT_NE(r.out.find("status 1\n"), std::string::npos) << signal << "\n" << r.out;
        EXPECT_EQ(r.out.find("SEEN"), std::string::npos) << signal;
        EXPECT_TRUE(fs::is_empty(dir / "tmp")) << signal;
        for (const auto &e : fs::directory_iterator(dir))
            EXPECT_TRUE(e.path().filename() == "r.edf" || e.path().filename() == "tmp") << signal << " left " << e.path();
    }
}

// A reader that stops reading blocks the output; an interrupt still ends the run.
TEST_F(Writers, StreamStopsOnASignalWhileItsOutputIsBlocked) {
    for (const char *signal : {"TERM", "INT", "HUP"}) {
        const Result r = bash(dir, tq,
                              "mkfifo out; sleep 30 < out & reader=$!\n"
                              "$TQ stream --rate 200 --channels O1,O2 --age 30 --eyes closed < /dev/zero > out & "
                              "pid=$!\n"
                              "sleep 1; kill -" +
                                  std::string(signal) +
                                  " $pid\n"
                                  "for i in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done\n"
                                  "kill -0 $pid 2>/dev/null && { echo STILL RUNNING; kill -KILL $pid; }\n"
                                  "wait $pid; echo status $?; kill $reader; rm out");
        EXPECT_EQ(r.out.find("STILL RUNNING"), std::string::npos) << signal << "\n" << r.out;
        EXPECT_NE(r.out.find("taliqor: interrupted after"), std::string::npos) << signal << "\n" << r.out;
        EXPECT_NE(r.out.find("status 1\n"), std::string::npos) << signal << "\n" << r.out;
    }
}

}  // namespace
