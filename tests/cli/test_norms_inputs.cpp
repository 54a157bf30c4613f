// The taliqor command around the normative database and its inputs: runs
// against channels and pairs without norms are refused (or marked when
// allowed), --norms databases that load and that do not, the shared table of
// channel labels and eyes words, command-line errors, non-finite input and the
// bound of --every.  The command runs as a program beside a copy of the
// library whose database has norms in one age group, eyes closed, for every
// site but O2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "edfheader.h"
#include "edfwrite.h"
#include "error.h"
#include "normdb.h"
#include "provenance.h"
#include "units.h"
#include "command_line.h"

namespace fs = std::filesystem;
using tq::clitest::Channel;

namespace {

using tq::testcli::readText;
using tq::testcli::Result;

constexpr int kRate = 200, kSamples = 2 * kRate;
constexpr int kGroup = 16;  // ages 17 to under 25; chosen for ages 17 to under 20
constexpr int kO2 = 18;

// Runs the command with these arguments (no shell, so labels keep their
// spaces) in dir, standard input from `in` (or /dev/null).
Result run(const fs::path &exe, const std::vector<std::string> &args, const fs::path &dir,
           const fs::path &in = "/dev/null") {
    const fs::path out = dir / ".out", err = dir / ".err";
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                  e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv{const_cast<char *>(exe.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(out), readText(err)};
    fs::remove(out);
    fs::remove(err);
    return r;
}

// Norms (mean 0, SD 1) in group kGroup with eyes closed only, and there for
// every site and pair except the channel rows of O2.
float partialNorms(int eyes, int file, int group, int row, int, bool isSd) {
    if (eyes != 0 || group != kGroup || (file < 3 && row == kO2)) return 0.0f;
    return isSd ? 1.0f : 0.0f;
}

std::vector<int> tone(double hz, double uv, int phase) {
    std::vector<int> v;
    for (int i = 0; i < kSamples; ++i)
        v.push_back(static_cast<int>(std::lround(uv * std::sin(2 * M_PI * hz * i / kRate + phase) + (i * 7 + phase) % 5)));
    return v;
}

class NormsInputs : public ::testing::Test {
protected:
    static inline fs::path root, lib, exe;

    static void SetUpTestSuite() {
        root = tq::testdb::makeTempDir("norms-inputs");
        lib = root / "lib";
        fs::create_directories(lib);
        fs::copy_file(TQ_LIB_FILE, lib / TQ_LIB_SONAME);
        fs::copy_file(TQ_CLI_EXE, lib / "taliqor");
        exe = lib / "taliqor";
        tq::testdb::writeDatabase(lib.string(), partialNorms);
        recording("rec.edf", {"O1", "O2", "F3"});
    }
    static void TearDownTestSuite() { tq::testdb::removeTree(root.string()); }

    // A recording of these labels, each a different tone; returns its path.
    static fs::path recording(const std::string &name, const std::vector<std::string> &labels) {
        std::vector<Channel> chans;
        for (std::size_t c = 0; c < labels.size(); ++c)
            chans.push_back({labels[c], "uV", tone(4.0 + 3.0 * double(c), 20.0 + 5.0 * double(c), int(c))});
        tq::clitest::writeEdf((root / name).string(), chans, false, kRate);
        return root / name;
    }

    static fs::path outDir(const std::string &name) {
        const fs::path d = root / ("out-" + name);
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }

    // A copy of the test database, for spoiling.
    static fs::path databaseCopy(const std::string &name) {
        const fs::path d = root / name;
        fs::remove_all(d);
        fs::copy(lib / "TQNORM", d);
        return d;
    }
};

std::vector<std::string> score(std::vector<std::string> args) {
    args.insert(args.begin(), "score");
    return args;
}

TEST_F(NormsInputs, ChannelsWithoutNormsAreRefusedOrMarked) {
    const std::string rec = (root / "rec.edf").string();
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *fragment;  // in standard error when refused, standard output otherwise
    } cases[] = {
        {"covered", {"--channels", "O1,F3", "--age", "18"}, 0, "Norms: "},
        {"olderGroup", {"--channels", "O1,F3", "--age", "30"}, 1,
         "no norms for all 2 channels and the pair at age 30, age group 19 (ages 30 to under 35), eyes closed"},
        {"sharedUpperAge", {"--channels", "O1,F3", "--age", "20"}, 1, "age group 17 (ages 20 to under 25)"},
        {"oneSite", {"--channels", "O1,O2", "--age", "18"}, 1, "no norms for O2 at age 18"},
        {"allowed", {"--channels", "O1,O2", "--age", "18", "--allow-missing-norms"}, 0,
         "No norms for O2: those rows hold 0.0"},
    };
    for (const auto &c : cases) {
        const fs::path out = outDir(c.name);
        std::vector<std::string> args = {rec, "--eyes", "closed", "--every", "1", "--out", "z.npy"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(exe, score(args), out);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_NE((c.status ? r.err : r.out).find(c.fragment), std::string::npos) << c.name << "\n" << r.out << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find("The database covers eyes closed: ages 17 to under 20."), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("--allow-missing-norms"), std::string::npos);
            EXPECT_TRUE(fs::is_empty(out)) << c.name;
        }
    }

