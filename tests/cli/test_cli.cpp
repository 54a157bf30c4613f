// The taliqor command run as a program, beside a copy of the library with a
// normative database of means 0 and SDs 1 (so a channel's Z is the log10 of
// its measure and a pair's Z the measure itself).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <edflib.h>
#include <sys/wait.h>

#include <taliqor.h>

#include <nlohmann/json.hpp>

#include "edfwrite.h"
#include "normdb.h"
#include "command_line.h"

namespace fs = std::filesystem;
using tq::clitest::Channel;

namespace {

using tq::testcli::readText;
using tq::testcli::Result;
using tq::testcli::shell;

// The recordings last 4 s, so kSamples is 800. Several tests write 800 out in byte counts and
// expected messages, and those must change along with these constants.
constexpr int kRate = 200;
constexpr int kSamples = 4 * kRate;
// The number of floats in each output row. Some checks spell it as 10, or as 90 floats for a
// 2-channel frame, so a different band count reaches further than this constant.
constexpr int kColumns = TALIQOR_BANDS;
// Zero-based columns within a row. The summary test ties them to the printed lines for 8-12 Hz and
// 12-25 Hz.
constexpr int kAlpha = 2, kBeta = 3;

// The 19 sites in database order, spelled as assorted recorders spell them.
const char *const kRecLabels[19] = {"EEG Fp1-REF", "Fp2.", "F7", "F3-A1", "Fz", "F4-LE", "F8..", "T7..",
                                    "C3",          "Cz",   "C4", "T8",    "P7", "P3",    "Pz",   "P4",
                                    "P8",          "EEG O1-REF", "O2"};
// The names the command has to report whatever the recording calls a channel. The two arrays run
// in parallel, so T7, T8, P7 and P8 above correspond to T3, T4, T5 and T6 here. The index is also
// the position number handed to the library.
const char *const kSites[19] = {"Fp1", "Fp2", "F7", "F3", "Fz", "F4", "F8", "T3", "C3", "Cz",
                                "C4",  "T4",  "T5", "P3", "Pz", "P4", "T6", "O1", "O2"};
// Indices into both name arrays, and into the inner vectors of samples. Because zap comes first in
// a 19-channel frame, they are also the row numbers of these sites there.
constexpr int kO1 = 17, kO2 = 18, kF3 = 3;

// An array read back from disk: data is flat with the last dimension varying fastest, so element
// (f, row, col) of a frames array lies at (f * rows + row) * columns + col. An empty shape means
// the file was not recognised.
struct Npy {
    std::vector<long> shape;
    std::vector<float> data;
};

// Reads the layout with a 2-byte header length: 6 magic bytes, 2 version bytes, the length, a text
// dictionary, then the raw floats. A short file or wrong magic gives an empty Npy, which then
// fails the caller's own shape assertion.
Npy readNpy(const fs::path &p) {
    const std::string bytes = readText(p);
    Npy n;
    if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) return n;
    // The length is little-endian. Without the unsigned casts a byte of 0x80 or more would
    // sign-extend and spoil the sum. Bytes 0x76 0x00 give 118, so the data would start at 10 + 118
    // = 128.
    const std::size_t len = static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
    const std::string dict = bytes.substr(10, len);
    EXPECT_NE(dict.find("'descr': '<f4'"), std::string::npos) << dict;
    // The format pads its header so that the data starts on a 64-byte boundary.
    EXPECT_EQ((10 + len) % 64, 0u);
    // The search text is 10 characters long, which puts the stream just after the opening bracket.
    // For "800, 570, 10)" each pass takes a number and the character behind it; the last pass
    // swallows the bracket, and the next read fails on the comma that follows and ends the loop.
    std::istringstream shape(dict.substr(dict.find("'shape': (") + 10));
    for (long v; shape >> v;) {
        n.shape.push_back(v);
        char comma;
        shape >> comma;
    }
    n.data.resize((bytes.size() - 10 - len) / sizeof(float));
    // Copied rather than cast, because the payload sits at an arbitrary offset in a char buffer
    // and need not be aligned for float.
    std::memcpy(n.data.data(), bytes.data() + 10 + len, n.data.size() * sizeof(float));
    return n;
}

// The shipped library's nine entry points, loaded from the copy under test.
struct Library {
    void *handle = nullptr;
    // The pointer types are taken from the declarations in the public header, so a changed
    // signature there shows up here as a compile error at the calls instead of a mismatched call
    // at run time.
    decltype(&Taliqor_2Ch_Initial) init2;
    decltype(&Taliqor_4Ch_Initial) init4;
    decltype(&Taliqor_19Ch_Initial) init19;
    decltype(&Taliqor_2Ch_ComputeOutput) compute2;
    decltype(&Taliqor_4Ch_ComputeOutput) compute4;
    decltype(&Taliqor_19Ch_ComputeOutput) compute19;
    decltype(&Taliqor_19Ch_Final) final19;

