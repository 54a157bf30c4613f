// The artifact detector: each rule on a small synthetic fixture, the spans
// it reports, and its measured performance on the project's real recordings
// with artifacts injected at known places.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <edflib.h>

#include "artifacts.h"
#include "labels.h"
#include "units.h"

namespace fs = std::filesystem;
using namespace tq::cli;

namespace {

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