    // Marked: the summary leaves O2's rows out, the sidecar lists them, and
    // they hold the library's 0.0 while O1's do not.
    const fs::path out = root / "out-allowed";
    const auto json = nlohmann::json::parse(readText(out / "z.json"));
    EXPECT_EQ(json["norms"]["rows_without_norms"], nlohmann::json({1, 3, 5})) << json.dump(1);
    EXPECT_EQ(json["norms"]["channels_without_norms"], nlohmann::json({1}));
    EXPECT_EQ(json["norms"]["pairs_without_norms"], nlohmann::json::array());
    EXPECT_EQ(json["settings"]["allow_missing_norms"], true);
    const std::string npy = readText(out / "z.npy");
    const std::size_t header = 10 + (static_cast<unsigned char>(npy[8]) | static_cast<unsigned char>(npy[9]) << 8);
    std::vector<float> last(90);
    std::memcpy(last.data(), npy.data() + npy.size() - last.size() * 4, last.size() * 4);
    ASSERT_EQ((npy.size() - header) / 4, std::size_t(kSamples) * 90);
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(last[10 + k], 0.0f);  // zap O2
        EXPECT_NE(last[k], 0.0f);       // zap O1
    }
}

// A 19-site recording that lacks a site: refused, or scored with the site
// fed to the library without a position, its rows and pairs marked.
TEST_F(NormsInputs, NineteenSitesWithOneMissing) {
    std::vector<std::string> labels = {"Fp1", "Fp2", "F7", "F3", "F4", "F8", "T7", "C3", "Cz",
                                       "C4",  "T8",  "P7", "P3", "Pz", "P4", "P8", "O1", "O2"};  // no Fz
    const std::string rec = recording("eighteen.edf", labels).string();
    const fs::path refused = outDir("eighteen-refused");
    Result r = run(exe, score({rec, "--age", "18", "--eyes", "closed", "--out", "z.npy"}), refused);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the recording lacks Fz of the 19 sites; score the others with --allow-missing-norms"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_empty(refused));

    const fs::path out = outDir("eighteen");
    r = run(exe, score({rec, "--age", "18", "--eyes", "closed", "--allow-missing-norms", "--every", "400", "--out",
                        "z.npy"}),
            out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("No norms for Fz, O2 and 18 of 171 pairs"), std::string::npos) << r.out;
    const auto json = nlohmann::json::parse(readText(out / "z.json"));
    EXPECT_EQ(json["norms"]["channels_without_norms"], nlohmann::json({4, 18})) << json.dump(1);
    ASSERT_EQ(json["channels"].size(), 19u);
    EXPECT_EQ(json["channels"][4], "Fz");
    EXPECT_EQ(json["channels"][18], "O2");
    const std::string npy = readText(out / "z.npy");
    std::vector<float> frame(570 * 10);
    std::memcpy(frame.data(), npy.data() + npy.size() - frame.size() * 4, frame.size() * 4);
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(frame[4 * 10 + k], 0.0f);        // zap Fz
        EXPECT_EQ(frame[(57 + 3) * 10 + k], 0.0f);  // zaa of pair (0, 4): Fp1-Fz
        EXPECT_NE(frame[3 * 10 + k], 0.0f);        // zap F3
    }
}