    // RTLD_NOW resolves the functions the library needs at once, so an unresolved one fails here
    // and not in the middle of a test. RTLD_LOCAL keeps its symbols from satisfying lookups by
    // libraries loaded later.
    explicit Library(const fs::path &file) : handle(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr) throw std::runtime_error(dlerror());
        init2 = reinterpret_cast<decltype(init2)>(dlsym(handle, "Taliqor_2Ch_Initial"));
        init4 = reinterpret_cast<decltype(init4)>(dlsym(handle, "Taliqor_4Ch_Initial"));
        init19 = reinterpret_cast<decltype(init19)>(dlsym(handle, "Taliqor_19Ch_Initial"));
        compute2 = reinterpret_cast<decltype(compute2)>(dlsym(handle, "Taliqor_2Ch_ComputeOutput"));
        compute4 = reinterpret_cast<decltype(compute4)>(dlsym(handle, "Taliqor_4Ch_ComputeOutput"));
        compute19 = reinterpret_cast<decltype(compute19)>(dlsym(handle, "Taliqor_19Ch_ComputeOutput"));
        final19 = reinterpret_cast<decltype(final19)>(dlsym(handle, "Taliqor_19Ch_Final"));
    }
    // The handle cannot be null here: when dlopen fails the constructor throws, and the destructor
    // of an object that was never completed does not run.
    ~Library() { dlclose(handle); }

    // Every sample's six arrays, one after another as the command lays them
    // out: zap zrp zpr (channel rows), zaa zco zpha (pair rows); zco NaN until
    // the library first writes it.
    std::vector<float> frames(const std::vector<int8_t> &pos, const std::vector<std::vector<float>> &samples) {
        // The pair count is 1 for 2 channels, 6 for 4 and 171 for 19. With three channel arrays
        // and three pair arrays, a frame therefore has 9, 30 or 570 rows.
        const int nch = static_cast<int>(pos.size()), np = nch * (nch - 1) / 2;
        // Both buffers live across all samples, so a value the library leaves untouched in one
        // call is repeated in the next frame. They start as zeros.
        std::vector<float> ch(3 * nch * kColumns), pr(3 * np * kColumns);
        // The pair buffer holds three equal blocks, and zco is the middle one. The byte comparison
        // with the command's file depends on this same starting value.
        std::fill(pr.begin() + np * kColumns, pr.begin() + 2 * np * kColumns, std::nanf(""));
        std::vector<float *> rows;
        // One pointer per row, as the 19-channel call takes tables of row pointers. The 2- and
        // 4-channel calls take contiguous blocks, so they are given the first row of each block
        // cast to the array type.
        for (int r = 0; r < 3 * nch; ++r) rows.push_back(ch.data() + r * kColumns);
        for (int r = 0; r < 3 * np; ++r) rows.push_back(pr.data() + r * kColumns);
        using R = float(*)[kColumns];
        // These point into the rows vector itself, so they may be taken only once it has stopped
        // growing. The pair rows start after the 3 * nch channel rows.
        float **c = rows.data(), **p = rows.data() + 3 * nch;
        // The rate and the 30.0f have to agree with the rate of the recordings and the --age 30 on
        // the command lines, or the two sides would not be computing the same thing.
        const int h = nch == 2 ? init2(1, 0, pos.data(), kRate, 30.0f, 0, 0)
                      : nch == 4 ? init4(1, 0, pos.data(), kRate, 30.0f, 0, 0)
                                 : init19(1, 0, pos.data(), kRate, 30.0f, 0, 0);
        EXPECT_GE(h, 1);
        std::vector<float> all;
        for (const auto &s : samples) {
            int rc;
            if (nch == 2)
                rc = compute2(h, s.data(), R(c[0]), R(c[2]), R(c[4]), p[0], p[1], p[2]);
            else if (nch == 4)
                rc = compute4(h, s.data(), R(c[0]), R(c[4]), R(c[8]), R(p[0]), R(p[6]), R(p[12]));
            else
                rc = compute19(h, s.data(), c, c + nch, c + 2 * nch, p, p + np, p + 2 * np);
            // A call that succeeds returns 1. It is checked for each sample, so a failure part-way
            // cannot pass as a repeated frame.
            EXPECT_EQ(rc, 1);
            // Channel rows go before pair rows, the order in which the command writes a frame.
            all.insert(all.end(), ch.begin(), ch.end());
            all.insert(all.end(), pr.begin(), pr.end());
        }
        // The one closing function serves the sessions of all three sizes.
        EXPECT_EQ(final19(h), 1);
        return all;
    }
};

// The recordings and program folders are costly to build, so they are static, made once and shared
// by every test in the suite. Tests only read them and put their results in folders or files of
// their own, which keeps the tests independent of their order.
class Cli : public ::testing::Test {
protected:
    // libDir and bareDir hold the same programs. Only libDir gets a database, so a run from
    // bareDir shows what happens when there is none.
    static inline fs::path root, libDir, bareDir;
    // samples[i][site] in uV, exactly as written to the recordings.
    static inline std::vector<std::vector<float>> samples;

