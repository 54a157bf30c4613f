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
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lsl_cpp.h>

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
Npy readNpy(const fs::path &p) {
    const std::string bytes = readText(p);
    Npy n;
    if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) return n;
    const std::size_t len = static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
    const std::string dict = bytes.substr(10, len);
    n.frames = std::stol(dict.substr(dict.find("'shape': (") + 10));
    n.data = bytes.substr(10 + len);
    EXPECT_EQ(n.data.size(), std::size_t(n.frames) * kFrameFloats * sizeof(float)) << p;
    return n;
}

// A number in a sidecar: the first "key": value, or with topLevel the one of
// the outermost object (whose keys the writer indents by two spaces).
long jsonNumber(const std::string &json, const std::string &key, bool topLevel = true) {
    const std::string k = (topLevel ? "\n  \"" : "\"") + key + "\": ";
    const auto at = json.find(k);
    return at == std::string::npos ? -1 : std::stol(json.substr(at + k.size()));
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
                                               const std::string &type = "EEG") {
    lsl::stream_info info(name, type, static_cast<int32_t>(s.labels.size()), s.rate, s.format, name + "-id");
    lsl::xml_element chans = info.desc().append_child("channels");
    for (const auto &l : s.labels) {
        lsl::xml_element c = chans.append_child("channel");
        c.append_child_value("label", l);
        c.append_child_value("unit", s.unit);
    }
    return std::make_unique<lsl::stream_outlet>(info);
}

void push(lsl::stream_outlet &out, const SourceLayout &s, long samples, double t0, std::vector<double> *stamps = nullptr) {
    std::vector<double> v(s.labels.size());
    for (long i = 0; i < samples; ++i) {
        for (std::size_t c = 0; c < v.size(); ++c) v[c] = microvolts(int(c), i, s.rate) * s.scale;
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
    const std::string json = readText(dir_ / "live.json");
    EXPECT_EQ(jsonNumber(json, "samples"), jsonNumber(readText(dir_ / "score.json"), "samples"));
    EXPECT_NE(json.find("\"source_id\": \"taliqor-replay:"), std::string::npos) << json;
}

TEST_F(Lsl, ZScoreStream_DescribesItself_AndCarriesEachEegSamplesTimeStamp) {
    const std::string src = unique("eeg"), zname = unique("z");
    const SourceLayout layout = sites19();
    auto outlet = openSource(src, layout);
    constexpr long kSamples = 1000;  // 4 s at 250/s; every 2nd published
    Child live(liveArgs("name='" + src + "'", {"--every", "2", "--seconds", "4", "--to-lsl", zname, "--out", "z.npy",
                                              "--hardware", "0"}),
               dir_, "live-z");

    const auto found = lsl::resolve_stream("name='" + zname + "'", 1, 20.0);
    ASSERT_EQ(found.size(), 1u) << live.err();
    lsl::stream_inlet zin(found[0], 360, 0, false);
    lsl::stream_info info = zin.info(10.0);
    EXPECT_EQ(info.type(), "ZScore");
    EXPECT_EQ(info.channel_count(), kFrameFloats);
    EXPECT_EQ(info.nominal_srate(), 125.0);
    EXPECT_EQ(info.channel_format(), lsl::cf_float32);
    std::vector<std::string> labels, units;
    for (lsl::xml_element c = info.desc().child("channels").child("channel"); !c.empty(); c = c.next_sibling("channel")) {
        labels.push_back(c.child_value("label"));
        units.push_back(c.child_value("unit"));
    }
    ASSERT_EQ(labels.size(), std::size_t(kFrameFloats));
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

    std::vector<float> z(kFrameFloats);
    std::string received;
    for (long k = 0; k < kSamples / 2; ++k) {
        const double ts = zin.pull_sample(z, 20.0);
        ASSERT_EQ(ts, stamps[2 * k]) << "Z sample " << k;
        received.append(reinterpret_cast<const char *>(z.data()), z.size() * sizeof(float));
    }
    ASSERT_EQ(live.wait(60), 0) << live.err();
    const Npy file = readNpy(dir_ / "z.npy");
    EXPECT_EQ(file.frames, kSamples / 2);
    EXPECT_TRUE(file.data == received) << "the ZScore stream's values differ from the --out rows";
    EXPECT_EQ(jsonNumber(readText(dir_ / "z.json"), "samples"), kSamples);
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
    const struct {
        const char *what;
        const SourceLayout *layout;  // nullptr: no stream at all
        int copies;
        std::vector<const char *> said;
    } cases[] = {
        {"unmappable", &unmappable, 1, {"'ch1', 'ch2'", "name 0 of the 19", "2, 4 or all 19"}},
        {"irregular", &irregular, 1, {"irregular rate"}},
        {"slow", &slow, 1, {"50", "100 to 2048"}},
        {"furlongs", &furlongs, 1, {"'furlongs'", "--unit"}},
        {"absent", nullptr, 0, {"no LSL stream matches", "--resolve-timeout"}},
        {"twice", &irregular, 2, {"more than one LSL stream matches", "source_id="}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string type = unique(std::string("T") + c.what);
        std::vector<std::unique_ptr<lsl::stream_outlet>> outlets;
        for (int i = 0; i < c.copies; ++i) outlets.push_back(openSource(type + std::to_string(i), *c.layout, type));
        Child live(liveArgs("type='" + type + "'", {"--out", "never.npy", "--resolve-timeout", "3"}), dir_, "refused");
        EXPECT_EQ(live.wait(60), 1);
        const std::string err = live.err();
        for (const char *s : c.said) EXPECT_NE(err.find(s), std::string::npos) << err;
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
            Child again({TQ_CLI_EXE, "replay", TQ_RECORDING, "--to-lsl", name, "--speed", "20"}, dir_, "replay-k2");
            ASSERT_EQ(again.wait(120), 0) << again.err();
        }
        ASSERT_EQ(live.wait(60), 0) << live.err();
        const std::string err = live.err();
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_EQ(err.find("is gone") != std::string::npos, c.cut != Cut::LiveTerminated) << err;

        const Npy k = readNpy(dir_ / "k.npy");
        const std::string json = readText(dir_ / "k.json");
        const long samples = jsonNumber(json, "samples");
        ASSERT_GT(k.frames, 0);
        EXPECT_EQ(k.frames, (samples + 3) / 4);
        EXPECT_EQ(jsonNumber(json, "first_sample", false), 0);  // of the first segment
        const std::size_t second = json.find("first_sample", json.find("first_sample") + 1);
        const bool back = c.cut == Cut::SourceBack;
        EXPECT_EQ(second != std::string::npos, back) << json;
        // Up to the cut, the rows of score.
        const long before = back ? jsonNumber(json.substr(second - 1), "first_sample", false) : samples;
        const std::size_t bytes = std::size_t(before / 4) * kFrameFloats * sizeof(float);
        ASSERT_LE(bytes, score.data.size());
        EXPECT_TRUE(k.data.compare(0, bytes, score.data, 0, bytes) == 0);
        // After a return, the whole recording once more.
        if (back) {
            EXPECT_EQ(samples, before + jsonNumber(readText(dir_ / "score.json"), "samples"));
        }
    }
}

}  // namespace
