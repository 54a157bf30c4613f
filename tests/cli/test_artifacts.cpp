// The artifact detector: each rule on a small synthetic fixture, the spans
// it reports, and its measured performance on the project's real recordings
// with artifacts injected at known places.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <edflib.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "artifacts.h"
#include "artifactsStage.h"
#include "labels.h"
#include "normdb.h"
#include "units.h"
#include "command_line.h"

namespace fs = std::filesystem;
using namespace tq::cli;

namespace {

using tq::testcli::readText;
using tq::testcli::Result;
using tq::testcli::shell;

constexpr double kPi = std::numbers::pi;
const char *const kSiteNames[19] = {"Fp1", "Fp2", "F7", "F3", "Fz", "F4", "F8", "T3", "C3", "Cz",
                                    "C4",  "T4",  "T5", "P3", "Pz", "P4", "T6", "O1", "O2"};

// A recording's 19 sites, decoded to microvolts as the command reads them.
struct Eeg {
    std::string name;
    int rate = 0;
    std::vector<std::string> labels;         // site names, database order
    std::vector<std::vector<float>> signal;  // [channel][sample]
    long long samples() const { return signal.empty() ? 0 : static_cast<long long>(signal[0].size()); }
};

Eeg readSites(const fs::path &path) {
    edf_hdr_struct hdr{};
    if (edfopen_file_readonly(path.c_str(), &hdr, EDFLIB_DO_NOT_READ_ANNOTATIONS) != 0)
        throw std::runtime_error("cannot open " + path.string());
    std::vector<std::string> labels;
    for (int s = 0; s < hdr.edfsignals; ++s) labels.push_back(hdr.signalparam[s].label);
    const ChannelPick pick = pickChannels(labels, {});
    Eeg e;
    e.name = path.filename().string();
    for (int c = 0; c < 19; ++c) {
        const int s = pick.signal[c];
        const auto &p = hdr.signalparam[s];
        e.rate = static_cast<int>(std::lround(double(p.smp_in_datarecord) * EDFLIB_TIME_DIMENSION /
                                              double(hdr.datarecord_duration)));
        const double scale = microvoltsPerUnit(p.physdimension).value_or(1.0);
        std::vector<double> buffer(static_cast<std::size_t>(p.smp_in_file));
        edfread_physical_samples(hdr.handle, s, static_cast<int>(buffer.size()), buffer.data());
        std::vector<float> v(buffer.size());
        for (std::size_t i = 0; i < buffer.size(); ++i) v[i] = static_cast<float>(buffer[i] * scale);
        e.signal.push_back(std::move(v));
        e.labels.push_back(std::string(positionName(pick.position[c])));
    }
    edfclose_file(hdr.handle);
    return e;
}

// Runs the detector over a recording: flags[sample][channel].
std::vector<std::vector<uint8_t>> detect(const Eeg &e, const ArtifactSettings &settings = {}) {
    ArtifactDetector d(e.labels, e.rate, settings);
    std::vector<std::vector<uint8_t>> flags(static_cast<std::size_t>(e.samples()));
    std::vector<float> sample(e.signal.size());
    for (long long i = 0; i < e.samples(); ++i) {
        for (std::size_t c = 0; c < e.signal.size(); ++c) sample[c] = e.signal[c][static_cast<std::size_t>(i)];
        const auto f = d.feed(sample);
        flags[static_cast<std::size_t>(i)].assign(f.begin(), f.end());
    }
    return flags;
}

int site(const char *name) {
    for (int c = 0; c < 19; ++c)
        if (std::string(kSiteNames[c]) == name) return c;
    return -1;
}

// One injected artifact: its kind (bit index), samples and channels.
struct Injected {
    int kind;
    long long first, last;
    std::vector<int> channels;
};

// Raised-cosine edges of `edge` samples: a burst that starts and stops smoothly.
double taper(long long i, long long n, long long edge) {
    if (i < edge) return 0.5 - 0.5 * std::cos(kPi * double(i) / double(edge));
    if (n - 1 - i < edge) return 0.5 - 0.5 * std::cos(kPi * double(n - 1 - i) / double(edge));
    return 1;
}

// Blink: a smooth bump (sin^2) of 200-400 ms and 100-300 uV at Fp1/Fp2,
// weaker at the frontal neighbours and fainter behind them.
Injected blink(Eeg &e, long long at, std::mt19937 &rng) {
    const double seconds = std::uniform_real_distribution<>(0.2, 0.4)(rng);
    const double uv = std::uniform_real_distribution<>(100, 300)(rng);
    const long long n = std::lround(seconds * e.rate);
    const struct {
        const char *site;
        double share;
    } spread[] = {{"Fp1", 1}, {"Fp2", 1}, {"F7", 0.45}, {"F8", 0.45}, {"F3", 0.35}, {"F4", 0.35},
                  {"Fz", 0.35}, {"C3", 0.1}, {"C4", 0.1}, {"Cz", 0.1}};
    for (const auto &s : spread) {
        auto &x = e.signal[static_cast<std::size_t>(site(s.site))];
        for (long long i = 0; i < n; ++i) {
            const double b = std::sin(kPi * double(i) / double(n));
            x[static_cast<std::size_t>(at + i)] += static_cast<float>(s.share * uv * b * b);
        }
    }
    return {4, at, at + n - 1, {site("Fp1"), site("Fp2")}};
}

// Muscle: noise band-limited to 30-70 Hz (random-phase tones 0.25 Hz apart),
// 0.5-2 s, 10-30 uV rms, at one to three channels.
Injected muscle(Eeg &e, long long at, std::mt19937 &rng) {
    const double seconds = std::uniform_real_distribution<>(0.5, 2.0)(rng);
    const double rms = std::uniform_real_distribution<>(10, 30)(rng);
    const long long n = std::lround(seconds * e.rate);
    const int count = std::uniform_int_distribution<>(1, 3)(rng);
    const char *temporal[] = {"T3", "T4", "F7", "F8", "T5", "T6", "O1", "O2", "C3", "C4"};
    std::vector<int> chans;
    while (static_cast<int>(chans.size()) < count) {
        const int c = site(temporal[std::uniform_int_distribution<>(0, 9)(rng)]);
        if (std::find(chans.begin(), chans.end(), c) == chans.end()) chans.push_back(c);
    }
    const double top = std::min(70.0, 0.49 * e.rate);
    std::vector<double> freq, phase;
    for (double f = 30; f <= top; f += 0.25) {
        freq.push_back(f);
        phase.push_back(std::uniform_real_distribution<>(0, 2 * kPi)(rng));
    }
    const double amp = rms * std::sqrt(2.0 / double(freq.size()));
    for (int c : chans) {
        auto &x = e.signal[static_cast<std::size_t>(c)];
        for (double &p : phase) p = std::uniform_real_distribution<>(0, 2 * kPi)(rng);
        for (long long i = 0; i < n; ++i) {
            double v = 0;
            for (std::size_t k = 0; k < freq.size(); ++k) v += std::sin(2 * kPi * freq[k] * double(i) / e.rate + phase[k]);
            x[static_cast<std::size_t>(at + i)] += static_cast<float>(amp * v * taper(i, n, e.rate / 20));
        }
    }
    return {3, at, at + n - 1, chans};
}

// Flat: a channel held at its value (a loose electrode), 2-6 s.
Injected flat(Eeg &e, long long at, std::mt19937 &rng) {
    const long long n = std::lround(std::uniform_real_distribution<>(2, 6)(rng) * e.rate);
    const int c = std::uniform_int_distribution<>(0, 18)(rng);
    auto &x = e.signal[static_cast<std::size_t>(c)];
    const float hold = x[static_cast<std::size_t>(at)];
    std::fill(x.begin() + at, x.begin() + at + n, hold);
    return {1, at, at + n - 1, {c}};
}

// Step: an electrode pop, a jump of 80-200 uV (either sign) that returns with
// a time constant of 0.3-1 s.
Injected step(Eeg &e, long long at, std::mt19937 &rng) {
    const double uv = std::uniform_real_distribution<>(80, 200)(rng) * (rng() % 2 ? 1 : -1);
    const double tau = std::uniform_real_distribution<>(0.3, 1.0)(rng) * e.rate;
    const int c = std::uniform_int_distribution<>(0, 18)(rng);
    auto &x = e.signal[static_cast<std::size_t>(c)];
    const long long n = std::min<long long>(std::lround(5 * tau), e.samples() - at);
    for (long long i = 0; i < n; ++i) x[static_cast<std::size_t>(at + i)] += static_cast<float>(uv * std::exp(-i / tau));
    return {2, at, at + std::lround(tau), {c}};
}

// Hum: 50 Hz of 15-40 uV amplitude on one channel or all, 2-5 s.
Injected hum(Eeg &e, long long at, std::mt19937 &rng) {
    const long long n = std::lround(std::uniform_real_distribution<>(2, 5)(rng) * e.rate);
    const double uv = std::uniform_real_distribution<>(15, 40)(rng);
    std::vector<int> chans;
    if (rng() % 2)
        chans.push_back(std::uniform_int_distribution<>(0, 18)(rng));
    else
        for (int c = 0; c < 19; ++c) chans.push_back(c);
    for (int c : chans) {
        auto &x = e.signal[static_cast<std::size_t>(c)];
        for (long long i = 0; i < n; ++i)
            x[static_cast<std::size_t>(at + i)] +=
                static_cast<float>(uv * std::sin(2 * kPi * 50 * double(i) / e.rate) * taper(i, n, e.rate / 10));
    }
    return {5, at, at + n - 1, chans};
}

using Injector = Injected (*)(Eeg &, long long, std::mt19937 &);

// Found: the kind's flag at an injected channel during the span or within
// half a second after it.
bool found(const Injected &a, const std::vector<std::vector<uint8_t>> &flags, int rate) {
    const long long end = std::min<long long>(a.last + rate / 2, static_cast<long long>(flags.size()) - 1);
    for (long long i = a.first; i <= end; ++i)
        for (int c : a.channels)
            if ((flags[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)] >> a.kind) & 1) return true;
    return false;
}