    static void SetUpTestSuite() {
        root = tq::testdb::makeTempDir("cli");
        libDir = root / "lib";
        bareDir = root / "bare";
        // The library is stored under its soname, the name a dynamically linked program asks the
        // loader for.
        for (const fs::path &d : {libDir, bareDir}) {
            fs::create_directories(d);
            fs::copy_file(TQ_LIB_FILE, d / TQ_LIB_SONAME);
            fs::copy_file(TQ_CLI_EXE, d / "taliqor");
            // The example host links the library itself, as any host does.
            fs::copy_file(TQ_HOST_LIB_FILE, d / TQ_HOST_LIB_SONAME);
            // An empty macro means the example host was not built; the test that needs it then
            // skips itself.
            if (std::string(TQ_EXAMPLE_EXE) != "") fs::copy_file(TQ_EXAMPLE_EXE, d / "taliqor_example");
        }
        tq::testdb::writeDatabase(libDir.string(), tq::testdb::identityNorms);

        // Known tones: O1 40 uV at 10 Hz, O2 20 uV at 10 Hz, F3 30 uV at 20 Hz
        // (stored in mV, on a 50 uV offset that the high-pass removes); the
        // rest a mix with a deterministic jitter.
        std::vector<Channel> chans(19);
        // A fixed seed and unsigned arithmetic, which wraps by definition, give the same samples
        // on every run. The state carries on from one channel to the next, so their jitter
        // differs.
        unsigned lcg = 12345;
        samples.assign(kSamples, std::vector<float>(19));
        for (int c = 0; c < 19; ++c) {
            chans[c].label = kRecLabels[c];
            if (c == kF3) chans[c].unit = "mV";
            for (int i = 0; i < kSamples; ++i) {
                const double t = double(i) / kRate, w = 2 * std::numbers::pi;
                double v;
                if (c == kO1)
                    v = 40 * std::sin(w * 10 * t);
                else if (c == kO2)
                    v = 20 * std::sin(w * 10 * t + 0.5);
                else if (c == kF3)  // offset: a millivolt channel's zero reads back as a tiny residue
                    v = 30 * std::sin(w * 20 * t) + 50;
                else {
                    lcg = lcg * 1103515245u + 12345u;
                    // Channel c carries its own tone at 3 + c Hz with amplitude 10 + c, plus a 6
                    // Hz tone common to these channels. The jitter is a whole number from -3 to 3.
                    v = (10 + c) * std::sin(w * (3 + c) * t + c) + 8 * std::sin(w * 6 * t) +
                        double((lcg >> 16) % 7) - 3;
                }
                // Rounding to whole microvolts lets the recordings and samples hold exactly the
                // same numbers, which the byte-for-byte comparisons need. The first value of O2 is
                // 20 sin(0.5) = 9.59, kept as 10.
                const int uv = static_cast<int>(std::lround(v));
                chans[c].microvolts.push_back(uv);
                samples[i][c] = static_cast<float>(uv);
            }
        }
        tq::clitest::writeEdf((root / "rec.edf").string(), chans, false, kRate);
        tq::clitest::writeEdf((root / "rec.bdf").string(), chans, true, kRate);
        // Only O1 and O2.
        tq::clitest::writeEdf((root / "two.edf").string(), {chans[kO1], chans[kO2]}, false, kRate);
        // Bad rates: 50 Hz, and 50 samples per 0.3 s.
        std::vector<Channel> shortPair = {chans[kO1], chans[kO2]};
        // 600 samples fill 12 whole records of 50.
        for (Channel &c : shortPair) c.microvolts.resize(600);
        tq::clitest::writeEdf((root / "rate50.edf").string(), shortPair, false, 50);
        // 50 samples in 0.3 s make 166.667 Hz. That lies inside the accepted range, so it has to
        // be turned down for not being whole.
        tq::clitest::writeEdf((root / "rate166.edf").string(), shortPair, false, 50, 30000);
        // O2 in microamperes.
        std::vector<Channel> amps = {chans[kO1], chans[kO2]};
        amps[1].unit = "uA";
        tq::clitest::writeEdf((root / "amps.edf").string(), amps, false, kRate);
        // Truncated: the last record cut short.
        const std::string whole = readText(root / "rec.edf");
        // The header is left as it was and still promises the full length. The temporary stream is
        // closed at the end of the statement, so the file is complete before a command opens it.
        std::ofstream(root / "cut.edf", std::ios::binary) << whole.substr(0, whole.size() - 1000);
        std::ofstream(root / "text.edf") << "subject,age\nS001,30\n";
        // As PhysioNet writes them: the annotation channel's prefilter filled in.
        std::string filled = whole;
        // The last 4 bytes of the 256-byte main header give the number of signals, annotation
        // channel included. The annotation channel is taken to be the last one.
        const std::size_t ns = std::stoul(whole.substr(252, 4)), annotation = ns - 1;
        // Confirms that assumption before the header is edited. Labels come first in the signal
        // header, 16 bytes for each signal.
        ASSERT_EQ(whole.substr(256 + 16 * annotation, 16), "EDF Annotations ");
        // The fields ahead of the prefilter take 136 bytes per signal, and a prefilter takes 80.
        // With 20 signals and the annotation channel at index 19, the offset is 256 + 2720 + 1520
        // = 4496. The text is 19 characters and replaces 19, so nothing after it moves.
        filled.replace(256 + 136 * ns + 80 * annotation, 19, "HP:0Hz LP:0Hz N:0Hz");
        std::ofstream(root / "filled.edf", std::ios::binary) << filled;
    }
    static void TearDownTestSuite() { tq::testdb::removeTree(root.string()); }

    // A fresh, empty folder for one run's output.
    static fs::path outDir(const std::string &name) {
        // Anything left under the same name is removed first, since several tests finish by
        // asserting that the folder is empty.
        const fs::path d = root / ("out-" + name);
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }

    // The iterator pair selects the range constructor, which converts each int to the int8_t the
    // library takes.
    static std::vector<int8_t> positions(const std::vector<int> &sites) { return {sites.begin(), sites.end()}; }

    // Keeps the order of the given sites, not database order, so the columns match a --channels
    // list written in that order.
    static std::vector<std::vector<float>> pick(const std::vector<int> &sites) {
        std::vector<std::vector<float>> out;
        for (const auto &s : samples) {
            out.emplace_back();
            for (int site : sites) out.back().push_back(s[site]);
        }
        return out;
    }