TEST_F(NormsInputs, OwnDatabasesThatLoadAndThatDoNot) {
    const std::string rec = (root / "rec.edf").string();
    const fs::path good = databaseCopy("good");
    const fs::path undated = databaseCopy("undated");
    for (const auto &f : fs::directory_iterator(undated)) fs::last_write_time(f, fs::file_time_type::clock::now());
    const fs::path shortDb = databaseCopy("short");
    fs::resize_file(shortDb / "12255C", fs::file_size(shortDb / "12255C") - 4);
    const fs::path missing = databaseCopy("missing");
    fs::remove(missing / "03155C");

    const fs::path ref = outDir("reference");
    ASSERT_EQ(run(exe, score({rec, "--channels", "O1,F3", "--age", "18", "--eyes", "closed", "--out", "z.npy"}), ref)
                  .status,
              0);
    const std::string reference = readText(ref / "z.npy");

    const struct {
        const char *name;
        fs::path db;
        int status;
        const char *fragment;
    } cases[] = {
        {"good", good, 0, "(--norms)"},
        // A checkout keeps no dates: the command's copy is dated as the library wants.
        {"undated", undated, 0, "(--norms)"},
        {"short", shortDb, 1, "12255C has 331052 bytes, not 331056 (short or damaged)"},
        {"missing", missing, 1, "03155C is missing"},
        {"noFolder", root / "absent", 1, "no such folder"},
    };
    for (const auto &c : cases) {
        const fs::path out = outDir(std::string("own-") + c.name);
        const Result r = run(exe,
                             score({rec, "--channels", "O1,F3", "--age", "18", "--eyes", "closed", "--norms",
                                    c.db.string(), "--out", "z.npy"}),
                             out);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_NE((c.status ? r.err : r.out).find(c.fragment), std::string::npos) << c.name << "\n" << r.out << r.err;
        if (c.status == 0)
            EXPECT_EQ(readText(out / "z.npy"), reference) << c.name;
        else {
            EXPECT_NE(r.err.find("the normative database in " + c.db.string()), std::string::npos) << r.err;
            EXPECT_TRUE(fs::is_empty(out)) << c.name;
        }
    }

    // The database beside the library, undated: refused as the library
    // would refuse it, and the message says how to date it.
    const fs::path side = root / "undated-lib";
    fs::create_directories(side);
    fs::copy_file(TQ_LIB_FILE, side / TQ_LIB_SONAME, fs::copy_options::overwrite_existing);
    fs::copy_file(TQ_CLI_EXE, side / "taliqor", fs::copy_options::overwrite_existing);
    fs::remove_all(side / "TQNORM");
    fs::copy(undated, side / "TQNORM");
    const Result r = run(side / "taliqor", score({rec, "--channels", "O1,F3", "--age", "18", "--eyes", "closed"}),
                         outDir("undated-lib"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("01155C is dated"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("outside June and July 2002, which the library refuses"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("taliqor-norms stamp " + (side / "TQNORM").string()), std::string::npos) << r.err;
}

// The table every entry point shares: labels as a recording spells them and
// eyes words, each through the command; units through the one table, the EDF
// reader's use of it and live's --unit.
TEST_F(NormsInputs, SharedLabelEyesAndUnitTable) {
    std::ifstream table(fs::path(TQ_REPO_DIR) / "tests" / "data" / "input_cases.tsv");
    ASSERT_TRUE(table) << "tests/data/input_cases.tsv";
    const bool live = run(exe, {"help"}, outDir("table")).out.find("taliqor live") != std::string::npos;
    int labels = 0, eyes = 0, units = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream s(line);
        for (std::string field; std::getline(s, field, '\t');) f.push_back(field);
        ASSERT_EQ(f.size(), 3u) << line;
        const std::string &input = f[0], &kind = f[1], &expected = f[2];
        const fs::path out = outDir("table");
        if (kind == "label") {
            ++labels;
            // The recording holds the label and Cz (Pz when the label is Cz).
            const std::string partner = expected == "Cz" ? "Pz" : "Cz";
            const fs::path rec = recording("label.edf", {input, partner});
            const std::string wanted = expected == "-" ? input + "," + partner : expected + "," + partner;
            const Result r = run(exe,
                                 score({rec.string(), "--channels", wanted, "--age", "18", "--eyes", "closed",
                                        "--allow-missing-norms", "--out", "z.npy"}),
                                 out);
            if (expected == "-") {
                EXPECT_EQ(r.status, 1) << "'" << input << "'";
                EXPECT_NE(r.err.find("unknown channel '"), std::string::npos) << "'" << input << "'\n" << r.err;
            } else {
                EXPECT_EQ(r.status, 0) << "'" << input << "'\n" << r.err;
                EXPECT_EQ(nlohmann::json::parse(readText(out / "z.json"))["channels"],
                          nlohmann::json({expected, partner}))
                    << "'" << input << "'";
            }
        } else if (kind == "eyes") {
            ++eyes;
            // Eyes closed has norms here, eyes open none: the two read apart.
            const Result r = run(exe,
                                 score({(root / "rec.edf").string(), "--channels", "O1,F3", "--age", "18", "--eyes",
                                        input, "--out", "z.npy"}),
                                 out);
            const int status = expected == "0" ? 0 : expected == "1" ? 1 : 2;
            EXPECT_EQ(r.status, status) << "'" << input << "'\n" << r.err;
            const char *fragment = expected == "1" ? "eyes open in the normative database"
                                   : expected == "-" ? "--eyes must be open or closed"
                                                     : "";
            EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
        } else if (kind == "unit") {
            ++units;
            const std::optional<double> factor = tq::cli::microvoltsPerUnit(input);
            if (expected == "-") {
                EXPECT_FALSE(factor) << "'" << input << "'";
                EXPECT_THROW(tq::cli::microvoltsPer(input, "Cz"), tq::cli::Error) << "'" << input << "'";
            } else {
                EXPECT_EQ(factor, std::stod(expected)) << "'" << input << "'";
                double edf = 0;
                EXPECT_NO_THROW(edf = tq::cli::microvoltsPer(input, "Cz")) << "'" << input << "'";
                EXPECT_EQ(edf, std::stod(expected)) << "'" << input << "'";
            }
            if (!live) continue;
            // --unit is judged before --lsl-every: a unit taken reaches the
            // refusal of --lsl-every 0, which comes before any network.
            const Result r = run(exe,
                                 {"live", "--from-lsl", "name='none'", "--age", "18", "--eyes", "closed", "--to-lsl",
                                  "z", "--unit", input, "--lsl-every", "0"},
                                 out);
            EXPECT_EQ(r.status, 1) << "'" << input << "'\n" << r.err;
            const char *fragment = expected == "-" ? "--unit must be a voltage unit" : "--lsl-every must be";
            EXPECT_NE(r.err.find(fragment), std::string::npos) << "'" << input << "'\n" << r.err;
        } else {
            ADD_FAILURE() << "unknown kind in: " << line;
        }
    }
    EXPECT_GT(labels, 10);
    EXPECT_GT(eyes, 5);
    EXPECT_GT(units, 10);
}

// Command lines, each with its exit status and a fragment of what it prints:
// help on standard output (status 0), a line not understood on standard error
// with the command's synopsis (status 2), a value refused (status 1).
TEST_F(NormsInputs, CommandLinesExitAndSay) {
    const std::string rec = (root / "rec.edf").string();
    enum Stream { kOut, kErr };
    const struct {
        std::vector<std::string> args;
        int status;
        Stream stream;
        const char *fragment;
        bool lsl = false;  // a command of the LSL build
    } cases[] = {
        // Help: the overview, and each command's usage and options.
        {{"help"}, 0, kOut, "  taliqor score RECORDING --age YEARS"},
        {{"--help"}, 0, kOut, "NORMS OPTIONS:"},
        {{"-h"}, 0, kOut, "taliqor COMMAND --help"},
        {{"help", "stream"}, 0, kOut, "--rate HZ REQUIRED"},
        {{"score", "--help"}, 0, kOut, "usage:\n  taliqor score RECORDING"},
        {{"score", "-h"}, 0, kOut, "--allow-missing-norms"},
        {score({rec, "--every", "0", "--bogus", "--help"}), 0, kOut, "--every N"},
        {{"stream", "--help"}, 0, kOut, "usage:\n  taliqor stream --rate HZ"},
        {{"demo", "--help"}, 0, kOut, "usage:\n  taliqor demo [--every N]"},
        {{"live", "--help"}, 0, kOut, "--lsl-every N", true},
        {{"live", "-h"}, 0, kOut, "usage:\n  taliqor live --from-lsl QUERY", true},
        {{"replay", "--help"}, 0, kOut, "usage:\n  taliqor replay RECORDING", true},
        {{"help", "frobnicate"}, 2, kErr, "help: unknown command 'frobnicate'"},
        {{}, 2, kErr, "no command given"},
        {{"frobnicate"}, 2, kErr, "unknown command 'frobnicate'"},
        // Not understood: the message, then the command's synopsis and where its help is.
        {score({rec, "--age", "18", "--eyes", "closed", "--bogus", "1"}), 2, kErr, "unknown option --bogus"},
        {score({rec, "--age", "18", "--eyes", "closed", "-x"}), 2, kErr, "unknown option -x"},
        {score({rec, "--aeg", "18", "--eyes", "closed"}), 2, kErr, "unknown option --aeg"},
        {score({rec, "--age", "18", "--eyes", "closed", "--bogus"}), 2, kErr, "Run 'taliqor score --help'"},
        {{"stream", "--rate", "200", "--channels", "O1,O2", "--age", "18", "--eyes", "closed", "--every=2"}, 2, kErr,
         "unknown option --every"},
        {{"live", "--from-lsl", "x", "--age", "18", "--eyes", "closed", "--to-lsl", "z", "--speed", "2"}, 2, kErr,
         "unknown option --speed", true},
        {score({rec, "--age", "18"}), 2, kErr, "--eyes is required"},
        {{"stream", "--channels", "O1,O2", "--age", "18", "--eyes", "closed"}, 2, kErr, "--rate is required"},
        {{"replay", rec}, 2, kErr, "--to-lsl is required", true},
        {score({"--age", "18", "--eyes", "closed"}), 2, kErr, "score takes one recording"},
        {score({rec, rec, "--age", "18", "--eyes", "closed"}), 2, kErr, "score takes one recording"},
        {{"demo", "x.edf"}, 2, kErr, "demo takes no recording"},
        {score({rec, "--age", "18", "--age", "19", "--eyes", "closed"}), 2, kErr, "--age given twice"},
        {score({rec, "--age=18", "--eyes", "closed", "--age", "18"}), 2, kErr, "--age given twice"},
        {score({rec, "--age", "18", "--eyes", "closed", "--allow-nonfinite", "--allow-nonfinite"}), 2, kErr,
         "--allow-nonfinite given twice"},
        {{"live", "--from-lsl", "x", "--age", "18", "--eyes", "closed", "--to-lsl", "a", "--to-lsl", "b"}, 2, kErr,
         "--to-lsl given twice", true},
        {score({rec, "--age", "18", "--eyes", "closed", "--allow-missing-norms=yes"}), 2, kErr,
         "--allow-missing-norms takes no value"},
        {score({rec, "--age", "18", "--eyes"}), 2, kErr, "--eyes needs a value"},
        {score({rec, "--age", "0x11", "--eyes", "closed"}), 2, kErr, "--age must be a number of years"},
        {score({rec, "--age", "1e1", "--eyes", "closed"}), 2, kErr, "--age must be a number of years"},
        {score({rec, "--age", "inf", "--eyes", "closed"}), 2, kErr, "--age must be a number of years"},
        {score({rec, "--age", "18", "--eyes", "shut"}), 2, kErr, "--eyes must be open or closed"},
        {score({rec, "--age", "18", "--eyes", "closed", "--out", "x.txt"}), 2, kErr, "--out must name a .npy file"},
        {score({rec, "--age", "18", "--eyes", "closed", "--every", "99999999999999999999"}), 2, kErr,
         "--every must be a whole number"},
        {{"live", "--from-lsl", "x", "--age", "18", "--eyes", "closed", "--to-lsl", "z", "--lsl-every", "two"}, 2,
         kErr, "--lsl-every must be a whole number, not 'two'", true},
        // --opt=value, and negative numbers as values: they reach the checks of
        // the values, here the library's.
        {score({rec, "--age=18", "--eyes=closed", "--channels=O1,F3", "--every=400", "--out=z.npy"}), 0, kOut,
         "Wrote z.npy (1 frames"},
        {score({rec, "--age", "-3", "--eyes", "closed", "--channels", "O1,F3"}), 1, kErr,
         "the age lies outside 0 to 200 years"},
        {score({rec, "--age=-3", "--eyes", "closed", "--channels", "O1,F3"}), 1, kErr, "(code -13)"},
        {score({rec, "--age", "18", "--eyes", "closed", "--channels", "O1,F3", "--hardware", "-1"}), 1, kErr,
         "the amplifier code lies outside 0 to 30"},
        // Values refused: status 1, before anything is looked for or written.
        {score({rec, "--age", "18", "--eyes", "closed", "--every", "-2"}), 1, kErr,
         "--every must be a whole number of at least 1"},
        {{"demo", "--every", "0"}, 1, kErr, "--every must be a whole number of at least 1"},
        {{"live", "--from-lsl", "x", "--age", "18", "--eyes", "closed", "--out", "z.npy", "--every", "0"}, 1, kErr,
         "--every must be a whole number of at least 1", true},
        {{"live", "--from-lsl", "x", "--age", "18", "--eyes", "closed", "--to-lsl", "z", "--lsl-every", "0"}, 1,
         kErr, "--lsl-every must be a whole number of at least 1", true},
        {{"live", "--from-lsl", "x", "--age", "18", "--eyes", "closed", "--to-lsl", "z", "--lsl-every=-1"}, 1,
         kErr, "--lsl-every must be a whole number of at least 1", true},
        {{"live", "--from-lsl", "x", "--age", "18", "--eyes", "closed", "--to-lsl", "z", "--unit", "MV"}, 1, kErr,
         "MV is megavolts, millivolts are mV", true},
    };
    // live and replay exist when the command was built with liblsl; without
    // it they are unknown commands.
    const bool lsl = run(exe, {"help"}, outDir("lines")).out.find("taliqor live") != std::string::npos;
    for (const auto &c : cases) {
        const fs::path out = outDir("lines");
        const Result r = run(exe, c.args, out);
        std::string line;
        for (const std::string &a : c.args) line += " " + a;
        if (c.lsl && !lsl) {
            EXPECT_EQ(r.status, 2) << line << "\n" << r.err;
            EXPECT_NE(r.err.find("unknown command '" + c.args[0] + "'"), std::string::npos) << line << "\n" << r.err;
            continue;
        }
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.out << r.err;
        EXPECT_NE((c.stream == kOut ? r.out : r.err).find(c.fragment), std::string::npos)
            << line << "\nstdout:\n" << r.out << "stderr:\n" << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << line;
        } else {
            EXPECT_TRUE(fs::is_empty(out)) << line;  // nothing written
        }
        if (c.status == 2) {
            EXPECT_EQ(r.out, "") << line;
            EXPECT_TRUE(r.err.starts_with("taliqor: ")) << line << "\n" << r.err;
            const bool named = !c.args.empty() && c.args[0] != "frobnicate" && c.args[0] != "help";
            EXPECT_NE(r.err.find(named ? "\nusage:\n  taliqor " + c.args[0] + " "
                                       : std::string("\nusage: taliqor COMMAND")),
                      std::string::npos)
                << line << "\n" << r.err;
            EXPECT_NE(r.err.find(named ? "Run 'taliqor " + c.args[0] + " --help'" : std::string("taliqor --help")),
                      std::string::npos)
                << line << "\n" << r.err;
        }
    }
}

// A NaN or infinity stops the run at its sample; told to go on, it spoils that
// channel's rows and its pairs' only.
TEST_F(NormsInputs, NonFiniteInputStopsAtItsSample) {
    const fs::path out = outDir("nonfinite");
    const struct {
        const char *name;
        float value;
        const char *word;
    } cases[] = {{"nan", NAN, "is NaN"}, {"inf", INFINITY, "is +inf"}, {"minusInf", -INFINITY, "is -inf"}};
    for (const auto &c : cases) {
        // Four channels (O1 F3 P3 Pz), 300 frames; channel F3 of frame 250 is bad.
        std::vector<float> frames;
        for (int i = 0; i < 300; ++i)
            for (int ch = 0; ch < 4; ++ch)
                frames.push_back(i == 250 && ch == 1 ? c.value : float(20 * std::sin(0.3 * i * (ch + 1))));
        const fs::path in = root / (std::string(c.name) + ".f32");
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(frames.data()), frames.size() * 4);
        const std::vector<std::string> args = {"stream", "--rate", "200", "--channels", "O1,F3,P3,Pz",
                                               "--age", "18", "--eyes", "closed"};
        Result r = run(exe, args, out, in);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find("sample 250 (0-based, at 1.250 s) of F3 " + std::string(c.word)), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("--allow-nonfinite"), std::string::npos);
        EXPECT_EQ(r.out.size(), 250u * 30 * 10 * 4);  // the frames before it, whole

        std::vector<std::string> goOn = args;
        goOn.push_back("--allow-nonfinite");
        r = run(exe, goOn, out, in);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out.size(), 300u * 30 * 10 * 4);
        std::vector<float> last(300);
        std::memcpy(last.data(), r.out.data() + r.out.size() - 1200, 1200);
        // Rows: zap 0-3, zrp 4-7, zpr 8-11, zaa 12-17, zco 18-23, zpha 24-29;
        // pairs (0,1) (0,2) (0,3) (1,2) (1,3) (2,3): F3 is channel 1.
        for (int row = 0; row < 30; ++row) {
            const int p = (row - 12) % 6;
            const bool touchesF3 = row < 12 ? row % 4 == 1 : (p == 0 || p == 3 || p == 4);
            for (int k = 0; k < 10; ++k) {
                const float z = last[row * 10 + k];
                if (touchesF3)
                    EXPECT_FALSE(std::isfinite(z)) << c.name << " row " << row << " band " << k;
                else
                    EXPECT_TRUE(std::isfinite(z)) << c.name << " row " << row << " band " << k;
            }
        }
    }
}