std::vector<fs::path> recordings() {
    std::vector<fs::path> files = {fs::path(TQ_REPO_DIR) / "data" / "S001R02.edf"};
    const fs::path eegmat = fs::path(TQ_SHARED_EEG) / "eegmat";
    if (fs::is_directory(eegmat)) {
        std::vector<fs::path> more;
        for (const auto &f : fs::directory_iterator(eegmat))
            if (f.path().extension() == ".edf") more.push_back(f.path());
        std::sort(more.begin(), more.end());
        files.insert(files.end(), more.begin(), more.end());
    }
    return files;
}

const struct {
    const char *name;
    Injector inject;
} kInjected[] = {{"eye (blink)", blink}, {"muscle", muscle}, {"flat", flat}, {"step", step}, {"hum (50 Hz)", hum}};

constexpr int kBit[5] = {4, 3, 1, 2, 5};  // the flag of each injected kind

// Injected and found per kind, and the clean time flagged (any channel, and per kind).
struct Tally {
    long long injected[5] = {}, found[5] = {};
    long long clean = 0, cleanAny = 0, cleanKind[kArtifactKinds] = {};
    void add(const Tally &t) {
        for (int k = 0; k < 5; ++k) injected[k] += t.injected[k], found[k] += t.found[k];
        clean += t.clean;
        cleanAny += t.cleanAny;
        for (int k = 0; k < kArtifactKinds; ++k) cleanKind[k] += t.cleanKind[k];
    }
    double foundShare(int k) const { return 100.0 * double(found[k]) / double(injected[k]); }
    double cleanShare() const { return 100.0 * double(cleanAny) / double(clean); }
    void print(const char *title) const {
        std::printf("\n%s\n%-14s %9s %8s %14s\n", title, "kind", "injected", "found", "clean flagged");
        for (int k = 0; k < 5; ++k)
            std::printf("%-14s %9lld %7.1f%% %13.2f%%\n", kInjected[k].name, injected[k], foundShare(k),
                        100.0 * double(cleanKind[kBit[k]]) / double(clean));
        std::printf("%-14s %9s %8s %13.2f%%\n", "amplitude", "-", "-", 100.0 * double(cleanKind[0]) / double(clean));
        std::printf("%-14s %9s %8s %13.2f%%\n", "any", "-", "-", cleanShare());
    }
};

// One recording: the clean time flagged, then for each kind a copy with that
// artifact every 7 s from 5 s on, and how many of them were found.
Tally measure(const fs::path &file, std::mt19937 &rng) {
    Tally t;
    const Eeg clean = readSites(file);
    for (const auto &f : detect(clean)) {
        uint8_t all = 0;
        for (uint8_t b : f) all |= b;
        t.cleanAny += all != 0;
        for (int k = 0; k < kArtifactKinds; ++k) t.cleanKind[k] += (all >> k) & 1;
    }
    t.clean = clean.samples();
    std::printf("%-16s %6.2f%% of clean time flagged:", clean.name.c_str(), t.cleanShare());
    for (int k = 0; k < kArtifactKinds; ++k)
        std::printf(" %s %.2f%%", artifactName(k), 100.0 * double(t.cleanKind[k]) / double(t.clean));
    std::printf("\n");
    for (int k = 0; k < 5; ++k) {
        Eeg e = clean;
        std::vector<Injected> list;
        for (long long at = 5 * e.rate; at + 7 * e.rate < e.samples(); at += 7 * e.rate)
            list.push_back(kInjected[k].inject(e, at, rng));
        const auto got = detect(e);
        for (const Injected &a : list) {
            ++t.injected[k];
            if (found(a, got, e.rate))
                ++t.found[k];
            else
                std::printf("  missed %s in %s at %.2f s\n", kInjected[k].name, clean.name.c_str(),
                            double(a.first) / e.rate);
        }
    }
    return t;
}

}  // namespace

// The detector on the eyes-closed resting recordings: the share of injected
// artifacts found per kind (target at least 95 %) and the share of the
// uninjected recordings' time flagged (target at most 2 %), over all of them.
TEST(ArtifactMeasurement, FindsInjectedArtifactsAndLeavesCleanTimeAlone) {
    if (!fs::exists(fs::path(TQ_REPO_DIR) / "data" / "S001R02.edf")) GTEST_SKIP() << "data/S001R02.edf is absent";
    std::mt19937 rng(20261217);
    const std::vector<fs::path> files = recordings();
    Tally all, bundled;
    for (const fs::path &file : files) {
        const Tally t = measure(file, rng);
        (file.filename() == "S001R02.edf" ? bundled : all).add(t);
    }
    bundled.print("data/S001R02.edf alone:");
    all.add(bundled);
    all.print(("All " + std::to_string(files.size()) + " recordings:").c_str());
    if (files.size() == 1)
        GTEST_SKIP() << TQ_SHARED_EEG << "/eegmat is absent: the targets hold over the eyes-closed resting set "
                     << "(data/S001R02.edf and the 18 eegmat recordings); the figures above are for "
                     << "data/S001R02.edf alone";
    for (int k = 0; k < 5; ++k) EXPECT_GE(all.foundShare(k), 95.0) << kInjected[k].name;
    EXPECT_LE(all.cleanShare(), 2.0);
}