    // Writes bare floats with no header, all channels of one sample and then the next, as the
    // stream command reads them. The file is closed on return, so the path can go straight into a
    // shell command.
    static std::string rawInput(const std::vector<std::vector<float>> &frames, const std::string &name) {
        const fs::path p = root / name;
        std::ofstream f(p, std::ios::binary);
        for (const auto &s : frames) f.write(reinterpret_cast<const char *>(s.data()), s.size() * sizeof(float));
        return p.string();
    }
};

std::vector<int> allSites() {
    std::vector<int> s;
    for (int i = 0; i < 19; ++i) s.push_back(i);
    return s;
}

// Builds the value of a --channels option, for example "O1,O2".
std::string join(const std::vector<int> &sites) {
    std::string s;
    for (int p : sites) {
        if (!s.empty()) s += ',';
        s += kSites[p];
    }
    return s;
}

// Runs the command on a recording and the library on the samples that recording was made from, and
// requires identical bytes.
TEST_F(Cli, ScoreWritesWhatTheLibraryComputesOnTheSameSamples) {
    // The four-channel case mixes a decorated label, an old name, a lower-case new name and an
    // order that is not the database's. It must resolve to O2, T3, T6, F3 in just that order.
    const struct {
        const char *name, *file, *channels;
        std::vector<int> sites;
        int every;
    } cases[] = {
        {"all19", "rec.edf", "", allSites(), 1},
        {"bdf19every7", "rec.bdf", "", allSites(), 7},
        {"two", "rec.edf", "O1,O2", {kO1, kO2}, 3},
        {"four", "rec.bdf", "EEG O2-REF,T3,p8,F3", {kO2, 7, 16, kF3}, 1},
    };
    Library lib(libDir / TQ_LIB_SONAME);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = outDir(c.name);
        // The quotes keep a label with a space in it, such as "EEG O2-REF", as a single argument.
        const std::string channels = *c.channels ? std::string(" --channels \"") + c.channels + "\"" : "";
        const Result r = shell(libDir.string() + "/taliqor score " + (root / c.file).string() +
                                   " --age 30 --eyes closed --every " + std::to_string(c.every) + channels +
                                   " --out result.npy",
                               out);
        ASSERT_EQ(r.status, 0) << r.err;
        const Npy npy = readNpy(out / "result.npy");
        const int nch = static_cast<int>(c.sites.size()), rows = 3 * nch + 3 * nch * (nch - 1) / 2;
        // Rounded up, because sample 0 always gives a frame. With a step of 3, 800 samples give
        // 802 / 3 = 267 frames, the last from sample 798.
        const long frames = (kSamples + c.every - 1) / c.every;
        ASSERT_EQ(npy.shape, (std::vector<long>{frames, rows, kColumns}));

        // The library is fed every sample whatever the step, as its results depend on the samples
        // before. The step only selects which frames are compared: file frame f against direct
        // frame f * every.
        const std::vector<float> direct = lib.frames(positions(c.sites), pick(c.sites));
        const std::size_t frame = static_cast<std::size_t>(rows) * kColumns;
        // Bytes are compared and not floats, because zco can hold NaN and NaN never equals itself.
        for (long f = 0; f < frames; ++f)
            ASSERT_EQ(std::memcmp(npy.data.data() + f * frame, direct.data() + f * c.every * frame,
                                  frame * sizeof(float)),
                      0)
                << "frame " << f;

        // The description is written beside the array under the same stem. It must give the
        // database names, whatever spelling was used on the command line or in the recording.
        const auto json = nlohmann::json::parse(readText(out / "result.json"));
        nlohmann::json names = nlohmann::json::array();
        for (int i = 0; i < nch; ++i) names.push_back(kSites[c.sites[i]]);
        EXPECT_EQ(json["channels"], names) << json.dump(1);
        EXPECT_EQ(json["shape"], nlohmann::json({frames, long(rows), 10L}));
        EXPECT_EQ(json["frame_sample"]["step"], c.every);
    }
}

// Absolute power of a tone of amplitude A is its mean square A^2/2; with
// unit norms the Z is its log10.  F3 is stored in millivolts: a missed
// conversion would move its Z by 6.
TEST_F(Cli, FilledAnnotationHeaderFieldsAreReadPast) {
    // TMPDIR points to a folder used by this test alone, so finding it empty at the end says
    // something about these two runs and no others.
    const fs::path out = outDir("filled"), tmp = outDir("filled-tmp");
    for (const char *file : {"rec.edf", "filled.edf"}) {
        const Result r = shell("TMPDIR=" + tmp.string() + " " + libDir.string() + "/taliqor score " +
                                   (root / file).string() +
                                   " --age 30 --eyes closed --channels O1,O2 --out " + file + ".npy",
                               out);
        ASSERT_EQ(r.status, 0) << r.err;
        // Works in both directions: the notice must appear for the filled header and must not
        // appear for the ordinary one.
        EXPECT_EQ(r.err.find("annotation channel's transducer or prefilter field is not blank") != std::string::npos,
                  std::string(file) == "filled.edf")
            << r.err;
    }
    EXPECT_EQ(readText(out / "filled.edf.npy"), readText(out / "rec.edf.npy"));
    EXPECT_TRUE(fs::is_empty(tmp));  // the blanked copy is gone
}