TEST_F(NormsInputs, EveryIsBoundedAndDefaultsToTenFramesASecond) {
    const std::string rec = (root / "rec.edf").string();
    const struct {
        const char *every;  // nullptr: the default
        int status;
        const char *fragment;
        long frames;
    } cases[] = {
        {nullptr, 0, "Writing z.npy: 20 frames (1 in 20 samples)", 20},
        {"1", 0, "Writing z.npy: 400 frames (1 in 1 samples)", 400},
        {"1000000000", 0, "1 frames", 1},
        {"1000000001", 1, "--every must be at most 1000000000", 0},
        {"9223372036854775807", 1, "--every must be at most 1000000000", 0},
        {"0", 1, "--every must be a whole number of at least 1", 0},
    };
    for (const auto &c : cases) {
        const fs::path out = outDir("every");
        std::vector<std::string> args = {rec, "--channels", "O1,F3", "--age", "18", "--eyes", "closed", "--out", "z.npy"};
        if (c.every) args.insert(args.end(), {"--every", c.every});
        const Result r = run(exe, score(args), out);
        EXPECT_EQ(r.status, c.status) << (c.every ? c.every : "default") << "\n" << r.err;
        EXPECT_NE((c.status ? r.err : r.out).find(c.fragment), std::string::npos) << r.out << r.err;
        if (c.status == 0)
            EXPECT_NE(readText(out / "z.npy").find("'shape': (" + std::to_string(c.frames) + ", 9, 10)"),
                      std::string::npos);
        else
            EXPECT_TRUE(fs::is_empty(out));
    }
}

