// taliqor live and replay over Lab Streaming Layer, run as programs beside
// sources and readers that this test opens itself.  Runs inside a network
// namespace with only the loopback device up (see loopback.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lsl_cpp.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

constexpr int kSites = 19;
// The 19 sites as assorted amplifiers label them.
const char *const kLabels[kSites] = {"EEG Fp1-REF", "Fp2", "F7", "F3-A1", "Fz", "F4", "F8", "T7", "C3", "Cz",
                                     "C4",          "T8",  "P7", "P3",    "Pz", "P4", "P8", "O1", "EEG O2-REF"};
constexpr int kFrameFloats = (3 * kSites + 3 * kSites * (kSites - 1) / 2) * 10;

std::string readText(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::string unique(const std::string &stem) { return stem + "-" + std::to_string(getpid()); }

// A program run in the background, its output in files; killed if still
// running when it goes out of scope.
class Child {
public:
    Child(const std::vector<std::string> &args, const fs::path &dir, const std::string &tag)
        : out_(dir / (tag + ".out")), err_(dir / (tag + ".err")) {
        pid_ = fork();
        if (pid_ == 0) {
            const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            chdir(dir.c_str());
            std::vector<char *> argv;
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child() {
        if (running()) {
            kill(SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void kill(int sig) { ::kill(pid_, sig); }
    // Exit status, or -1 after timeout seconds (the program is then killed).
    int wait(double timeout) {
        if (done_) return status_;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    std::string err() const { return readText(err_); }
    // Waits up to a minute for text on standard error; false if it never comes.
    bool said(const std::string &text) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (err().find(text) == std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return err().find(text) != std::string::npos;
    }
    std::string out() const { return readText(out_); }

private:
    bool running() const { return pid_ > 0 && !done_; }
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
    fs::path out_, err_;
};

std::vector<std::string> liveArgs(const std::string &query, std::vector<std::string> more) {
    std::vector<std::string> a = {TQ_CLI_EXE, "live", "--from-lsl", query, "--age", "18", "--eyes", "closed"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// The float32 data of an NPY file (header skipped) and its frame count.
struct Npy {
    long frames = -1;
    std::string data;
};
Npy readNpy(const fs::path &p, long frameFloats = kFrameFloats) {
    const std::string bytes = readText(p);
    Npy n;
    if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) return n;
    const std::size_t len = static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
    const std::string dict = bytes.substr(10, len);
    n.frames = std::stol(dict.substr(dict.find("'shape': (") + 10));
    n.data = bytes.substr(10 + len);
    EXPECT_EQ(n.data.size(), std::size_t(n.frames) * frameFloats * sizeof(float)) << p;
    return n;
}

// A sidecar, parsed; an object with "unparsed" set when it is not JSON.
nlohmann::json readJson(const fs::path &p) {
    const std::string text = readText(p);
    try {
        return nlohmann::json::parse(text);
    } catch (const std::exception &e) {
        ADD_FAILURE() << p << " is not JSON: " << e.what() << "\n" << text;
        return {{"unparsed", true}};
    }
}

// A test source: 19 channels of a deterministic mix of sines, in microvolts
// times scale, at rate (0: irregular).
struct SourceLayout {
    std::vector<std::string> labels;
    double rate = 250;
    std::string unit = "microvolts";
    lsl::channel_format_t format = lsl::cf_float32;
    double scale = 1;  // per microvolt
};

double microvolts(int channel, long i, double rate) {
    const double t = i / rate, two = 2 * std::numbers::pi;
    return 30 * std::sin(two * (8 + 0.25 * channel) * t + channel) + 12 * std::sin(two * 5.5 * t + 0.3 * channel) +
           6 * std::sin(two * (21 + channel % 3) * t);
}

std::unique_ptr<lsl::stream_outlet> openSource(const std::string &name, const SourceLayout &s,
                                               const std::string &type = "EEG", int32_t bufferSeconds = 360) {
    lsl::stream_info info(name, type, static_cast<int32_t>(s.labels.size()), s.rate, s.format, name + "-id");
    lsl::xml_element chans = info.desc().append_child("channels");
    for (const auto &l : s.labels) {
        lsl::xml_element c = chans.append_child("channel");
        c.append_child_value("label", l);
        c.append_child_value("unit", s.unit);
    }
    return std::make_unique<lsl::stream_outlet>(info, 0, bufferSeconds);
}

// Samples 0..samples-1 of the test signal, stamped t0 + i / rate.  With
// reversed, the stream's channels carry the signal of the channels in
// reverse order (for labels given in reverse).
void push(lsl::stream_outlet &out, const SourceLayout &s, long samples, double t0, std::vector<double> *stamps = nullptr,
          bool reversed = false) {
    std::vector<double> v(s.labels.size());
    for (long i = 0; i < samples; ++i) {
        for (std::size_t c = 0; c < v.size(); ++c)
            v[reversed ? v.size() - 1 - c : c] = microvolts(int(c), i, s.rate) * s.scale;
        const double ts = t0 + i / s.rate;
        out.push_sample(v.data(), ts);
        if (stamps) stamps->push_back(ts);
    }
}

SourceLayout sites19() {
    SourceLayout s;
    s.labels.assign(kLabels, kLabels + kSites);
    return s;
}

// True when no network device but loopback is up: LSL traffic cannot leave.
bool loopbackOnly() {
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    bool only = true;
    for (const ifaddrs *i = all; i; i = i->ifa_next)
        if ((i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK)) only = false;
    freeifaddrs(all);
    return only;
}

class Lsl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!loopbackOnly()) GTEST_SKIP() << "network devices other than loopback are up; run through loopback.sh";
    }
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / unique("taliqor-lsl");
        fs::create_directories(dir_);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // The bundled recording scored every 4th sample, computed once.
    static const Npy &scored() {
        static const Npy n = [] {
            Child score({TQ_CLI_EXE, "score", TQ_RECORDING, "--age", "18", "--eyes", "closed", "--every", "4", "--out",
                         "score.npy"},
                        dir_, "score");
            EXPECT_EQ(score.wait(120), 0) << score.err();
            return readNpy(dir_ / "score.npy");
        }();
        return n;
    }

    static fs::path dir_;
};
fs::path Lsl::dir_;

TEST_F(Lsl, ReplayIntoLive_GivesTheRowsOfScore_NoneLost) {
    const Npy &score = scored();
    ASSERT_GT(score.frames, 0);
    const std::string name = unique("replay");
    Child live(liveArgs("name='" + name + "'", {"--every", "4", "--out", "live.npy", "--source-wait", "1",
                                               "--resolve-timeout", "20"}),
               dir_, "live");
    Child replay({TQ_CLI_EXE, "replay", TQ_RECORDING, "--to-lsl", name, "--speed", "20"}, dir_, "replay");
    ASSERT_EQ(replay.wait(120), 0) << replay.err();
    ASSERT_EQ(live.wait(60), 0) << live.err();
    EXPECT_NE(live.err().find("did not return"), std::string::npos) << live.err();
    // The whole file, header included: every sample arrived, in order, and
    // was scored exactly as score scores the recording.
    const std::string got = readText(dir_ / "live.npy"), want = readText(dir_ / "score.npy");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "live.npy and score.npy differ";
    const nlohmann::json json = readJson(dir_ / "live.json");
    EXPECT_EQ(json["samples"], readJson(dir_ / "score.json")["samples"]);
    EXPECT_TRUE(json["source"]["source_id"].get<std::string>().starts_with("taliqor-replay:")) << json.dump();
    EXPECT_EQ(json["gaps"].size(), 0u) << json.dump();
}

// The ZScore stream carries every --lsl-every-th sample, each with its EEG
// sample's time stamp, to the last one pushed; --out keeps its own default of
// about ten frames a second, the same values.
TEST_F(Lsl, ZScoreStream_DescribesItself_AndCarriesEachEegSamplesTimeStamp) {
    const std::string src = unique("eeg"), zname = unique("z");
    const SourceLayout layout = sites19();
    auto outlet = openSource(src, layout);
    constexpr long kSamples = 1000;  // 4 s at 250/s; every 5th published, every 25th written
    Child live(liveArgs("name='" + src + "'", {"--lsl-every", "5", "--seconds", "4", "--to-lsl", zname, "--out",
                                              "z.npy", "--hardware", "0"}),
               dir_, "live-z");

    const auto found = lsl::resolve_stream("name='" + zname + "'", 1, 20.0);
    ASSERT_EQ(found.size(), 1u) << live.err();
    // Recovering, so that the end of the stream is read to its last sample
    // rather than cut off by the loss of the outlet.
    lsl::stream_inlet zin(found[0], 360, 0, true);
    lsl::stream_info info = zin.info(10.0);
    EXPECT_EQ(info.type(), "ZScore");
    EXPECT_EQ(info.channel_count(), kFrameFloats + 1);  // the Z-scores, then the artifact channel
    EXPECT_EQ(info.nominal_srate(), 50.0);
    EXPECT_EQ(info.channel_format(), lsl::cf_float32);
    std::vector<std::string> labels, units, norms;
    for (lsl::xml_element c = info.desc().child("channels").child("channel"); !c.empty(); c = c.next_sibling("channel")) {
        labels.push_back(c.child_value("label"));
        units.push_back(c.child_value("unit"));
        norms.push_back(c.child_value("norms"));
    }
    ASSERT_EQ(labels.size(), std::size_t(kFrameFloats) + 1);
    EXPECT_EQ(labels.back(), "artifact");
    EXPECT_EQ(units.back(), "bitmask");
    // Rows: zap zrp zpr (19 each), then zaa zco zpha (171 pairs each); 10 columns.
    const int zrp = 19 * 10, zpr = 38 * 10, zaa = 57 * 10, zco = zaa + 171 * 10, zpha = zco + 171 * 10;
    const struct {
        int index;
        const char *label;
    } expected[] = {{0, "zap/Fp1/delta"},        {2, "zap/Fp1/alpha"},         {7 * 10 + 3, "zap/T3/beta"},
                    {zrp + 18 * 10 + 4, "zrp/O2/high_beta"}, {zpr, "zpr/Fp1/delta:theta"},
                    {zaa + 10, "zaa/Fp1-F7/delta"},          {zco + 3 * 10 + 3, "zco/Fp1-Fz/beta"},
                    {zpha + 170 * 10 + 9, "zpha/O1-O2/alpha2"}};
    for (const auto &e : expected) EXPECT_EQ(labels[e.index], e.label) << e.index;
    EXPECT_EQ(std::count(units.begin(), units.end(), "z"), kFrameFloats);
    EXPECT_EQ(std::count(norms.begin(), norms.end(), "1"), kFrameFloats);  // the bundled norms cover the subject
    EXPECT_STREQ(info.desc().child("subject").child_value("age"), "18");
    EXPECT_STREQ(info.desc().child("subject").child_value("eyes"), "closed");
    EXPECT_STREQ(info.desc().child_value("hardware"), "0");
    EXPECT_NE(std::string(info.desc().child_value("norms")), "");
    EXPECT_EQ(info.desc().child("input").child_value("name"), src);
    EXPECT_EQ(info.desc().child("input").child_value("source_id"), src + "-id");

    zin.open_stream(10.0);
    ASSERT_TRUE(outlet->wait_for_consumers(20.0)) << live.err();
    std::vector<double> stamps;
    push(*outlet, layout, kSamples, lsl::local_clock(), &stamps);

    std::vector<float> z(kFrameFloats + 1);
    std::vector<std::string> received;
    for (long k = 0; k < kSamples / 5; ++k) {
        const double ts = zin.pull_sample(z, 60.0);
        ASSERT_EQ(ts, stamps[5 * k]) << "Z sample " << k << "\n" << live.err();
        received.emplace_back(reinterpret_cast<const char *>(z.data()), kFrameFloats * sizeof(float));
    }
    ASSERT_EQ(live.wait(60), 0) << live.err();
    EXPECT_NE(live.err().find("--seconds reached"), std::string::npos) << live.err();
    EXPECT_NE(live.err().find("writing z.npy: 1 frame in 25 samples"), std::string::npos) << live.err();
    const Npy file = readNpy(dir_ / "z.npy");
    ASSERT_EQ(file.frames, kSamples / 25);
    const std::size_t frameBytes = std::size_t(kFrameFloats) * sizeof(float);
    for (long f = 0; f < file.frames; ++f)
        EXPECT_TRUE(file.data.compare(f * frameBytes, frameBytes, received[5 * f]) == 0) << "frame " << f;
    const nlohmann::json json = readJson(dir_ / "z.json");
    EXPECT_EQ(json["samples"], kSamples);
    EXPECT_EQ(json["frame_sample"]["step"], 25);
    EXPECT_EQ(json["zscore_stream"]["every"], 5);
}

// The same signal in other units, or in an unknown unit with --unit given,
// scores as in microvolts.
TEST_F(Lsl, StatedUnits_AreConvertedToMicrovolts) {
    const struct {
        const char *unit;
        lsl::channel_format_t format;
        double scale;
        const char *option;
        float tolerance;
    } cases[] = {{"microvolts", lsl::cf_float32, 1, nullptr, 0},
                 {"V", lsl::cf_double64, 1e-6, nullptr, 1e-3f},
                 {"millivolts", lsl::cf_double64, 1e-3, nullptr, 1e-3f},
                 {"counts", lsl::cf_float32, 1, "uV", 0}};
    std::string reference;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.unit);
        SourceLayout layout = sites19();
        layout.unit = c.unit;
        layout.format = c.format;
        layout.scale = c.scale;
        const std::string src = unique(std::string("unit-") + c.unit);
        auto outlet = openSource(src, layout);
        std::vector<std::string> more = {"--every", "25", "--seconds", "2", "--out", "u.npy"};
        if (c.option) more.insert(more.end(), {"--unit", c.option});
        Child live(liveArgs("name='" + src + "'", more), dir_, "live-unit");
        ASSERT_TRUE(outlet->wait_for_consumers(20.0)) << live.err();
        push(*outlet, layout, 500, lsl::local_clock());
        ASSERT_EQ(live.wait(60), 0) << live.err();
        const Npy n = readNpy(dir_ / "u.npy");
        ASSERT_EQ(n.frames, 20);
        if (reference.empty()) {
            reference = n.data;
            continue;
        }
        const auto *a = reinterpret_cast<const float *>(reference.data());
        const auto *b = reinterpret_cast<const float *>(n.data.data());
        int off = 0;
        for (std::size_t i = 0; i < reference.size() / sizeof(float); ++i)
            off += std::isnan(a[i]) != std::isnan(b[i]) || std::fabs(a[i] - b[i]) > c.tolerance;
        EXPECT_EQ(off, 0);
    }
}

TEST_F(Lsl, StreamsLiveCannotScore_AreRefusedWithTheReason) {
    SourceLayout unmappable = sites19();
    unmappable.labels = {"ch1", "ch2", "ch3", "ch4", "ch5", "ch6", "ch7", "ch8"};
    SourceLayout irregular = sites19();
    irregular.rate = lsl::IRREGULAR_RATE;
    SourceLayout slow = sites19();
    slow.rate = 50;
    SourceLayout furlongs = sites19();
    furlongs.unit = "furlongs";
    SourceLayout twiceFp1 = sites19();
    twiceFp1.labels.push_back("EEG Fp1-LE");
    const struct {
        const char *what;
        const SourceLayout *layout;  // nullptr: no stream at all
        int copies;
        std::vector<const char *> said;
        std::vector<const char *> notSaid = {};
        const char *resolveTimeout = "3";
    } cases[] = {
        {"unmappable", &unmappable, 1, {"'ch1', 'ch2'", "name 0 of the 19", "2, 4 or all 19"}},
        {"irregular", &irregular, 1, {"irregular rate"}},
        {"slow", &slow, 1, {"50", "100 to 2048"}},
        {"furlongs", &furlongs, 1, {"'furlongs'", "--unit"}},
        {"absent", nullptr, 0, {"no LSL stream matches", "--resolve-timeout"}},
        {"twice", &irregular, 2, {"more than one LSL stream matches", "source_id="}},
        {"a site twice", &twiceFp1, 1, {"'EEG Fp1-REF', 'EEG Fp1-LE'", "label of its own"}, {"--channels"}},
        {"a wait of 1e300 s", &furlongs, 1, {"--resolve-timeout must be", "at most 86400"}, {"waited"}, "1e300"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string type = unique(std::string("T") + c.what);
        std::vector<std::unique_ptr<lsl::stream_outlet>> outlets;
        for (int i = 0; i < c.copies; ++i) outlets.push_back(openSource(type + std::to_string(i), *c.layout, type));
        // Every outlet answers before live looks (a busy machine starts their responders late).
        if (c.copies > 1) {
            ASSERT_EQ(lsl::resolve_stream("type='" + type + "'", c.copies, 60.0).size(), std::size_t(c.copies));
        }
        Child live(liveArgs("type='" + type + "'", {"--out", "never.npy", "--resolve-timeout", c.resolveTimeout}),
                   dir_, "refused");
        EXPECT_EQ(live.wait(60), 1);
        const std::string err = live.err();
        for (const char *s : c.said) EXPECT_NE(err.find(s), std::string::npos) << err;
        for (const char *s : c.notSaid) EXPECT_EQ(err.find(s), std::string::npos) << err;
        if (c.copies == 2) {
            EXPECT_NE(err.find(type + "1"), std::string::npos) << err;
        }
        EXPECT_FALSE(fs::exists(dir_ / "never.npy"));
    }
}

// A run cut short leaves a whole file of what arrived: the source killed and
// staying away, live itself terminated, or the source returning, when live
// goes on in a new session.
TEST_F(Lsl, RunCutShort_LeavesACompleteFile) {
    const Npy &score = scored();
    ASSERT_GT(score.frames, 0);
    enum class Cut { SourceGone, SourceBack, LiveTerminated };
    const struct {
        const char *what;
        Cut cut;
        const char *sourceWait;
        const char *said;
    } cases[] = {{"the source stays away", Cut::SourceGone, "1", "did not return"},
                 {"the source returns", Cut::SourceBack, "10", "is back"},
                 {"live gets SIGTERM", Cut::LiveTerminated, "1", "interrupted"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = unique("cut");
        fs::remove(dir_ / "k.npy");
        Child live(liveArgs("name='" + name + "'", {"--every", "4", "--out", "k.npy", "--to-lsl", name + "-z",
                                                   "--source-wait", c.sourceWait, "--resolve-timeout", "20"}),
                   dir_, "live-k");
        {
            Child replay({TQ_CLI_EXE, "replay", TQ_RECORDING, "--to-lsl", name, "--speed", "4"}, dir_, "replay-k");
            // Cut once Z-scores flow, however slowly this build runs.
            const auto zs = lsl::resolve_stream("name='" + name + "-z'", 1, 60.0);
            ASSERT_EQ(zs.size(), 1u) << live.err();
            lsl::stream_inlet zin(zs[0]);
            std::vector<float> z(kFrameFloats);
            ASSERT_NE(zin.pull_sample(z, 60.0), 0.0) << live.err();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (c.cut == Cut::LiveTerminated) {
                live.kill(SIGTERM);
                ASSERT_EQ(live.wait(30), 0) << live.err();
            }
            replay.kill(SIGKILL);
            EXPECT_EQ(replay.wait(10), 128 + SIGKILL);
        }
        if (c.cut == Cut::SourceBack) {
            // Back once live has seen it go (what a source sends before live
            // has connected to its new outlet falls into the gap).
            live.said(" is gone");
            Child again({TQ_CLI_EXE, "replay", TQ_RECORDING, "--to-lsl", name, "--speed", "20"}, dir_, "replay-k2");
            ASSERT_EQ(again.wait(120), 0) << again.err();
        }
        ASSERT_EQ(live.wait(60), 0) << live.err();
        const std::string err = live.err();
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_EQ(err.find("is gone") != std::string::npos, c.cut != Cut::LiveTerminated) << err;

        const Npy k = readNpy(dir_ / "k.npy");
        const nlohmann::json json = readJson(dir_ / "k.json");
        const long samples = json["samples"];
        ASSERT_GT(k.frames, 0);
        EXPECT_EQ(k.frames, (samples + 3) / 4);
        EXPECT_EQ(json["segments"][0]["first_sample"], 0);
        const bool back = c.cut == Cut::SourceBack;
        ASSERT_EQ(json["segments"].size(), back ? 2u : 1u) << json.dump();
        EXPECT_EQ(json["gaps"].size(), back ? 1u : 0u) << json.dump();
        // Up to the cut, the rows of score.
        const long before = back ? long(json["segments"][1]["first_sample"]) : samples;
        const std::size_t bytes = std::size_t(before / 4) * kFrameFloats * sizeof(float);
        ASSERT_LE(bytes, score.data.size());
        EXPECT_TRUE(k.data.compare(0, bytes, score.data, 0, bytes) == 0);
        // After a return, the whole recording once more.
        if (back) {
            EXPECT_EQ(samples, before + long(readJson(dir_ / "score.json")["samples"]));
        }
    }
}

// Reads the ZScore stream until the Z sample of EEG time stamp `until`
// (or a later one) has arrived; false when none comes within a minute.
bool readUntil(lsl::stream_inlet &zin, double until) {
    std::vector<float> z(kFrameFloats);
    for (double ts = 0; ts < until;)
        if ((ts = zin.pull_sample(z, 60.0)) == 0.0) return false;
    return true;
}

// A source that goes and comes back with the same name and source_id but
// other settings: a new map of the same sites (labels reversed, volts for
// microvolts) is followed in a new segment whose rows equal those of the
// first; anything that cannot be scored as before ends the run with what was
// scored committed and the reason given.
TEST_F(Lsl, SourceThatReturnsChanged_IsFollowedOrEndsTheRunWithTheOutputKept) {
    const SourceLayout before = sites19();
    SourceLayout reversed = before, volts = before, faster = before, threeSites = before, bpm = before;
    std::reverse(reversed.labels.begin(), reversed.labels.end());
    volts.unit = "V";
    volts.format = lsl::cf_double64;
    volts.scale = 1e-6;
    faster.rate = 500;
    for (std::size_t c = 3; c < threeSites.labels.size(); ++c) threeSites.labels[c] = "ch" + std::to_string(c);
    bpm.unit = "bpm";
    const struct {
        const char *what;
        const SourceLayout *after;
        bool followed;
        const char *said;  // on stderr and in the sidecar's ending
        float tolerance;
        bool normsGo = false;  // the database under --norms loses a file meanwhile
        // The second outlet's first time stamp, after the first's last.
        double resumeAfter = 2;
    } cases[] = {{"labels reversed", &reversed, true, nullptr, 0},
                 // A sender that stamps ahead of the clock can come back with
                 // stamps that go on from its last: still a new session.
                 {"stamps going on", &before, true, nullptr, 0, false, 1.0 / before.rate},
                 {"volts", &volts, true, nullptr, 1e-3f},
                 {"another rate", &faster, false, "500/s instead of 250/s", 0},
                 {"three sites", &threeSites, false, "name 3 of the 19", 0},
                 {"unit bpm", &bpm, false, "'bpm'", 0},
                 {"norms gone", &before, false, "11155C", 0, true}};
    constexpr long kEach = 500;
    const fs::path norms = dir_ / "norms";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = unique("changed"), zname = name + "-z";
        fs::remove(dir_ / "c.npy");
        fs::remove_all(norms);
        fs::copy(fs::path(TQ_CLI_EXE).parent_path() / "TQNORM", norms);
        auto first = openSource(name, before);
        // No signal check: the first outlet's samples are scored as they come, before it goes.
        Child live(liveArgs("name='" + name + "'", {"--every", "10", "--seconds", "4", "--out", "c.npy", "--to-lsl",
                                                   zname, "--source-wait", "30", "--norms", norms.string(),
                                                   "--check-seconds", "0"}),
                   dir_, "live-c");
        const auto zs = lsl::resolve_stream("name='" + zname + "'", 1, 20.0);
        ASSERT_EQ(zs.size(), 1u) << live.err();
        lsl::stream_inlet zin(zs[0], 360, 0, true);
        zin.open_stream(10.0);
        ASSERT_TRUE(first->wait_for_consumers(20.0)) << live.err();
        std::vector<double> stamps;
        push(*first, before, kEach, lsl::local_clock(), &stamps);
        // Every sample of the first outlet scored before it goes.
        ASSERT_TRUE(readUntil(zin, stamps[kEach - 1])) << live.err();
        if (c.normsGo) fs::remove(norms / "11155C");
        first.reset();
        // The new outlet once live has seen the old one go.
        ASSERT_TRUE(live.said(" is gone")) << live.err();
        auto second = openSource(name, *c.after);
        // A source live cannot follow is refused once it answers; one it
        // follows is read from its first sample, and so is one whose new
        // session finds the database changed.
        if (c.followed || c.normsGo) {
            // Sent once live has found the new outlet and connected to it:
            // what a sender pushes before that is lost to a gap.
            ASSERT_TRUE(live.said(" is back")) << live.err();
            ASSERT_TRUE(second->wait_for_consumers(30.0)) << live.err();
            push(*second, *c.after, kEach, stamps.back() + c.resumeAfter, nullptr, c.after == &reversed);
        }
        const int status = live.wait(60);
        const std::string err = live.err();
        const nlohmann::json json = readJson(dir_ / "c.json");
        const Npy n = readNpy(dir_ / "c.npy");
        const std::size_t half = std::size_t(kEach / 10) * kFrameFloats * sizeof(float);
        ASSERT_GE(n.data.size(), half) << err;
        if (c.followed) {
            ASSERT_EQ(status, 0) << err;
            ASSERT_EQ(json["segments"].size(), 2u) << json.dump(1);
            EXPECT_EQ(json["segments"][1]["first_sample"], kEach);
            EXPECT_EQ(json["segments"][1]["labels"][0], c.after->labels[c.after == &reversed ? 18 : 0]);
            EXPECT_EQ(json["segments"][1]["units"][0], c.after->unit);
            ASSERT_EQ(n.frames, 2 * kEach / 10);
            // The second stretch, a new session on the same signal per site,
            // gives the rows of the first.
            const auto *a = reinterpret_cast<const float *>(n.data.data());
            const auto *b = reinterpret_cast<const float *>(n.data.data() + half);
            int off = 0;
            for (std::size_t i = 0; i < half / sizeof(float); ++i)
                off += std::isnan(a[i]) != std::isnan(b[i]) || std::fabs(a[i] - b[i]) > c.tolerance;
            EXPECT_EQ(off, 0);
        } else {
            EXPECT_EQ(status, 1) << err;
            EXPECT_NE(err.find(c.said), std::string::npos) << err;
            EXPECT_NE(err.find("what was scored is kept"), std::string::npos) << err;
            EXPECT_NE(json.value("ending", "").find(c.said), std::string::npos) << json.dump(1);
            EXPECT_EQ(json["samples"], kEach);
            EXPECT_EQ(n.frames, kEach / 10);
        }
    }
}

// Whatever stops the scoring mid-run, the rows scored so far are committed
// with the reason: a NaN sample, or a double too large for a float.
TEST_F(Lsl, NonFiniteSample_EndsTheRunWithTheOutputKept) {
    const struct {
        const char *what;
        double value;
        const char *said;
    } cases[] = {{"NaN", std::numeric_limits<double>::quiet_NaN(), "is NaN"}, {"1e39", 1e39, "is +inf"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SourceLayout layout = sites19();
        layout.format = lsl::cf_double64;
        const std::string name = unique("nonfinite");
        fs::remove(dir_ / "n.npy");
        auto outlet = openSource(name, layout);
        Child live(liveArgs("name='" + name + "'", {"--out", "n.npy"}), dir_, "live-n");
        ASSERT_TRUE(outlet->wait_for_consumers(20.0)) << live.err();
        const double t0 = lsl::local_clock();
        push(*outlet, layout, 1000, t0);
        std::vector<double> bad(kSites, 1.0);
        bad[4] = c.value;
        outlet->push_sample(bad, t0 + 1000 / layout.rate);
        ASSERT_EQ(live.wait(60), 1) << live.err();
        const std::string err = live.err();
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_NE(live.out().find("Wrote n.npy"), std::string::npos) << live.out() << err;
        const nlohmann::json json = readJson(dir_ / "n.json");
        EXPECT_EQ(json["samples"], 1000);
        EXPECT_NE(json.value("ending", "").find(c.said), std::string::npos) << json.dump(1);
        EXPECT_EQ(readNpy(dir_ / "n.npy").frames, 1000 / 25);
    }
}

// Continuity is read from the time stamps: a sender that pauses with time
// stamps running on stays in one session (the file equals that of the same
// samples sent at once), a burst far beyond the old 360 s inlet arrives
// whole, and a step in the time stamps is a gap, reported and recorded.
TEST_F(Lsl, TimeStampsDecideGaps_NotPausesOrBursts) {
    const struct {
        const char *what;
        long first, second;  // samples before and after the pause
        double pause;        // seconds the sender waits between them
        double skip;         // seconds the time stamps jump between them
    } cases[] = {{"at once", 500, 500, 0, 0},
                 {"paused", 500, 500, 3, 0},
                 {"burst of 400 s", 400 * 250 - 500, 500, 0, 0},  // beyond the 360 s an inlet used to keep
                 {"time stamps step", 500, 500, 0, 2}};
    std::string reference;
    // Two channels: what is under test is the stream, not the scoring, and
    // 100,000 samples of two channels score quickly in any build.
    SourceLayout layout;
    layout.labels = {"O1", "O2"};
    constexpr long kTwoChannelFloats = (3 * 2 + 3 * 1) * 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = unique("cont");
        fs::remove(dir_ / "t.npy");
        auto outlet = openSource(name, layout, "EEG", 900);
        const long total = c.first + c.second;
        Child live(liveArgs("name='" + name + "'",
                            {"--every", "50", "--out", "t.npy", "--seconds", std::to_string(total / 250)}),
                   dir_, "live-t");
        ASSERT_TRUE(outlet->wait_for_consumers(20.0)) << live.err();
        const double t0 = lsl::local_clock();
        std::vector<double> v(layout.labels.size());
        for (long i = 0; i < total; ++i) {
            if (i == c.first && c.pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(c.pause));
            for (std::size_t ch = 0; ch < v.size(); ++ch) v[ch] = microvolts(int(ch), i, layout.rate);
            outlet->push_sample(v, t0 + i / layout.rate + (i >= c.first ? c.skip : 0));
        }
        ASSERT_EQ(live.wait(300), 0) << live.err();
        const std::string err = live.err();
        const nlohmann::json json = readJson(dir_ / "t.json");
        EXPECT_EQ(json["samples"], total);
        EXPECT_EQ(readNpy(dir_ / "t.npy", kTwoChannelFloats).frames, total / 50);
        if (c.skip > 0) {
            ASSERT_EQ(json["gaps"].size(), 1u) << json.dump(1);
            EXPECT_EQ(json["gaps"][0]["before_sample"], c.first);
            EXPECT_EQ(json["gaps"][0]["missing_samples"], long(c.skip * 250));
            EXPECT_EQ(json["segments"].size(), 2u);
            EXPECT_NE(err.find("a gap of 2.004 s (500 samples)"), std::string::npos) << err;
        } else {
            EXPECT_EQ(json["gaps"].size(), 0u) << json.dump(1);
            EXPECT_EQ(json["segments"].size(), 1u);
            EXPECT_EQ(err.find("gap"), std::string::npos) << err;
            const std::string data = readNpy(dir_ / "t.npy", kTwoChannelFloats).data;
            if (reference.empty()) {
                reference = data;
            } else if (c.first == 500) {
                EXPECT_TRUE(data == reference) << "the rows differ from those of the samples sent at once";
            }
        }
    }
}

// A replay that loops goes on past the end of the recording, its time stamps
// running on, so that live sees one stretch.
TEST_F(Lsl, ReplayLoop_GoesOnPastTheEnd) {
    const std::string name = unique("loop");
    // S001R02 holds 61 s at 160/s; 70 s of stream takes more than one pass.
    Child live(liveArgs("name='" + name + "'", {"--out", "l.npy", "--seconds", "70", "--resolve-timeout", "20"}),
               dir_, "live-l");
    // Two channels at a speed any build of live keeps up with: a reader that
    // falls far behind an endless replay loses the oldest samples (as gaps).
    Child replay({TQ_CLI_EXE, "replay", TQ_RECORDING, "--to-lsl", name, "--channels", "O1,O2", "--speed", "20",
                  "--loop"},
                 dir_, "replay-l");
    ASSERT_EQ(live.wait(240), 0) << live.err() << replay.err();
    replay.kill(SIGTERM);
    EXPECT_EQ(replay.wait(10), 0) << replay.err();
    const nlohmann::json json = readJson(dir_ / "l.json");
    EXPECT_EQ(json["samples"], 70 * 160);
    EXPECT_EQ(json["gaps"].size(), 0u) << json.dump(1);
    EXPECT_EQ(replay.err().find("already open"), std::string::npos) << replay.err();
}

// SIGTERM and SIGINT end a long wait at once: live looking for a stream, a
// replay between two slow samples.
TEST_F(Lsl, Signals_EndLongWaitsAtOnce) {
    const struct {
        const char *what;
        bool replay;
        int sig;
    } cases[] = {{"live resolving", false, SIGTERM}, {"slow replay", true, SIGTERM}, {"slow replay", true, SIGINT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + strsignal(c.sig));
        const std::string name = unique("slow");
        std::unique_ptr<Child> run;
        std::unique_ptr<lsl::stream_inlet> reader;
        if (c.replay) {
            run = std::make_unique<Child>(std::vector<std::string>{TQ_CLI_EXE, "replay", TQ_RECORDING, "--to-lsl", name,
                                                                   "--speed", "1e-6"},
                                          dir_, "slow");
            const auto found = lsl::resolve_stream("name='" + name + "'", 1, 20.0);
            ASSERT_EQ(found.size(), 1u) << run->err();
            reader = std::make_unique<lsl::stream_inlet>(found[0]);
            std::vector<float> x(kSites);
            ASSERT_NE(reader->pull_sample(x, 30.0), 0.0) << run->err();  // the first sample; the next in 11 days
        } else {
            run = std::make_unique<Child>(
                liveArgs("name='" + name + "'", {"--out", "never.npy", "--resolve-timeout", "600"}), dir_, "slow");
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        const auto sent = std::chrono::steady_clock::now();
        run->kill(c.sig);
        const int status = run->wait(30);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_NE(status, -1) << run->err();
        EXPECT_LT(took, 10.0) << run->err();  // the wait it ended was 600 s or 11 days
        EXPECT_NE(run->err().find("interrupted"), std::string::npos) << run->err();
    }
}

// Rows without norms (an age and eyes state the database lacks, allowed) are
// named on stderr and marked in the ZScore stream's description.
TEST_F(Lsl, RowsWithoutNorms_AreNamedAndMarkedInTheStream) {
    const std::string src = unique("nonorms"), zname = src + "-z";
    const SourceLayout layout = sites19();
    auto outlet = openSource(src, layout);
    Child live({TQ_CLI_EXE, "live", "--from-lsl", "name='" + src + "'", "--age", "18", "--eyes", "open",
                "--allow-missing-norms", "--to-lsl", zname, "--seconds", "1"},
               dir_, "live-nn");
    const auto found = lsl::resolve_stream("name='" + zname + "'", 1, 20.0);
    ASSERT_EQ(found.size(), 1u) << live.err();
    lsl::stream_inlet zin(found[0]);
    lsl::stream_info info = zin.info(10.0);
    int marked = 0, channels = 0;
    for (lsl::xml_element c = info.desc().child("channels").child("channel"); !c.empty();
         c = c.next_sibling("channel")) {
        ++channels;
        marked += std::string(c.child_value("norms")) == "0";
    }
    EXPECT_EQ(channels, kFrameFloats + 1);  // and the artifact channel, which has no norms entry
    EXPECT_EQ(marked, kFrameFloats);        // the bundled norms have no eyes-open group
    ASSERT_TRUE(outlet->wait_for_consumers(20.0)) << live.err();
    push(*outlet, layout, 250, lsl::local_clock());
    ASSERT_EQ(live.wait(60), 0) << live.err();
    EXPECT_NE(live.err().find("no norms for"), std::string::npos) << live.err();
    EXPECT_NE(live.err().find("norms 1 or 0"), std::string::npos) << live.err();
}

// The sidecar is JSON whatever the stream's name or time stamps hold:
// control characters, bytes that are not UTF-8, NaN time stamps; and a run
// shorter than one sample's worth still scores one sample.
TEST_F(Lsl, SidecarIsJson_WhateverTheStreamSends) {
    const std::string name = unique("odd") + "\x01\t\xff", type = unique("Odd");
    const SourceLayout layout = sites19();
    auto outlet = openSource(name, layout, type);
    Child live(liveArgs("type='" + type + "'", {"--out", "o.npy", "--seconds", "0.001"}), dir_, "live-o");
    ASSERT_TRUE(outlet->wait_for_consumers(20.0)) << live.err();
    std::vector<float> v(kSites, 1.0f);
    outlet->push_sample(v, std::numeric_limits<double>::quiet_NaN());
    ASSERT_EQ(live.wait(60), 0) << live.err();
    EXPECT_NE(live.err().find("--seconds reached after 1 samples"), std::string::npos) << live.err();
    const nlohmann::json json = readJson(dir_ / "o.json");
    EXPECT_EQ(json["samples"], 1);
    EXPECT_TRUE(json["segments"][0]["first_timestamp"].is_null()) << json.dump(1);
    EXPECT_EQ(json["source"]["name"].get<std::string>().substr(0, name.size() - 1), name.substr(0, name.size() - 1));
}

}  // namespace

// A training run on a replayed recording decides every frame exactly as the
// same run on the file, and its Feedback stream carries those decisions.
TEST_F(Lsl, TrainFromAStream_GivesTheFeedbackOfTheFile) {
    {
        std::ofstream p(dir_ / "p.toml");
        p << "[targets]\nrows = [\"zap/*/alpha\", \"zrp/*/theta\"]\n"
             "[reward]\nrule = \"share\"\nthreshold = 1.5\nshare = 0.5\nhold_ms = 100\nrefractory_ms = 200\n"
             "[adapt]\nadjust = \"threshold\"\nreward_fraction = 0.5\nwindow_s = 5\nstep_per_s = 0.2\nmin = 0.5\n"
             "max = 3\n"
             "[amplitude]\nlimit_uv = 100\n"
             "[[block]]\nname = \"training\"\nkind = \"training\"\nseconds = 50\n";
    }
    const std::vector<std::string> common = {"--protocol", "p.toml", "--age", "18", "--eyes", "closed", "--every", "4"};
    std::vector<std::string> fromFile = {TQ_CLI_EXE, "train", TQ_RECORDING, "--channels", "Fz,Cz,Pz,O2",
                                         "--session", "from-file"};
    fromFile.insert(fromFile.end(), common.begin(), common.end());
    Child file(fromFile, dir_, "train-file");
    ASSERT_EQ(file.wait(120), 0) << file.err();

    const std::string name = unique("train"), fname = name + "-feedback";
    // The replay waits for its reader; train's inlet is the only one.
    Child replay({TQ_CLI_EXE, "replay", TQ_RECORDING, "--to-lsl", name, "--channels", "Fz,Cz,Pz,O2", "--speed", "4"},
                 dir_, "replay-t");
    std::vector<std::string> fromStream = {TQ_CLI_EXE, "train", "--from-lsl", "name='" + name + "'", "--session",
                                           "from-stream", "--to-lsl", fname, "--resolve-timeout", "20"};
    fromStream.insert(fromStream.end(), common.begin(), common.end());
    Child train(fromStream, dir_, "train-stream");
    const auto found = lsl::resolve_stream("name='" + fname + "'", 1, 60.0);
    ASSERT_EQ(found.size(), 1u) << train.err();
    lsl::stream_inlet fin(found[0], 360, 0, true);
    const lsl::stream_info info = fin.info(10.0);
    EXPECT_EQ(info.type(), "Feedback");
    EXPECT_EQ(info.channel_count(), 7);
    EXPECT_EQ(info.nominal_srate(), 40.0);
    fin.open_stream(10.0);
    std::vector<std::vector<double>> got;
    for (std::vector<double> v(7); fin.pull_sample(v, 10.0) != 0.0;) got.push_back(v);
    ASSERT_EQ(train.wait(60), 0) << train.err();
    replay.kill(SIGKILL);
    replay.wait(10);

    // The same decisions, frame by frame, and the same Z-scores.
    const std::string tsv = readText(dir_ / "from-file" / "feedback.tsv");
    ASSERT_GT(tsv.size(), 1000u);
    EXPECT_TRUE(tsv == readText(dir_ / "from-stream" / "feedback.tsv")) << "the feedback of the stream differs";
    EXPECT_TRUE(readText(dir_ / "from-file" / "zscores.npy") == readText(dir_ / "from-stream" / "zscores.npy"));

    // The stream: a run of the decided frames to the last, each as the TSV has it.
    std::vector<std::vector<std::string>> rows;  // sample, time, block, kind, within, targets, share, threshold,
                                                 // required, met, reward, inhibit
    std::istringstream lines(tsv);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream in(line);
        for (std::string c; std::getline(in, c, '\t');) cells.push_back(c);
        rows.push_back(cells);
    }
    ASSERT_EQ(rows.size(), 2000u);  // 50 s at 160/s, every 4th sample
    ASSERT_GT(got.size(), rows.size() / 2) << "the Feedback stream's reader missed most of the run";
    const std::size_t first = rows.size() - got.size();
    int rewards = 0, inhibited = 0;
    for (std::size_t k = 0; k < got.size(); ++k) {
        const std::vector<std::string> &r = rows[first + k];
        SCOPED_TRACE("sample " + r[0]);
        ASSERT_EQ(got[k][0], std::stod(r[0]));
        EXPECT_EQ(got[k][1], std::stod(r[6]));
        EXPECT_EQ(got[k][2], std::stod(r[7]));
        EXPECT_EQ(got[k][3], std::stod(r[8]));
        EXPECT_EQ(got[k][4], std::stod(r[10]));
        EXPECT_EQ(got[k][5] != 0, r[11] != "-");
        EXPECT_EQ(got[k][6], 1.0);
        rewards += got[k][4] != 0;
        inhibited += got[k][5] != 0;
    }
    // The run exercised the rule: some frames rewarded, some not, some inhibited.
    EXPECT_GT(rewards, 0);
    EXPECT_LT(rewards, int(got.size()));
    EXPECT_GT(inhibited, 0);
}

// The ZScore stream's last channel carries the artifact detector's kinds at
// each published sample: the flat bit while one channel of the source holds
// still, the step bit at a jump on another, and 0 on the clean stretches.
// The signal check before the first frame names the flat channel when the
// source is flat from the start.
TEST_F(Lsl, ZScoreStream_ArtifactChannel_MarksFlatAndStepStretches) {
    constexpr double kRate = 250;
    constexpr long kSamples = 20 * 250;
    constexpr int kFlat = 17, kStep = 9;  // O1 still from 6 s to 10 s; a 150 uV jump at Cz at 14 s
    const auto spoilt = [&](int c, long i) {
        const double t = i / kRate;
        if (c == kFlat && t >= 6 && t < 10) return 4.0;
        double v = microvolts(c, i, kRate);
        if (c == kStep && t >= 14) v += 150 * std::exp(-(t - 14) / 0.5);
        return v;
    };
    const struct {
        const char *what;
        double from, to;  // seconds of the source
        int bit;          // every published sample within holds it; 0: every one is 0
    } expect[] = {{"clean before", 2.0, 5.9, 0},   {"flat O1", 7.2, 9.9, 2},  {"clean between", 11.0, 13.9, 0},
                  {"step at Cz", 14.0, 14.1, 4},   {"clean after", 16.0, 19.9, 0}};

    const std::string src = unique("art"), zname = unique("zart");
    const SourceLayout layout = sites19();
    auto outlet = openSource(src, layout);
    Child live(liveArgs("name='" + src + "'", {"--lsl-every", "5", "--seconds", "20", "--to-lsl", zname, "--out",
                                               "art.npy", "--artifact-limit", "200"}),
               dir_, "live-art");
    const auto found = lsl::resolve_stream("name='" + zname + "'", 1, 60.0);
    ASSERT_EQ(found.size(), 1u) << live.err();
    lsl::stream_inlet zin(found[0], 360, 0, true);
    zin.open_stream(10.0);
    ASSERT_TRUE(outlet->wait_for_consumers(20.0)) << live.err();
    const double t0 = lsl::local_clock();
    std::vector<double> v(kSites);
    for (long i = 0; i < kSamples; ++i) {
        for (int c = 0; c < kSites; ++c) v[static_cast<std::size_t>(c)] = spoilt(c, i);
        outlet->push_sample(v.data(), t0 + i / kRate);
    }
    std::vector<float> z(kFrameFloats + 1);
    std::vector<std::pair<double, unsigned>> marks;  // source seconds, artifact bits
    for (long k = 0; k < kSamples / 5; ++k) {
        const double ts = zin.pull_sample(z, 60.0);
        ASSERT_NE(ts, 0.0) << "Z sample " << k << "\n" << live.err();
        marks.emplace_back(ts - t0, static_cast<unsigned>(z.back()));
    }
    ASSERT_EQ(live.wait(60), 0) << live.err();
    for (const auto &e : expect) {
        SCOPED_TRACE(e.what);
        int seen = 0;
        for (const auto &[t, bits] : marks) {
            if (t < e.from - 1e-9 || t > e.to + 1e-9) continue;
            ++seen;
            if (e.bit == 0)
                EXPECT_EQ(bits, 0u) << "at " << t << " s";
            else
                EXPECT_NE(bits & unsigned(e.bit), 0u) << "at " << t << " s";
        }
        EXPECT_GT(seen, 0);
    }
    // The check of the first seconds is on standard error before the run's end.
    EXPECT_NE(live.err().find("Signal check over the first 5.0 s"), std::string::npos) << live.err();
    EXPECT_NE(live.err().find("All 19 channels look usable."), std::string::npos) << live.err();

    // The array's sidecar lists the same stretches as spans of the run's samples, found with the limit given.
    const nlohmann::json artifacts = readJson(dir_ / "art.json")["artifacts"];
    EXPECT_EQ(artifacts["amplitude_limit_uv"], 200.0);
    const struct {
        const char *kind, *channel;
        double from, to;  // seconds the span must cover
    } spans[] = {{"flat", "O1", 7.2, 9.9}, {"step", "Cz", 14.0, 14.1}};
    for (const auto &want : spans) {
        SCOPED_TRACE(want.kind);
        bool covered = false;
        for (const auto &span : artifacts["spans"]) {
            const auto &chans = span["channels"];
            if (span["kind"] == want.kind && std::find(chans.begin(), chans.end(), want.channel) != chans.end() &&
                span["first_sample"].get<double>() <= want.from * kRate &&
                span["last_sample"].get<double>() >= want.to * kRate)
                covered = true;
        }
        EXPECT_TRUE(covered) << artifacts.dump();
    }
}