TEST_F(Cli, ToneAmplitudesComeThroughInMicrovolts) {
    const fs::path out = outDir("tones");
    const Result r = shell(libDir.string() + "/taliqor score " + (root / "rec.edf").string() +
                               " --age 30 --eyes closed --every 1 --out z.npy",
                           out);
    ASSERT_EQ(r.status, 0) << r.err;
    const Npy npy = readNpy(out / "z.npy");
    // The last of the 800 frames, when the filters have had the whole recording to settle. The
    // expected values are log10(800) = 2.903 for O1, log10(200) = 2.301 for O2 and log10(450) =
    // 2.653 for F3.
    const float *last = npy.data.data() + (kSamples - 1) * 570 * kColumns;
    EXPECT_NEAR(last[kO1 * kColumns + kAlpha], std::log10(40.0 * 40 / 2), 0.02);
    EXPECT_NEAR(last[kO2 * kColumns + kAlpha], std::log10(20.0 * 20 / 2), 0.02);
    EXPECT_NEAR(last[kF3 * kColumns + kBeta], std::log10(30.0 * 30 / 2), 0.02);
}

// The summary's figures against the same statistics taken from the array:
// the mean of the finite Z-scores and the share within the norm, |Z| <= 1.96
// compared in double (the float nearest 1.96 lies outside), NaN left out and
// an infinite Z outside: the definition Python's summary and the live page
// share (zreading.h).
TEST_F(Cli, SummaryGivesMeanAndShareWithinTheNorm) {
    const fs::path out = outDir("summary");
    const Result r = shell(libDir.string() + "/taliqor score " + (root / "rec.edf").string() +
                               " --age 30 --eyes closed --every 1 --out z.npy",
                           out);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("Mean Z and share within the norm (|Z| <= 1.96), per band:"), std::string::npos) << r.out;
    // The array holds every frame; the summary is taken over the frames not
    // flagged as artifacts, which in these steady tones are all of them.
    ASSERT_NE(r.out.find("Artifacts: none found; every frame is in the figures above"), std::string::npos) << r.out;
    const Npy npy = readNpy(out / "z.npy");
    // zap occupies rows 0..18, zco rows 228+171.. of the 570.
    const struct {
        // zco begins after 57 channel rows and 171 zaa rows, at row 228, and ends at row 398.
        // printedColumn counts the mean-and-share pairs along a printed line from 0, which is not
        // the order of the blocks in the array.
        int firstRow, rows, column, printedColumn;
    } checks[] = {{0, 19, kAlpha, 0}, {0, 19, kBeta, 0}, {399 - 171, 171, kAlpha, 3}};
    for (const auto &c : checks) {
        double sum = 0;
        // Two counts are needed because the figures have different denominators. For Z-scores 1,
        // 3, infinity and NaN, n is 3 and finite is 2, so the mean is 2 and the share 1 in 3.
        long n = 0, finite = 0, within = 0;
        for (long f = 0; f < kSamples; ++f)
            for (int row = c.firstRow; row < c.firstRow + c.rows; ++row) {
                const float z = npy.data[(f * 570 + row) * kColumns + c.column];
                if (std::isnan(z)) continue;  // undefined: left out of both figures
                ++n;
                within += std::fabs(double(z)) <= 1.96;
                if (std::isinf(z)) continue;  // outside the norm, but not in the mean
                sum += z;
                ++finite;
            }
        // The leading newline restricts the match to the start of a line, so the same words
        // elsewhere in the output are not picked up.
        const std::string bandRow = c.column == kAlpha ? "\nalpha 8-12" : "\nbeta 12-25";
        const auto at = r.out.find(bandRow);
        ASSERT_NE(at, std::string::npos) << r.out;
        std::istringstream line(r.out.substr(at + bandRow.size()));
        double mean = 0, share = 0;
        // Each pass overwrites the last, so the wanted pair is what remains after the loop. The
        // char takes the percent sign, which would otherwise stop the next number from being read.
        for (int col = 0; col <= c.printedColumn; ++col) {
            char percent;
            line >> mean >> share >> percent;
        }
        // The tolerances leave room for the rounding of the printed figures: half of 0.01 for the
        // mean and half of 0.1 for the share, with a little to spare.
        EXPECT_NEAR(mean, sum / finite, 0.006) << bandRow << " column " << c.printedColumn;
        EXPECT_NEAR(share, 100.0 * within / n, 0.06) << bandRow << " column " << c.printedColumn;
    }
}