// One row of tests/cli/provenance_cases.tsv, which Python's reader runs too.
struct ProvenanceCase {
    std::string name, holds;
    int group = 0, eyes = 0;
    std::string count, fragment, content;
};

std::vector<ProvenanceCase> provenanceCases() {
    std::ifstream in(fs::path(TQ_REPO_DIR) / "tests" / "cli" / "provenance_cases.tsv");
    std::vector<ProvenanceCase> cases;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        for (std::size_t at = 0;; at = line.find('\t', at) + 1) {
            f.push_back(line.substr(at, line.find('\t', at) - at));
            if (line.find('\t', at) == std::string::npos) break;
        }
        f.resize(7);
        cases.push_back({f[0], f[1], std::stoi(f[2]), std::stoi(f[3]), f[4], f[5], f[6]});
    }
    return cases;
}

// A database folder holding what the case says beside the twelve files.
void provenanceFolder(const ProvenanceCase &c, const fs::path &dir) {
    const fs::path file = dir / "provenance.json";
    if (c.holds == "eegmat") fs::copy_file(fs::path(TQ_REPO_DIR) / "norms" / "eegmat" / "provenance.json", file);
    if (c.holds == "file" || c.holds == "synthetic") std::ofstream(file, std::ios::binary) << c.content;
    if (c.holds == "synthetic") std::ofstream(dir / "SYNTHETIC.txt") << "synthetic\n";
    if (c.holds == "fifo") {
        ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
    }
    if (c.holds == "directory") fs::create_directory(file);
    if (c.holds == "devzero") fs::create_symlink("/dev/zero", file);
    if (c.holds == "huge") {
        std::ofstream(file) << ' ';
        fs::resize_file(file, std::uintmax_t(17) << 20);  // sparse: no 17 MB written
    }
}