namespace {

// A quiet synthetic recording at 200 Hz: alpha, theta and a little broadband
// noise at every site, different per channel.
Eeg fixture(double seconds = 20) {
    Eeg e;
    e.name = "fixture";
    e.rate = 200;
    std::mt19937 rng(7);
    std::normal_distribution<> noise(0, 2);
    const long long n = std::lround(seconds * e.rate);
    for (int c = 0; c < 19; ++c) {
        e.labels.push_back(kSiteNames[c]);
        std::vector<float> x(static_cast<std::size_t>(n));
        for (long long i = 0; i < n; ++i) {
            const double t = double(i) / e.rate;
            x[static_cast<std::size_t>(i)] = static_cast<float>(20 * std::sin(2 * kPi * 10 * t + c) +
                                                                10 * std::sin(2 * kPi * 6 * t + 2 * c) + noise(rng));
        }
        e.signal.push_back(std::move(x));
    }
    return e;
}

// An excursion of uv microvolts and the given length on one channel, with
// smooth edges of 50 ms.
Injected excursion(Eeg &e, long long at, const char *where, double uv, double seconds) {
    const long long n = std::lround(seconds * e.rate);
    auto &x = e.signal[static_cast<std::size_t>(site(where))];
    for (long long i = 0; i < n; ++i) x[static_cast<std::size_t>(at + i)] += static_cast<float>(uv * taper(i, n, e.rate / 20));
    return {0, at, at + n - 1, {site(where)}};
}

}  // namespace