// Stream emits one frame per input sample, so the reference is scored with --every 1. The names
// are joined in the same order in which the raw input is laid out.
TEST_F(Cli, StreamThroughAPipeGivesTheFramesOfScore) {
    const struct {
        const char *name;
        std::vector<int> sites;
    } cases[] = {{"stream19", allSites()}, {"stream2", {kO1, kO2}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = outDir(c.name);
        const std::string channels = join(c.sites);
        ASSERT_EQ(shell(libDir.string() + "/taliqor score " + (root / "rec.edf").string() +
                            " --age 30 --eyes closed --channels " + channels + " --every 1 --out z.npy",
                        out)
                      .status,
                  0);
        const std::string input = rawInput(pick(c.sites), std::string(c.name) + ".f32");
        const Result r = shell("cat " + input + " | " + libDir.string() + "/taliqor stream --rate 200 --channels " +
                                   channels + " --age 30 --eyes closed > frames.f32",
                               out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Npy npy = readNpy(out / "z.npy");
        const std::string frames = readText(out / "frames.f32");
        // Stream writes no header, so the sizes must agree exactly. This also keeps the comparison
        // below within both buffers.
        ASSERT_EQ(frames.size(), npy.data.size() * sizeof(float));
        EXPECT_EQ(std::memcmp(frames.data(), npy.data.data(), frames.size()), 0);
    }
}

TEST_F(Cli, StreamStopsCleanlyOnAShortFrameOrAClosedPipe) {
    const fs::path out = outDir("streamend");
    const std::vector<int> two = {kO1, kO2};
    const std::string input = rawInput(pick(two), "two.f32");
    const std::string cmd = libDir.string() + "/taliqor stream --rate 200 --channels O1,O2 --age 30 --eyes closed";

    // Three stray bytes after the last whole frame.
    Result r = shell("(cat " + input + "; printf abc) | " + cmd + " > frames.f32", out);
    // A 2-channel frame is two floats, 8 bytes, so the stray 3 cannot complete one. The run fails,
    // yet the 800 frames before them must still be written in full.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the input ended inside a frame (3 of 8 bytes) after 800 whole frames"), std::string::npos)
        << r.err;
    EXPECT_EQ(readText(out / "frames.f32").size(), 800u * 90 * sizeof(float));  // 9 rows of 10

    // A reader that leaves after 1000 bytes.
    r = shell("cat " + input + " " + input + " | " + cmd + " | head -c 1000 > /dev/null; exit ${PIPESTATUS[1]}", out);
    // PIPESTATUS[1] is the status of stream, the second command of the pipeline; the pipeline's
    // own status would normally be that of head. The doubled input makes 1600 frames of 360 bytes,
    // 576000 in all, so stream still has much to write after head has gone.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the output was closed by its reader"), std::string::npos) << r.err;

    // The same input from a named file, and through a FIFO.
    r = shell(cmd + " " + input + " > named.f32", out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readText(out / "named.f32"), readText(out / "frames.f32"));
    // The writer runs in the background because opening a FIFO blocks until the other end is
    // opened too.
    r = shell("mkfifo pipe && (cat " + input + " > pipe &) && " + cmd + " pipe > fifo.f32", out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readText(out / "fifo.f32"), readText(out / "frames.f32"));
}

TEST_F(Cli, StreamRejectsBadArgumentsBeforeWritingAnything) {
    // dir chooses the folder with the database or the one without, and message is a part of the
    // expected error text. The rates 99 and 2049 lie just beyond the two limits, and T7 counts as
    // a repeat because it is another name for T3.
    const struct {
        const char *dir, *args, *message;
    } cases[] = {
        {"lib", "--rate 99 --channels O1,O2 --age 30 --eyes open", "sampling rate 99 Hz lies outside 100 to 2048"},
        {"lib", "--rate 2049 --channels O1,O2 --age 30 --eyes open", "lies outside 100 to 2048"},
        {"lib", "--rate 160.5 --channels O1,O2 --age 30 --eyes open", "--rate must be a whole number"},
        {"lib", "--rate 160 --channels O1 --age 30 --eyes open", "name 2, 4 or 19 channels"},
        {"lib", "--rate 160 --channels O1,Qq --age 30 --eyes open", "unknown channel 'Qq'"},
        {"lib", "--rate 160 --channels O1,T3,T7,Cz --age 30 --eyes open", "'T7' is named twice"},
        {"lib", "--rate 160 --channels O1,O2 --age 30 --eyes shut", "--eyes must be open or closed"},
        {"lib", "--rate 160 --channels O1,O2 --eyes open", "--age is required"},
        {"lib", "--rate 160 --channels O1,O2 --age 250 --eyes open",
         "the age lies outside 0 to 200 years or is not a number (code -13)"},
        {"lib", "--rate 160 --channels O1,O2 --age 30 --eyes open --hardware 5",
         "the amplifier code lies outside 0 to 30 or has no correction curve (code -17)"},
        {"bare", "--rate 160 --channels O1,O2 --age 30 --eyes open", "bare/TQNORM cannot be used: no such folder"},
    };
    for (const auto &c : cases) {
        // The 8 bytes are one whole frame for two channels, so there is input to act on. Empty
        // output therefore shows that the arguments were refused before any frame was scored.
        const Result r = shell("printf 12345678 | " + (root / c.dir / "taliqor").string() + " stream " + c.args,
                               root);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
}

TEST_F(Cli, ScoreRejectsBadInputWithOneMessageAndNoOutput) {
    const struct {
        const char *dir, *args, *message;
    } cases[] = {
        {"lib", "rate50.edf --channels O1,O2", "is sampled at 50 Hz, outside 100 to 2048 Hz"},
        {"lib", "rate166.edf --channels O1,O2", "is sampled at 166.667 Hz, not a whole number"},
        {"lib", "two.edf", "the recording lacks Fp1, Fp2"},
        {"lib", "two.edf --channels O1,Fz", "missing channel: the recording has no channel for Fz"},
        {"lib", "two.edf --channels O1,Xy", "unknown channel 'Xy'"},
        {"lib", "amps.edf --channels O1,O2", "channel 'O2' is in 'uA', not a voltage"},
        {"lib", "cut.edf", "cut.edf: not a valid EDF, EDF+ or BDF file"},
        {"lib", "text.edf", "text.edf: too short for an EDF, EDF+ or BDF file"},
        {"lib", "absent.edf", "absent.edf: no such file"},
        {"lib", "rec.edf --age 250", "the age lies outside 0 to 200 years"},
        {"lib", "rec.edf --every 0", "--every must be a whole number of at least 1"},
        {"bare", "rec.edf", "bare/TQNORM cannot be used: no such folder; name a folder holding the twelve database files"},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Each case gets a numbered folder of its own, so that a file left by one cannot be blamed
        // on another.
        const fs::path out = outDir("bad" + std::to_string(n++));
        std::string args = c.args;
        // Supplies an age unless the case tests the age itself.
        if (args.find("--age") == std::string::npos) args += " --age 30";
        // The path is joined to the whole argument string, so each entry has to begin with the
        // file name, followed by its options.
        const Result r = shell((root / c.dir / "taliqor").string() + " score " + (root / args).string() +
                                   " --eyes closed --out z.npy",
                               out);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        // Exactly one newline means a single line of explanation, with no usage text or second
        // message after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(fs::is_empty(out)) << c.args;  // no array, sidecar or partial file
    }
}

// Interrupted while the array is being written: the partial file goes.
TEST_F(Cli, InterruptedScoreLeavesNoFile) {
    if (!fs::exists(fs::path(TQ_REPO_DIR) / "data" / "S001R02.edf")) GTEST_SKIP() << "data/S001R02.edf is absent";
    const fs::path out = outDir("interrupt");
    // The loop looks for the partial file every 0.01 s, up to 500 times, so the signal normally
    // arrives during writing. A step of 1 gives a large array and a longer chance: 9600 frames of
    // 22800 bytes, about 219 MB. Wait then hands on the command's own exit status. Without job
    // control a shell starts background jobs with SIGINT ignored, so the command has to install a
    // handler for this to work.
    const Result r = shell(libDir.string() + "/taliqor demo --every 1 --out z.npy & pid=$!; "
                                             "for i in $(seq 500); do ls .z.npy.partial-* >/dev/null 2>&1 && break; "
                                             "sleep 0.01; done; kill -INT $pid; wait $pid",
                           out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("taliqor: interrupted; no output written"), std::string::npos) << r.err;
    // The partial file's name starts with a dot, and is_empty counts such files as well.
    EXPECT_TRUE(fs::is_empty(out));
}

// A missing or unreadable option ends with status 2 and the usage text, whereas unusable input
// ends with status 1.
TEST_F(Cli, ScoreRequiresAgeAndEyes) {
    for (const char *args : {"--eyes closed", "--age 30", "--age thirty --eyes closed"}) {
        const Result r = shell(libDir.string() + "/taliqor score " + (root / "rec.edf").string() + " " + args, root);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
}

TEST_F(Cli, ExampleHostRunsEveryVariant) {
    if (std::string(TQ_EXAMPLE_EXE).empty()) GTEST_SKIP() << "the example host is not built";
    // Run from inside the folder, as the program is named by a relative path.
    Result r = shell("./taliqor_example", libDir);
    EXPECT_EQ(r.status, 0) << r.err;
    // Its 2-channel session is O1 with a 40 uV alpha tone: log10(40^2/2).
    EXPECT_NE(r.out.find(" 2 channels, 1 pairs: 320 samples, handle 1; last sample: zap alpha 2.903"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("19 channels, 171 pairs: 320 samples"), std::string::npos);

    // Fed a raw recording, its 2-channel session (O1 O2) ends where the command's does.
    const fs::path out = outDir("example");
    ASSERT_EQ(shell("./taliqor score " + (root / "rec.edf").string() +
                        " --age 30 --eyes closed --channels O1,O2 --every 1 --out " + (out / "z.npy").string(),
                    libDir)
                  .status,
              0);
    const Npy npy = readNpy(out / "z.npy");
    char expected[96];
    // Builds the text the example must print from the command's own array. A 2-channel frame has
    // 90 floats and O1 is its first row, so the last frame's alpha value lies at 799 * 90 + 2.
    std::snprintf(expected, sizeof expected, " 2 channels, 1 pairs: %d samples, handle 1; last sample: zap alpha %.3f,",
                  kSamples, npy.data[(kSamples - 1) * 90 + kAlpha]);
    // The raw file holds all 19 channels in database order, and 200 is its sampling rate.
    r = shell("./taliqor_example " + rawInput(samples, "all19.f32") + " 200", libDir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
    EXPECT_NE(r.out.find("19 channels, 171 pairs: 800 samples"), std::string::npos);

    r = shell("./taliqor_example", bareDir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Initial failed: the normative database could not be loaded"), std::string::npos) << r.err;
}

// The bundled recording, and its occipital alpha power against a DFT of the
// raw O1 signal: mean square of the 8-12 Hz part from Parseval.
TEST_F(Cli, DemoScoresTheBundledRecording) {
    const fs::path edf = fs::path(TQ_REPO_DIR) / "data" / "S001R02.edf";
    if (!fs::exists(edf)) GTEST_SKIP() << "data/S001R02.edf is absent";
    const fs::path out = outDir("demo");
    const Result r = shell(libDir.string() + "/taliqor demo --out demo.npy", out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("assumed age 18"), std::string::npos);
    EXPECT_NE(r.out.find("19 channels at 160 Hz, 9600 samples (60.0 s), age 18, eyes closed"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nalpha 8-12"), std::string::npos);
    const Npy npy = readNpy(out / "demo.npy");
    ASSERT_EQ(npy.shape, (std::vector<long>{600, 570, 10}));  // every 16th sample

    edf_hdr_struct hdr{};
    ASSERT_EQ(edfopen_file_readonly(edf.c_str(), &hdr, EDFLIB_DO_NOT_READ_ANNOTATIONS), 0);
    int o1 = -1;
    // Labels are padded with spaces in the file; the trailing space in the pattern makes sure the
    // name ends there.
    for (int s = 0; s < hdr.edfsignals; ++s)
        if (std::string(hdr.signalparam[s].label).starts_with("O1.. ")) o1 = s;
    ASSERT_GE(o1, 0);
    std::vector<double> x(9600);
    ASSERT_EQ(edfread_physical_samples(hdr.handle, o1, 9600, x.data()), 9600);
    edfclose_file(hdr.handle);

    // Skip the first two seconds, where the filters settle.
    const int skip = 320, n = 9600 - skip;
    double mean = 0, power = 0, measured = 0;
    for (int i = skip; i < 9600; ++i) mean += x[i] / n;
    // The lines run from 464, at 8 Hz, up to but not including 696, at 12 Hz, so the upper edge is
    // not counted in this band.
    for (int k = 8 * n / 160; k < 12 * n / 160; ++k) {
        // The factor for each sample comes from multiplying the previous one by this step, which
        // saves a sine and a cosine per sample.
        const std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi * k / n);
        std::complex<double> X = 0, turn = 1;
        for (int i = 0; i < n; ++i, turn *= step) X += (x[skip + i] - mean) * turn;
        // The 2 accounts for the matching negative frequency. A tone of amplitude A on a line has
        // |X| = A n / 2, so this adds A^2 / 2, its mean square.
        power += 2 * std::norm(X) / (double(n) * n);
    }
    int frames = 0;
    // Frame f comes from sample 16 f, so starting at 20 leaves out the same 2 s as the DFT. Each Z
    // is turned back into power before averaging, since the mean of logarithms would not be the
    // logarithm of the mean power.
    for (int f = skip / 16; f < 600; ++f, ++frames)
        measured += std::pow(10.0, npy.data[(f * 570 + kO1) * 10 + kAlpha]);
    measured /= frames;
    // About 3630 uV^2 by the DFT; the band filters' edges allow a few percent.
    EXPECT_NEAR(std::log10(measured), std::log10(power), 0.03) << "library " << measured << ", DFT " << power;
}

// Recordings as published: eegmat with "EEG " labels, old temporal names and
// extra A2-A1 and ECG channels at 500 Hz; eegmmidb R01 (eyes open), whose
// annotation channel has a filled prefilter field.  Eyes-closed occipital
// alpha is well above eyes-open alpha in this subject.
TEST_F(Cli, PublishedRecordingsAreRead) {
    const fs::path shared = TQ_SHARED_EEG, bundled = fs::path(TQ_REPO_DIR) / "data" / "S001R02.edf";
    if (!fs::exists(shared / "eegmat" / "Subject00_1.edf") || !fs::exists(shared / "eegmmidb" / "S001R01.edf") ||
        !fs::exists(bundled))
        GTEST_SKIP() << "the shared recordings (../shared/data/eeg beside the repository) are absent";
    const fs::path out = outDir("published");
    const std::string cmd = libDir.string() + "/taliqor score ";

    Result r = shell(cmd + (shared / "eegmat" / "Subject00_1.edf").string() +
                         " --age 20 --eyes closed --channels T3,T4,T5,T6 --every 500 --out mat.npy",
                     out);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto json = nlohmann::json::parse(readText(out / "mat.json"));
    // The sidecar also keeps the labels as the recording spells them, in the order the channels
    // were asked for.
    EXPECT_EQ(json["recording_labels"], nlohmann::json({"EEG T3", "EEG T4", "EEG T5", "EEG T6"})) << json.dump(1);
    EXPECT_EQ(json["sampling_rate"], 500);
    // Four channels give 12 channel rows and 18 pair rows, 30 in all.
    EXPECT_EQ(readNpy(out / "mat.npy").shape, (std::vector<long>{182, 30, 10}));

    double alpha[2] = {};  // mean O1 alpha power, eyes open then closed, from 2 s on
    const fs::path runs[2] = {shared / "eegmmidb" / "S001R01.edf", bundled};
    // k is 0 for eyes open and 1 for eyes closed. The choice of file, the --eyes value and the
    // slot in alpha all follow from it.
    for (int k = 0; k < 2; ++k) {
        r = shell(cmd + runs[k].string() + " --age 30 --eyes " + (k ? "closed" : "open") +
                      " --channels O1,O2 --out run.npy",
                  out);
        ASSERT_EQ(r.status, 0) << r.err;
        const Npy npy = readNpy(out / "run.npy");
        // at() throws when the file could not be parsed and the shape is empty, so the test ends
        // there instead of indexing into nothing.
        const long frames = npy.shape.at(0);
        for (long f = 320; f < frames; ++f) alpha[k] += std::pow(10.0, npy.data[f * 90 + kAlpha]) / double(frames - 320);
    }
    // Both means are powers and not Z-scores, so a ratio of 10 corresponds to a difference of 1 in
    // Z.
    EXPECT_GT(alpha[1] / alpha[0], 10.0) << "closed " << alpha[1] << ", open " << alpha[0];
}

}  // namespace