std::string replaceDir(std::string text, const fs::path &dir) {
    if (const std::size_t at = text.find("DIR/"); at != std::string::npos) text.replace(at, 3, dir.string());
    return text;
}

// The reader, in-process, over the shared table: the count, or why it is not
// known, naming a faulty file and the fix.
TEST_F(NormsInputs, GroupRecordingsFromProvenanceByTable) {
    const std::vector<ProvenanceCase> cases = provenanceCases();
    ASSERT_GE(cases.size(), 15u);
    for (const ProvenanceCase &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root / "provenance-case";
        fs::remove_all(dir);
        fs::create_directories(dir);
        provenanceFolder(c, dir);
        const tq::cli::GroupRecordings g = tq::cli::groupRecordings(dir, c.group, c.eyes, c.holds == "synthetic");
        if (c.count.starts_with("-"))
            EXPECT_FALSE(g.count.has_value());
        else
            EXPECT_EQ(g.count.value_or(-1), std::stoi(c.count));
        EXPECT_EQ(g.fault, c.count == "-!");
        EXPECT_EQ(g.few(), !c.count.starts_with("-") && std::stoi(c.count) < 10);
        EXPECT_NE(g.text().find(replaceDir(c.fragment, dir)), std::string::npos) << g.text();
    }
}