// Each rule on the quiet fixture with one artifact from 10 s on: nothing is
// flagged before it; its kind is flagged at its channels over the artifact
// and cleared within a second and a half after; the channels it does not
// touch keep no flag of that kind.
TEST(ArtifactRules, EachKindIsFlaggedWhereItIsAndNowhereElse) {
    struct Case {
        const char *name;
        std::function<Injected(Eeg &, long long)> inject;
        uint8_t bit;
        std::vector<const char *> flagged, unflagged;
    };
    std::mt19937 rng(11);
    const Case cases[] = {
        {"amplitude: 1.5 s at 200 uV at O1", [](Eeg &e, long long at) { return excursion(e, at, "O1", 200, 1.5); },
         kAmplitude, {}, {"O2", "Fp1", "Cz"}},
        {"flat: T3 held for 3 s", [&](Eeg &e, long long at) {
             auto &x = e.signal[static_cast<std::size_t>(site("T3"))];
             std::fill(x.begin() + at, x.begin() + at + 3 * e.rate, 12.5f);
             return Injected{1, at + e.rate, at + 3 * e.rate - 1, {site("T3")}};  // found after its first second
         },
         kFlat, {"T3"}, {"T4", "C3"}},
        {"step: a pop of 150 uV at C3", [&](Eeg &e, long long at) { return step(e, at, rng); }, kStep, {}, {}},
        {"muscle: 30-70 Hz at T4", [&](Eeg &e, long long at) { return muscle(e, at, rng); }, kMuscle, {}, {"Fz", "Pz"}},
        {"eye: a blink of 200 uV", [&](Eeg &e, long long at) { return blink(e, at, rng); }, kEye,
         {"Fp1", "Fp2", "F7", "F3", "Fz", "F4", "F8"}, {"O1", "O2", "Pz", "T5"}},
        {"hum: 50 Hz", [&](Eeg &e, long long at) { return hum(e, at, rng); }, kHum, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Eeg e = fixture();
        const long long at = 10 * e.rate;
        Injected a = c.inject(e, at);
        const auto flags = detect(e);
        for (long long i = 0; i < at; ++i)
            for (std::size_t ch = 0; ch < 19; ++ch)
                ASSERT_EQ(flags[static_cast<std::size_t>(i)][ch], 0) << kSiteNames[ch] << " at sample " << i;
        std::vector<int> expected = a.channels;
        for (const char *s : c.flagged) expected.push_back(site(s));
        // Found at every expected channel, and held through the artifact's last sample.
        for (int ch : expected) {
            bool any = false;
            for (long long i = a.first; i <= a.last; ++i)
                any = any || (flags[static_cast<std::size_t>(i)][static_cast<std::size_t>(ch)] & c.bit);
            EXPECT_TRUE(any) << kSiteNames[ch];
        }
        // Held from the artifact's middle to its last sample (a pop: over its
        // first 0.4 s), not just at one sample.  The flags come as the samples
        // do: an onset is seen only once it has grown.
        const long long from = c.bit == kStep ? a.first : (a.first + a.last) / 2,
                        to = c.bit == kStep ? a.first + 2 * e.rate / 5 : a.last;
        for (int ch : a.channels)
            for (long long i = from; i <= to; ++i)
                ASSERT_TRUE(flags[static_cast<std::size_t>(i)][static_cast<std::size_t>(ch)] & c.bit)
                    << kSiteNames[ch] << " at sample " << i << ", artifact " << a.first << "-" << a.last;
        for (const char *s : c.unflagged)
            for (long long i = at; i < e.samples(); ++i)
                ASSERT_FALSE(flags[static_cast<std::size_t>(i)][static_cast<std::size_t>(site(s))] & c.bit) << s;
        // Cleared within a second and a half after the artifact (a pop's return and the margin).
        const long long clearBy = (c.bit == kStep ? a.first + std::lround(5 * (a.last - a.first)) : a.last) + 3 * e.rate / 2;
        for (long long i = clearBy; i < e.samples(); ++i)
            for (std::size_t ch = 0; ch < 19; ++ch)
                ASSERT_EQ(flags[static_cast<std::size_t>(i)][ch] & c.bit, 0) << kSiteNames[ch] << " at sample " << i;
    }
}

// 1.5 s at 100 uV (and the fixture's +-30 uV): within the default limit,
// beyond a limit of 60 uV given as it is (as --artifact-limit gives it: not
// raised to the channel's own swing).
TEST(ArtifactRules, TheAmplitudeLimitIsSettable) {
    Eeg e = fixture(14);
    const Injected a = excursion(e, 10 * e.rate, "O1", 100, 1.5);
    ArtifactSettings low;
    low.amplitudeLimitUv = 60;
    low.amplitudeFactor = 0;
    const auto atDefault = detect(e), atLow = detect(e, low);
    long long flaggedDefault = 0, flaggedLow = 0;
    for (long long i = a.first; i <= a.last; ++i) {
        flaggedDefault += atDefault[static_cast<std::size_t>(i)][static_cast<std::size_t>(site("O1"))] & kAmplitude ? 1 : 0;
        flaggedLow += atLow[static_cast<std::size_t>(i)][static_cast<std::size_t>(site("O1"))] & kAmplitude ? 1 : 0;
    }
    EXPECT_EQ(flaggedDefault, 0);
    EXPECT_GE(flaggedLow, (a.last - a.first + 1) * 8 / 10);
}

// A sample that is not a number is an amplitude artifact of its channel only,
// and does not poison what follows; a channel without signal is never flagged.
TEST(ArtifactRules, NonFiniteSamplesAndChannelsWithoutSignal) {
    Eeg e = fixture(12);
    std::vector<std::string> labels = e.labels;
    labels[static_cast<std::size_t>(site("Pz"))] = "";  // a site the recording lacks, fed 0 uV
    ArtifactDetector d(labels, e.rate);
    std::vector<float> sample(19);
    for (long long i = 0; i < e.samples(); ++i) {
        for (std::size_t c = 0; c < 19; ++c) sample[c] = e.signal[c][static_cast<std::size_t>(i)];
        sample[static_cast<std::size_t>(site("Pz"))] = 0;
        if (i == 8 * e.rate) sample[static_cast<std::size_t>(site("Cz"))] = std::nanf("");
        const auto f = d.feed(sample);
        for (std::size_t c = 0; c < 19; ++c) {
            const bool nan = static_cast<int>(c) == site("Cz") && i >= 8 * e.rate && i <= 8 * e.rate + e.rate / 4;
            ASSERT_EQ(f[c], nan ? kAmplitude : 0) << kSiteNames[c] << " at sample " << i;
        }
    }
}

// After restart (a new session after a gap) the detector judges what follows
// as a new one would: nothing of the signal before it is carried over, not
// even a flat stretch it was in the middle of.
TEST(ArtifactRules, RestartForgetsTheSignalBefore) {
    Eeg before = fixture(8), after = fixture(12);
    auto &t3 = before.signal[static_cast<std::size_t>(site("T3"))];
    std::fill(t3.begin() + 5 * before.rate, t3.end(), 4.0f);  // flat when the gap comes
    excursion(after, 6 * after.rate, "O1", 250, 1);
    ArtifactDetector resumed(after.labels, after.rate), fresh(after.labels, after.rate);
    std::vector<float> sample(19);
    for (long long i = 0; i < before.samples(); ++i) {
        for (std::size_t c = 0; c < 19; ++c) sample[c] = before.signal[c][static_cast<std::size_t>(i)];
        resumed.feed(sample);
    }
    resumed.restart();
    for (long long i = 0; i < after.samples(); ++i) {
        for (std::size_t c = 0; c < 19; ++c) sample[c] = after.signal[c][static_cast<std::size_t>(i)];
        const auto a = resumed.feed(sample);
        const std::vector<uint8_t> got(a.begin(), a.end());
        const auto b = fresh.feed(sample);
        ASSERT_EQ(got, std::vector<uint8_t>(b.begin(), b.end())) << "at sample " << i;
    }
}

// A sample shorter than the channels leaves those it does not reach as they
// were: their filters, which run eight channels side by side, go on from where
// they stood.  With the limit alone (no baseline sets the offset's pace) the
// powers of the last channel are those of that channel on its own, fed every
// sample but the short one.
TEST(ArtifactRules, AShortSampleLeavesTheChannelsBeyondItAlone) {
    const Eeg e = fixture(6);
    const std::vector<std::string> labels = {"T3", "C3", "Cz", "C4", "T4", "T5", "P3", "Pz", "P4", "T6"};
    ArtifactSettings limit;
    limit.amplitudeFactor = 0;
    ArtifactDetector all(labels, e.rate, limit), alone(std::span<const std::string>(labels).last(1), e.rate, limit);
    const long long shortAt = 3 * e.rate + 7;
    std::vector<float> sample(labels.size());
    for (long long i = 0; i < e.samples(); ++i) {
        for (std::size_t c = 0; c < labels.size(); ++c)
            sample[c] = e.signal[static_cast<std::size_t>(site(labels[c].c_str()))][static_cast<std::size_t>(i)];
        const std::span<const float> whole(sample);
        all.feed(i == shortAt ? whole.first(labels.size() - 1) : whole);
        if (i != shortAt) alone.feed(whole.last(1));
    }
    const ChannelTotals &a = all.totals(static_cast<int>(labels.size()) - 1), &b = alone.totals(0);
    EXPECT_EQ(a.samples, e.samples() - 1);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_EQ(a.signalPower, b.signalPower);
    EXPECT_EQ(a.highPower, b.highPower);
    EXPECT_EQ(a.humPower[0], b.humPower[0]);
    EXPECT_EQ(a.humPower[1], b.humPower[1]);
}

namespace {

// The rules of docs/artifacts.md worked out the plain way, sample by sample:
// each baseline's median by sorting its last blocks afresh at every close,
// the flat window's sums updated per sample and summed afresh over the whole
// window at every wrap, every square root and the offset's pace worked out at
// every sample, the spans' kinds looked at channel by channel.
class PlainDetector {
public:
    PlainDetector(const std::vector<std::string> &labels, int rate, const ArtifactSettings &s)
        : rate_(rate), s_(s), block_(std::max(1, static_cast<int>(std::lround(0.5 * rate)))) {
        auto design = [rate](int shape, double hz, double q) {  // 0 high, 1 low, 2 band, 3 notch
            const double w = 2 * kPi * hz / rate, cw = std::cos(w), alpha = std::sin(w) / (2 * q);
            double b[3], a[3] = {1 + alpha, -2 * cw, 1 - alpha};
            if (shape == 0) b[0] = (1 + cw) / 2, b[1] = -(1 + cw), b[2] = (1 + cw) / 2;
            if (shape == 1) b[0] = (1 - cw) / 2, b[1] = 1 - cw, b[2] = (1 - cw) / 2;
            if (shape == 2) b[0] = alpha, b[1] = 0, b[2] = -alpha;
            if (shape == 3) b[0] = 1, b[1] = -2 * cw, b[2] = 1;
            return Section{b[0] / a[0], b[1] / a[0], b[2] / a[0], a[1] / a[0], a[2] / a[0]};
        };
        for (int m = 0; m < 2; ++m) mains_[m] = (m == 0 ? 50.0 : 60.0) < 0.45 * rate;
        muscle_ = 45.0 < 0.45 * rate;
        Section high[4] = {design(0, 30, 0.5412), design(0, 30, 1.3066), {}, {}}, band[2] = {};
        for (int m = 0; m < 2; ++m)
            if (mains_[m]) {
                high[2 + m] = design(3, m == 0 ? 50 : 60, 10);
                band[m] = design(2, m == 0 ? 50 : 60, 8);
            }
        const Section slow = design(1, 5, std::numbers::sqrt2 / 2);
        dcAlpha_ = 1 - std::exp(-2 * kPi * 0.1 / rate);
        eyeAlpha_ = 1 - std::exp(-2 * kPi * 0.3 / rate);
        shortAlpha_ = 1 - std::exp(-1.0 / (0.25 * rate));
        jumpAlpha_ = 1 - std::exp(-1.0 / rate);
        margin_ = std::lround(0.25 * rate);
        stepMargin_ = std::lround(0.5 * rate);
        auto isSite = [](const std::string &label, std::initializer_list<const char *> sites) {
            const int p = montagePosition(label);
            for (const char *x : sites)
                if (p >= 0 && positionName(p) == x) return true;
            return false;
        };
        for (const std::string &label : labels) {
            Channel ch;
            ch.active = !label.empty();
            ch.eyeSource = ch.active && isSite(label, {"Fp1", "Fp2"});
            ch.eyeShare = ch.active && isSite(label, {"Fp1", "Fp2", "F7", "F3", "Fz", "F4", "F8"});
            ch.window.assign(static_cast<std::size_t>(rate), 0.0f);
            std::copy(std::begin(high), std::end(high), ch.high);
            ch.slow = slow;
            for (int m = 0; m < 2; ++m) {
                ch.hum[m] = band[m];
                ch.notch[m] = high[2 + m];
            }
            std::fill(std::begin(ch.until), std::end(ch.until), -1);
            channels_.push_back(ch);
        }
    }

    std::vector<uint8_t> feed(const std::vector<float> &sample) {
        std::vector<uint8_t> flags(channels_.size(), 0);
        for (std::size_t c = 0; c < channels_.size(); ++c)
            if (channels_[c].active) flags[c] = judge(channels_[c], sample[c]);
        double far = 0;
        int farCount = 0;
        for (const Channel &ch : channels_)
            if (ch.active && !ch.eyeShare) {
                far += ch.slowNow;
                ++farCount;
            }
        far = farCount > 0 ? far / farCount : 0;
        bool event = false;
        for (Channel &ch : channels_) {
            if (!ch.eyeSource) continue;
            const double e = ch.slowNow - far;
            ch.base[2].sum += e * e;
            if (ch.base[2].ready() &&
                std::fabs(e) > std::max(s_.eyeFactor * std::sqrt(ch.base[2].median), s_.eyeMinimumUv))
                event = true;
        }
        if (event) eyeUntil_ = n_ + margin_;
        const bool close = ++inBlock_ == block_;
        if (close) inBlock_ = 0;
        for (std::size_t c = 0; c < channels_.size(); ++c) {
            Channel &ch = channels_[c];
            if (!ch.active) continue;
            if (n_ <= eyeUntil_ && ch.eyeShare) flags[c] |= kEye;
            ++ch.totals.samples;
            for (int k = 0; k < kArtifactKinds; ++k) ch.totals.flagged[k] += (flags[c] >> k) & 1;
            ch.flaggedInBlock += flags[c] != 0;
            if (!close) continue;
            for (Base &b : ch.base) {
                if (ch.flaggedInBlock * 2 <= block_) {
                    b.blocks.push_back(static_cast<float>(b.sum / block_));
                    if (b.blocks.size() > 60) b.blocks.erase(b.blocks.begin());
                    std::vector<float> sorted = b.blocks;
                    std::sort(sorted.begin(), sorted.end());
                    b.median = sorted[sorted.size() / 2];
                }
                b.sum = 0;
            }
            ch.flaggedInBlock = 0;
        }
        ++n_;
        return flags;
    }
    const ChannelTotals &totals(std::size_t c) const { return channels_[c].totals; }

private:
    struct Section {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
        double operator()(double x) {
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };
    struct Base {  // signal, above 30 Hz, eye, hum 50, hum 60
        std::vector<float> blocks;
        double sum = 0, median = 0;
        bool ready() const { return blocks.size() >= 2; }
    };
    struct Channel {
        bool active = false, eyeSource = false, eyeShare = false, started = false;
        double slowNow = 0, dc = 0, eyeDc = 0, ref = 0, s1 = 0, s2 = 0, x1 = 0, x2 = 0, jump = 0, last = 0;
        double highShort = 0, humShort[2] = {};
        std::vector<float> window;
        int at = 0, seen = 0, flaggedInBlock = 0;
        long long fed = 0, beyond = 0, until[kArtifactKinds] = {};
        Section high[4], slow, hum[2], notch[2];
        Base base[5];
        ChannelTotals totals;
    };

    uint8_t judge(Channel &ch, double x) {
        bool hit[kArtifactKinds] = {};
        if (!std::isfinite(x)) {
            hit[0] = true;
            x = ch.started ? ch.last : 0;
        }
        if (!ch.started) {
            ch.started = true;
            ch.dc = ch.eyeDc = ch.ref = ch.last = x;
        }
        ch.last = x;
        const double follow = std::max(dcAlpha_, 1.0 / double(++ch.fed));
        const double d = x - ch.dc;
        ch.base[0].sum += d * d;
        const double own = ch.base[0].ready() && s_.amplitudeFactor > 0 ? s_.amplitudeFactor * std::sqrt(ch.base[0].median) : 0;
        const bool beyond = std::fabs(d) > std::max(s_.amplitudeLimitUv, own);
        hit[0] = hit[0] || beyond;
        ch.beyond = beyond ? ch.beyond + 1 : 0;
        if (ch.beyond == 0 || ch.beyond > 2 * rate_) ch.dc += follow * (x - ch.dc);

        const double v = x - ch.ref;
        float &slot = ch.window[static_cast<std::size_t>(ch.at)];
        ch.s1 += v - slot;
        ch.s2 += v * v - double(slot) * slot;
        slot = static_cast<float>(v);
        ch.at = (ch.at + 1) % rate_;
        ch.seen = std::min(ch.seen + 1, rate_);
        if (ch.at == 0) {
            ch.s1 = ch.s2 = 0;
            for (float w : ch.window) {
                ch.s1 += w;
                ch.s2 += double(w) * w;
            }
        }
        if (ch.seen == rate_) {
            const double mean = ch.s1 / rate_, var = ch.s2 / rate_ - mean * mean;
            hit[1] = var < s_.flatFloorUv * s_.flatFloorUv;
        }

        const double quiet = ch.notch[1](ch.notch[0](d));
        const double jump = std::fabs(quiet - 2 * ch.x1 + ch.x2);
        if (ch.seen >= rate_ / 2) hit[2] = jump > std::max(s_.stepFactor * ch.jump, s_.stepMinimumUv);
        ch.jump += jumpAlpha_ * (jump - ch.jump);
        ch.x2 = ch.x1;
        ch.x1 = quiet;

        double high = d;
        for (Section &b : ch.high) high = b(high);
        ch.highShort += shortAlpha_ * (high * high - ch.highShort);
        ch.base[1].sum += high * high;
        if (muscle_ && ch.base[1].ready())
            hit[3] = ch.highShort > s_.muscleFactor * ch.base[1].median &&
                     ch.highShort > s_.muscleMinimumUv * s_.muscleMinimumUv;

        ch.eyeDc += eyeAlpha_ * (x - ch.eyeDc);
        ch.slowNow = ch.slow(x - ch.eyeDc);

        for (int m = 0; m < 2; ++m) {
            const double h = ch.hum[m](d);
            Base &b = ch.base[3 + m];
            ch.humShort[m] += shortAlpha_ * (h * h - ch.humShort[m]);
            b.sum += h * h;
            ch.totals.humPower[m] += h * h;
            if (mains_[m] && b.ready() && ch.humShort[m] > s_.humFactor * b.median && ch.humShort[m] > ch.highShort &&
                ch.humShort[m] > s_.humMinimumUv * s_.humMinimumUv)
                hit[5] = true;
        }
        ch.totals.signalPower += d * d;
        ch.totals.highPower += high * high;

        uint8_t f = 0;
        for (int k = 0; k < kArtifactKinds; ++k) {
            if (hit[k]) ch.until[k] = std::max(ch.until[k], n_ + (k == 2 ? stepMargin_ : margin_));
            if (n_ <= ch.until[k]) f |= static_cast<uint8_t>(1u << k);
        }
        return f;
    }

    int rate_;
    ArtifactSettings s_;
    int block_, inBlock_ = 0;
    bool mains_[2] = {}, muscle_ = false;
    double dcAlpha_, eyeAlpha_, shortAlpha_, jumpAlpha_;
    long long margin_, stepMargin_, n_ = 0, eyeUntil_ = -1;
    std::vector<Channel> channels_;
};

}  // namespace

// The detector against the plain computation above, flag for flag and figure
// for figure, over 75 s of the quiet fixture with every kind of artifact in it
// (the baselines' 60 blocks turn over more than once), a sample that is not a
// number, a channel without signal, stretches flagged long enough to keep
// blocks out of the baselines, and channels whose flags a slightly different
// median would change; at the default settings and with a low limit given as
// it is.
TEST(ArtifactRules, SameFlagsAsThePlainComputation) {
    Eeg e = fixture(75);
    std::mt19937 rng(5);
    const Injector kinds[] = {blink, muscle, flat, step, hum};
    for (int i = 0; i < 12; ++i) kinds[i % 5](e, (4 + 6 * i) * e.rate, rng);
    excursion(e, 40 * e.rate, "O2", 250, 2.5);  // held beyond the limit for more than a block
    auto &t5 = e.signal[static_cast<std::size_t>(site("T5"))];
    std::fill(t5.begin() + 60 * e.rate, t5.begin() + 70 * e.rate, -3.0f);  // flat for ten seconds
    t5[static_cast<std::size_t>(52 * e.rate)] = std::nanf("");
    // Channels whose flags hang on their baselines' exact medians or on the
    // flat window's exact sums: at C4 heavy-tailed noise growing from 25 to
    // 85 uV rms, judged against 8 times its own rms; at T6 broadband noise in
    // bursts of 1.5 to 4.5 times its usual size, whose power above 30 Hz
    // straddles 8 times the baseline; at P4 only noise of the flat floor's
    // size, moved by 1 V after 3 s, so that the window's sums are large
    // against their variance.
    std::normal_distribution<> normal(0, 1);
    std::uniform_real_distribution<> uniform(0, 1);
    auto &c4 = e.signal[static_cast<std::size_t>(site("C4"))], &t6 = e.signal[static_cast<std::size_t>(site("T6"))],
         &p4 = e.signal[static_cast<std::size_t>(site("P4"))];
    double burst = 1;
    for (long long i = 0; i < e.samples(); ++i) {
        const double t = double(i) / e.rate;
        c4[static_cast<std::size_t>(i)] += static_cast<float>((25 + 0.8 * t) * normal(rng) * std::exp(0.6 * normal(rng)) / 1.2);
        if (i % (e.rate / 2) == 0) burst = uniform(rng) < 0.2 ? 1.5 + 3 * uniform(rng) : 1;
        t6[static_cast<std::size_t>(i)] += static_cast<float>(burst * (4 + 2 * std::sin(0.1 * t)) * normal(rng));
        p4[static_cast<std::size_t>(i)] = static_cast<float>((t >= 3 ? 1e6 : 0) + 0.5 * normal(rng));
    }
    std::vector<std::string> labels = e.labels;
    labels[static_cast<std::size_t>(site("Pz"))] = "";
    ArtifactSettings low;
    low.amplitudeLimitUv = 60;
    low.amplitudeFactor = 0;
    for (const ArtifactSettings &settings : {ArtifactSettings{}, low}) {
        SCOPED_TRACE(settings.amplitudeFactor > 0 ? "default settings" : "a limit of 60 uV");
        ArtifactDetector detector(labels, e.rate, settings);
        PlainDetector plain(labels, e.rate, settings);
        std::vector<float> sample(19);
        long long kinds[kArtifactKinds] = {};
        for (long long i = 0; i < e.samples(); ++i) {
            for (std::size_t c = 0; c < 19; ++c) sample[c] = e.signal[c][static_cast<std::size_t>(i)];
            const auto got = detector.feed(sample);
            const std::vector<uint8_t> want = plain.feed(sample);
            ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want) << "at sample " << i;
            for (uint8_t f : want)
                for (int k = 0; k < kArtifactKinds; ++k) kinds[k] += (f >> k) & 1;
        }
        for (int k = 0; k < kArtifactKinds; ++k) EXPECT_GT(kinds[k], 0) << artifactName(k) << " never flagged";
        for (std::size_t c = 0; c < 19; ++c) {
            const ChannelTotals &a = detector.totals(static_cast<int>(c)), &b = plain.totals(c);
            EXPECT_EQ(a.samples, b.samples) << kSiteNames[c];
            for (int k = 0; k < kArtifactKinds; ++k) EXPECT_EQ(a.flagged[k], b.flagged[k]) << kSiteNames[c];
            EXPECT_EQ(a.signalPower, b.signalPower) << kSiteNames[c];
            EXPECT_EQ(a.highPower, b.highPower) << kSiteNames[c];
            EXPECT_EQ(a.humPower[0], b.humPower[0]) << kSiteNames[c];
            EXPECT_EQ(a.humPower[1], b.humPower[1]) << kSiteNames[c];
        }
    }
}

// Spans: per kind, from the first to the last sample any channel held it, with
// the channels that did; one still open at the end is closed there.
TEST(ArtifactSpans, JoinChannelsPerKindAndCloseAtTheEnd) {
    const std::vector<std::vector<uint8_t>> flags = {
        {0, 0, 0},
        {kEye, 0, 0},
        {kEye, kEye | kStep, 0},
        {0, kEye, 0},
        {0, 0, 0},
        {0, 0, kFlat},
        {kHum, 0, kFlat},
    };
    ArtifactSpans spans(3);
    for (std::size_t i = 0; i < flags.size(); ++i) spans.add(static_cast<long long>(i) + 100, flags[i]);
    spans.finish();
    std::vector<std::string> got;
    for (const ArtifactSpan &s : spans.spans()) {
        std::string channels;
        for (int c : s.channels) channels += std::to_string(c);
        got.push_back(std::string(artifactName(s.kind)) + " " + std::to_string(s.first) + "-" + std::to_string(s.last) +
                      " on " + channels);
    }
    const std::vector<std::string> expected = {"eye 101-103 on 01", "step 102-102 on 1", "flat 105-106 on 2",
                                               "hum 106-106 on 0"};
    EXPECT_EQ(got, expected);
}

// ---- The command: taliqor score's summary and sidecar, taliqor check ----

namespace {

// The command, beside a copy of the library and a database of means 0 and SDs 1.
class ArtifactCommand : public ::testing::Test {
protected:
    static inline fs::path dir;
    static void SetUpTestSuite() {
        dir = tq::testdb::makeTempDir("artifacts");
        fs::copy_file(TQ_LIB_FILE, dir / TQ_LIB_SONAME);
        fs::copy_file(TQ_CLI_EXE, dir / "taliqor");
        tq::testdb::writeDatabase(dir.string(), tq::testdb::identityNorms);
    }
    static void TearDownTestSuite() { tq::testdb::removeTree(dir.string()); }

    static Result run(const std::string &args) { return shell("./taliqor " + args, dir); }

    // An EDF+ of the 19 sites in microvolts, 0.1 uV a step, one record a second.
    static void write(const fs::path &path, const Eeg &e) {
        const int h = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, 19);
        ASSERT_GE(h, 0) << path;
        for (int c = 0; c < 19; ++c) {
            ASSERT_EQ(edf_set_samplefrequency(h, c, e.rate), 0);
            ASSERT_EQ(edf_set_digital_maximum(h, c, 32767), 0);
            ASSERT_EQ(edf_set_digital_minimum(h, c, -32768), 0);
            ASSERT_EQ(edf_set_physical_maximum(h, c, 3276.7), 0);
            ASSERT_EQ(edf_set_physical_minimum(h, c, -3276.8), 0);
            ASSERT_EQ(edf_set_label(h, c, e.labels[static_cast<std::size_t>(c)].c_str()), 0);
            ASSERT_EQ(edf_set_physical_dimension(h, c, "uV"), 0);
        }
        std::vector<double> record(static_cast<std::size_t>(e.rate));
        for (long long r = 0; r + e.rate <= e.samples(); r += e.rate)
            for (std::size_t c = 0; c < 19; ++c) {
                for (int i = 0; i < e.rate; ++i) record[static_cast<std::size_t>(i)] = e.signal[c][static_cast<std::size_t>(r + i)];
                ASSERT_EQ(edfwrite_physical_samples(h, record.data()), 0);
            }
        ASSERT_EQ(edfclose_file(h), 0);
    }
};

// "Artifacts: N of M frames ..." -> N and M; -1 when the line is missing.
std::pair<long long, long long> artifactCounts(const std::string &out) {
    const auto at = out.find("Artifacts: ");
    if (at == std::string::npos) return {-1, -1};
    long long n = -1, m = -1;
    std::sscanf(out.c_str() + at, "Artifacts: %lld of %lld frames", &n, &m);
    return {n, m};
}

}  // namespace

// The bundled recording with a flat T4 (20-25 s) and 50 Hz hum at every site
// (35-39 s), scored: the sidecar lists both as spans, the summary leaves out
// exactly the frames the spans cover, and --keep-artifacts keeps them.
TEST_F(ArtifactCommand, ScoreListsSpansAndLeavesTheirFramesOutOfTheSummary) {
    if (!fs::exists(fs::path(TQ_REPO_DIR) / "data" / "S001R02.edf")) GTEST_SKIP() << "data/S001R02.edf is absent";
    Eeg e = readSites(fs::path(TQ_REPO_DIR) / "data" / "S001R02.edf");
    const int rate = e.rate, t4 = site("T4");
    auto &x = e.signal[static_cast<std::size_t>(t4)];
    std::fill(x.begin() + 20 * rate, x.begin() + 25 * rate, x[static_cast<std::size_t>(20 * rate)]);
    for (auto &s : e.signal)
        for (long long i = 35 * rate; i < 39 * rate; ++i)
            s[static_cast<std::size_t>(i)] += static_cast<float>(30 * std::sin(2 * kPi * 50 * double(i) / rate));
    write(dir / "injected.edf", e);

    const Result r = run("score injected.edf --age 30 --eyes closed --out z.npy");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto json = nlohmann::json::parse(readText(dir / "z.json"));
    const auto &a = json["artifacts"];
    EXPECT_EQ(a["excluded_from_summary"], true);
    std::vector<bool> covered(static_cast<std::size_t>(e.samples()));
    bool flatFound = false, humFound = false;
    for (const auto &s : a["spans"]) {
        const long long first = s["first_sample"], last = s["last_sample"];
        ASSERT_LE(first, last);
        ASSERT_LT(last, e.samples());
        for (long long i = first; i <= last; ++i) covered[static_cast<std::size_t>(i)] = true;
        const auto &ch = s["channels"];
        const bool hasT4 = std::find(ch.begin(), ch.end(), "T4") != ch.end();
        // The flat channel once it has been flat for a second, to its end.
        if (s["kind"] == "flat" && hasT4 && first <= 21 * rate + rate / 10 && last >= 25 * rate - 1) flatFound = true;
        if (s["kind"] == "hum" && ch.size() == 19 && first <= 36 * rate && last >= 39 * rate - 1) humFound = true;
    }
    EXPECT_TRUE(flatFound) << a.dump(1);
    EXPECT_TRUE(humFound) << a.dump(1);
    const long long spanned = std::count(covered.begin(), covered.end(), true);
    EXPECT_EQ(artifactCounts(r.out), std::make_pair(spanned, e.samples())) << r.out;
    EXPECT_NE(r.out.find("left out of the figures above"), std::string::npos) << r.out;

    const Result kept = run("score injected.edf --age 30 --eyes closed --keep-artifacts --out k.npy");
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(artifactCounts(kept.out), std::make_pair(spanned, e.samples())) << kept.out;
    EXPECT_NE(kept.out.find("kept in the figures above (--keep-artifacts)"), std::string::npos) << kept.out;
    const auto keptJson = nlohmann::json::parse(readText(dir / "k.json"));
    EXPECT_EQ(keptJson["artifacts"]["excluded_from_summary"], false);
    EXPECT_EQ(keptJson["artifacts"]["spans"], a["spans"]);
    // The figures themselves differ once the flagged frames are counted.
    const auto table = [](const std::string &out) { return out.substr(out.find("Mean Z"), out.find("Artifacts:") - out.find("Mean Z")); };
    EXPECT_NE(table(r.out), table(kept.out));
}