// What score says and writes of the group's size: the warning below ten
// recordings in the summary and the sidecar, and a faulty provenance.json
// named with the fix while the run goes on.
TEST_F(NormsInputs, ScoreSaysHowManyRecordingsBuiltTheGroup) {
    const std::string rec = (root / "rec.edf").string();
    auto recordings = [](int n, int group, int eyes) {
        std::string s = "{\"recordings\": [";
        for (int i = 0; i < n; ++i)
            s += (i ? ", " : "") + std::string("{\"group\": ") + std::to_string(group) + ", \"eyes\": " +
                 std::to_string(eyes) + "}";
        return s + "]}";
    };
    const struct {
        const char *name;
        std::string provenance;  // empty: none
        nlohmann::json count;
        bool few;
        const char *said;
    } cases[] = {
        {"three", recordings(3, kGroup, 0), 3, true,
         "Warning: the norms of this age group and eyes state were built from 3 recordings (provenance.json), fewer "
         "than 10"},
        {"twelve", recordings(12, kGroup, 0), 12, false, "were built from 12 recordings (provenance.json)."},
        {"otherEyes", recordings(12, kGroup, 1), 0, true, "built from 0 recordings"},
        {"none", "", nullptr, false, "is not known: its folder holds no provenance.json"},
        {"malformed", "{\"recordings\": [", nullptr, false,
         "provenance.json is not valid JSON; put back the provenance.json the database was built with, or remove it"},
        // Written after the database, whose BUILD record does not list it: it
        // describes another database (taliqor-norms pack into a built folder).
        {"notOfTheBuild", recordings(12, kGroup, 0), nullptr, false,
         "provenance.json was not written with the database's build"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path db = databaseCopy(std::string("provenance-") + c.name), out = outDir(c.name);
        if (!c.provenance.empty()) std::ofstream(db / "provenance.json") << c.provenance;
        // A database from before builds were stamped: its provenance.json is taken as it stands.
        if (std::string(c.name) != "notOfTheBuild") fs::remove(db / "BUILD");
        const Result r = run(exe, score({rec, "--channels", "O1,F3", "--age", "18", "--eyes", "closed", "--norms",
                                         db.string(), "--out", "z.npy"}),
                             out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        const nlohmann::json side = nlohmann::json::parse(readText(out / "z.json"))["norms"]["group_recordings"];
        EXPECT_EQ(side["count"], c.count);
        EXPECT_EQ(side["few"], c.few);
        EXPECT_EQ(side["few_below"], 10);
        EXPECT_NE(side["text"].get<std::string>().find(c.said), std::string::npos);
    }
}

// Every taliqor command shown in README.md, docs/cli.md, docs/norms.md, docs/training.md and docs/artifacts.md
// runs as written from the top of a checkout, against the build's own
// database; where the docs show a command after "$ " with its output, the
// lines shown (but those cut with "...") are what it prints.
TEST(DocCommands, RunAsWritten) {
    const fs::path repo = TQ_REPO_DIR, bin = fs::path(TQ_LIB_FILE).parent_path();
    const fs::path top = tq::testdb::makeTempDir("doc-commands");
    fs::create_directories(top / "build");
    fs::create_directory_symlink(bin, top / "build" / "bin");
    fs::create_directory_symlink(repo / "data", top / "data");
    fs::create_directory_symlink(repo / "protocols", top / "protocols");
    fs::copy(repo / "norms", top / "norms", fs::copy_options::recursive);  // stamp changes dates

    struct Command {
        std::string file, line;
        std::vector<std::string> shown;  // output lines the docs show after it
    };
    std::vector<Command> commands;
    for (const char *doc : {"README.md", "docs/cli.md", "docs/norms.md", "docs/training.md", "docs/artifacts.md"}) {
        std::ifstream in(repo / doc);
        bool fenced = false;
        Command *last = nullptr;
        std::string pending;
        for (std::string line; std::getline(in, line);) {
            const std::size_t indent = line.find_first_not_of(' ');
            const std::string text = indent == std::string::npos ? "" : line.substr(indent);
            if (text.starts_with("```")) {
                fenced = !fenced;
                last = nullptr;
                continue;
            }
            if (!fenced) continue;
            std::string cmd = pending + (text.starts_with("$ ") ? text.substr(2) : text);
            if (cmd.ends_with("|")) {  // continued on the next line
                pending = cmd + " ";
                continue;
            }
            pending.clear();
            const bool isCommand = cmd.starts_with("build/bin/taliqor") || cmd.starts_with("python3 -c");
            if (!isCommand) {
                if (last != nullptr && text != "..." && !text.empty()) last->shown.push_back(text);
                continue;
            }
            // Placeholders such as RAW.f32 or DIR are the reader's to fill in.
            bool placeholder = false;
            std::istringstream words(cmd.substr(0, cmd.find('#')));
            for (std::string w; words >> w;)
                placeholder = placeholder || (w.size() >= 3 && std::isupper(static_cast<unsigned char>(w[0])) &&
                                              std::isupper(static_cast<unsigned char>(w[1])) &&
                                              std::isupper(static_cast<unsigned char>(w[2])));
            if (placeholder) continue;
            commands.push_back({doc, cmd, {}});
            last = text.starts_with("$ ") ? &commands.back() : nullptr;
        }
    }
    ASSERT_GE(commands.size(), 5u);
    // Live and replay talk over the network: only inside the namespace the
    // test is given (ctest's DocCommands.RunAsWritten), never beside other tests.
    const bool lslHere = std::getenv("TQ_LSL_NAMESPACE") != nullptr;
    for (const Command &c : commands) {
        if (c.line.starts_with("build/bin/taliqor_example") && !fs::exists(bin / "taliqor_example")) continue;
        if (!lslHere && (c.line.starts_with("build/bin/taliqor live") || c.line.starts_with("build/bin/taliqor replay"))) {
            std::printf("not run outside a loopback-only namespace: %s\n", c.line.c_str());
            continue;
        }
        const fs::path out = top / ".out";
        const int rc = std::system(("cd '" + top.string() + "' && { " + c.line + "\n} > '" + out.string() + "' 2>&1").c_str());
        const std::string printed = readText(out);
        const bool refusal = !c.shown.empty() && c.shown[0].starts_with("taliqor:");
        EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, refusal ? 1 : 0) << c.file << ": " << c.line << "\n" << printed;
        for (const std::string &l : c.shown) {
            // "..." stands for what the docs leave out, such as this machine's folders.
            std::size_t from = 0, at = 0;
            for (std::size_t cut; at != std::string::npos; from = cut == std::string::npos ? cut : cut + 3) {
                cut = l.find("...", from);
                const std::string piece = l.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
                at = printed.find(piece, at);
                EXPECT_NE(at, std::string::npos) << c.file << ": " << c.line << "\nshown: " << l << "\n" << printed;
                if (cut == std::string::npos) break;
            }
        }
    }
    tq::testdb::removeTree(top.string());
}

}  // namespace