// taliqor check on a quiet synthetic recording with a flat T3, hum at T4 and
// O2 swamped by noise: those three named, the rest fine, exit status 3; the
// bundled recording passes with 0.
TEST_F(ArtifactCommand, CheckNamesTheUnusableChannels) {
    Eeg e = fixture(30);
    e.labels.assign(std::begin(kSiteNames), std::end(kSiteNames));
    std::fill(e.signal[static_cast<std::size_t>(site("T3"))].begin(), e.signal[static_cast<std::size_t>(site("T3"))].end(), 3.0f);
    std::mt19937 rng(3);
    std::normal_distribution<> loud(0, 150);
    for (long long i = 0; i < e.samples(); ++i) {
        e.signal[static_cast<std::size_t>(site("T4"))][static_cast<std::size_t>(i)] +=
            static_cast<float>(40 * std::sin(2 * kPi * 50 * double(i) / e.rate));
        e.signal[static_cast<std::size_t>(site("O2"))][static_cast<std::size_t>(i)] += static_cast<float>(loud(rng));
    }
    write(dir / "bad.edf", e);
    const Result r = run("check bad.edf");
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("3 of 19 channels look unusable: T3 (flat), T4 (hum 50 Hz), O2 (noisy)"), std::string::npos)
        << r.out;
    for (const char *s : {"Fp1", "Cz", "O1"}) {
        const auto line = r.out.find("\n" + std::string(s) + " ");
        ASSERT_NE(line, std::string::npos) << s << "\n" << r.out;
        const std::string text = r.out.substr(line + 1, r.out.find('\n', line + 1) - line - 1);
        EXPECT_EQ(text.substr(text.size() - 4), "fine") << text;
    }

    if (!fs::exists(fs::path(TQ_REPO_DIR) / "data" / "S001R02.edf")) GTEST_SKIP() << "data/S001R02.edf is absent";
    const Result good = run("check " + (fs::path(TQ_REPO_DIR) / "data" / "S001R02.edf").string());
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    EXPECT_NE(good.out.find("All 19 channels look usable."), std::string::npos) << good.out;
}

// --artifact-limit takes a positive number of microvolts; a wrong one is
// refused with a message naming it, before anything is written.
TEST_F(ArtifactCommand, ArtifactLimitRefusesWhatIsNotAPositiveNumber) {
    if (!fs::exists(fs::path(TQ_REPO_DIR) / "data" / "S001R02.edf")) GTEST_SKIP() << "data/S001R02.edf is absent";
    const std::string rec = (fs::path(TQ_REPO_DIR) / "data" / "S001R02.edf").string();
    const struct {
        const char *value;
        int status;
    } cases[] = {{"0", 1}, {"-20", 1}, {"abc", 2}, {"1e400", 2}};
    for (const auto &c : cases)
        for (const std::string &command : {"score " + rec + " --age 30 --eyes closed --out refused.npy", "check " + rec}) {
            SCOPED_TRACE(command + " --artifact-limit " + c.value);
            const Result r = run(command + " --artifact-limit " + c.value);
            EXPECT_EQ(r.status, c.status);
            EXPECT_NE(r.err.find("--artifact-limit must be"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(dir / "refused.npy"));
        }
}

// taliqor train checks the first seconds per channel, as check words it, on
// standard error before its first frame; and an artifact withholds reward:
// over a recording whose T3 goes flat at 10 s, no frame from then on is
// rewarded and each names the artifact inhibit, while before it some are.
TEST_F(ArtifactCommand, TrainChecksTheSignalFirstAndAnArtifactWithholdsReward) {
    const struct {
        const char *what;
        double flatFrom;      // T3 still from this second on
        const char *verdict;  // the check's last line
    } cases[] = {{"flat from the start", 0, "1 of 19 channels look unusable: T3 (flat)"},
                 {"flat from 10 s", 10, "All 19 channels look usable."}};
    std::ofstream(dir / "loose.toml") << "[targets]\nrows = [\"zap/*/alpha\"]\n"
                                         "[reward]\nrule = \"share\"\nthreshold = 10\nshare = 0.01\n"
                                         "[[block]]\nname = \"training\"\nkind = \"training\"\nseconds = 30\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Eeg e = fixture(30);
        auto &t3 = e.signal[static_cast<std::size_t>(site("T3"))];
        std::fill(t3.begin() + std::lround(c.flatFrom * e.rate), t3.end(), 3.0f);
        write(dir / "flat.edf", e);
        fs::remove_all(dir / "flat-session");
        const Result r = run("train --protocol loose.toml flat.edf --age 30 --eyes closed --session flat-session");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("Signal check over the first 5.0 s of flat.edf:"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.verdict), std::string::npos) << r.err;
        const auto t3Line = r.err.find("\nT3 ");
        ASSERT_NE(t3Line, std::string::npos) << r.err;

        std::istringstream tsv(readText(dir / "flat-session" / "feedback.tsv"));
        std::string line;
        std::getline(tsv, line);
        long long rewardedBefore = 0, framesAfter = 0, inhibitedAfter = 0, rewardedAfter = 0;
        // The flat flag comes after one still second; its margin ends a quarter second on.
        const double flaggedFrom = c.flatFrom + 1.05;
        while (std::getline(tsv, line)) {
            std::vector<std::string> f;
            std::stringstream cells(line);
            for (std::string x; std::getline(cells, x, '\t');) f.push_back(x);
            ASSERT_EQ(f.size(), 14u) << line;  // ... reward, inhibit, paused, control
            const double t = std::stod(f[1]);
            if (t < c.flatFrom) rewardedBefore += f[10] == "1";
            if (t < flaggedFrom) continue;
            ++framesAfter;
            inhibitedAfter += f[11] == "artifact";
            rewardedAfter += f[10] == "1";
        }
        EXPECT_GT(framesAfter, 0);
        EXPECT_EQ(inhibitedAfter, framesAfter);
        EXPECT_EQ(rewardedAfter, 0);
        if (c.flatFrom > 0) {
            EXPECT_GT(rewardedBefore, 0);
        }
    }
}

// ---- The signal check at the start of a run ----

namespace {

// A source that hands on a script of events: samples of an Eeg, with a
// notice or a sample that is not a number put in at given samples.
class ScriptSource : public Source {
public:
    struct Step {
        Event::Kind kind;
        std::vector<float> sample;
        std::string what;
    };
    explicit ScriptSource(std::vector<Step> steps, int rate) : steps_(std::move(steps)) {
        info_.name = "script";
        info_.rate = rate;
        info_.labels.assign(std::begin(kSiteNames), std::end(kSiteNames));
        for (int c = 0; c < 19; ++c) info_.positions.push_back(static_cast<int8_t>(c));
    }
    const SourceInfo &info() const override { return info_; }
    Event next() override {
        Event e;
        if (at_ == steps_.size()) return e;  // End
        const Step &s = steps_[at_++];
        e.kind = s.kind;
        e.sample = s.sample;
        e.what = s.what;
        return e;
    }

private:
    SourceInfo info_;
    std::vector<Step> steps_;
    std::size_t at_ = 0;
};

}  // namespace

// Whatever ends it, the check hands on every event of the source unchanged
// and in order after its one notice; it judges the first seconds, or what
// came before the source said something or sent a value that is not a
// number; 0 seconds is no check at all.
TEST(SignalCheck, JudgesTheFirstSecondsAndHandsEverythingOnInOrder) {
    const struct {
        const char *what;
        double seconds;
        long long insertAt;  // sample before which a step is put in; -1 none
        Event::Kind inserted;
        bool nan;              // the inserted step is a sample with a NaN
        double checkedSeconds;  // -1: no check
        const char *verdict;
    } cases[] = {
        {"5 s", 5, -1, Event::Kind::Sample, false, 5.0, "1 of 19 channels look unusable: T3 (flat)"},
        {"a NaN at 3 s", 5, 600, Event::Kind::Sample, true, 3.0, "1 of 19 channels look unusable: T3 (flat)"},
        {"a notice at 1.5 s", 5, 300, Event::Kind::Notice, false, 1.5, "1 of 19 channels look unusable: T3 (flat)"},
        {"a gap at 4 s", 5, 800, Event::Kind::NewSession, false, 4.0, "1 of 19 channels look unusable: T3 (flat)"},
        {"no check", 0, -1, Event::Kind::Sample, false, -1, nullptr},
        {"a source shorter than the check", 20, -1, Event::Kind::Sample, false, 10.0,
         "1 of 19 channels look unusable: T3 (flat)"},
    };
    Eeg e = fixture(10);
    std::fill(e.signal[static_cast<std::size_t>(site("T3"))].begin(),
              e.signal[static_cast<std::size_t>(site("T3"))].end(), 2.0f);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ScriptSource::Step> steps;
        for (long long i = 0; i < e.samples(); ++i) {
            if (i == c.insertAt) {
                ScriptSource::Step s{c.inserted, {}, c.inserted == Event::Kind::Notice ? "gone" : ""};
                if (c.nan) s.sample.assign(19, std::numeric_limits<float>::quiet_NaN());
                steps.push_back(s);
            }
            ScriptSource::Step s{Event::Kind::Sample, std::vector<float>(19), ""};
            for (std::size_t ch = 0; ch < 19; ++ch) s.sample[ch] = e.signal[ch][static_cast<std::size_t>(i)];
            steps.push_back(s);
        }
        ScriptSource script(steps, e.rate);
        CheckedSource checked(script, ArtifactSettings{}, c.seconds);
        Event first = checked.next();
        if (c.checkedSeconds >= 0) {
            ASSERT_EQ(first.kind, Event::Kind::Notice);
            EXPECT_EQ(first.what, "signal-check");
            EXPECT_EQ(first.text, c.verdict);
            EXPECT_DOUBLE_EQ(checked.secondsChecked(), c.checkedSeconds);
            ASSERT_EQ(checked.checks().size(), 19u);
            first = checked.next();
        } else {
            EXPECT_TRUE(checked.checks().empty());
        }
        std::size_t n = 0;
        for (Event got = first; got.kind != Event::Kind::End; got = checked.next(), ++n) {
            ASSERT_LT(n, steps.size());
            ASSERT_EQ(got.kind, steps[n].kind) << "event " << n;
            EXPECT_EQ(got.what, steps[n].what) << "event " << n;
            ASSERT_EQ(got.sample.size(), steps[n].sample.size()) << "event " << n;
            for (std::size_t ch = 0; ch < got.sample.size(); ++ch) {
                if (std::isnan(got.sample[ch]) && std::isnan(steps[n].sample[ch])) continue;
                ASSERT_EQ(got.sample[ch], steps[n].sample[ch]) << "event " << n << " channel " << ch;
            }
        }
        EXPECT_EQ(n, steps.size());
    }
}
