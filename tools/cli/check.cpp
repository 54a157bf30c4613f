// taliqor check: whether each channel of a recording looks usable (flat,
// noisy, hum, or fine), from the artifact detector run over the whole recording.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "artifacts.h"
#include "artifactsStage.h"
#include "commands.h"
#include "labels.h"
#include "recording.h"

namespace tq::cli {

namespace {

// A channel is judged on the whole recording (docs/artifacts.md, "taliqor check").
constexpr double kFlatShare = 0.10;   // flat for more than this share of the time
constexpr double kNoisyShare = 0.20;  // amplitude, step or muscle flags for more than this share
constexpr double kNoisyRmsUv = 100;   // or an rms beyond any resting EEG
constexpr double kHumRatio = 0.5;     // hum rms against the rms of the rest of the signal

struct Figures {
    double rms, high, hum[2], flatShare, noisyShare;
};

Figures figuresOf(const ChannelTotals &t) {
    const double n = t.samples > 0 ? double(t.samples) : 1.0;
    Figures f{};
    f.rms = std::sqrt(t.signalPower / n);
    f.high = std::sqrt(t.highPower / n);
    for (int m = 0; m < 2; ++m) f.hum[m] = std::sqrt(t.humPower[m] / n);
    f.flatShare = double(t.flagged[1]) / n;
    long long noisy = 0;
    for (int k : {0, 2, 3}) noisy = std::max(noisy, t.flagged[k]);
    f.noisyShare = double(noisy) / n;
    return f;
}

std::string verdict(const Figures &f, const ArtifactDetector &d) {
    if (f.flatShare > kFlatShare) return "flat";
    std::string v;
    if (f.noisyShare > kNoisyShare || f.rms > kNoisyRmsUv) v = "noisy";
    for (int m = 0; m < 2; ++m) {
        const int mains = m == 0 ? 50 : 60;
        const double rest = std::sqrt(std::max(0.0, f.rms * f.rms - f.hum[m] * f.hum[m]));
        if (d.humRule(mains) && f.hum[m] > kHumRatio * rest)
            v += (v.empty() ? "hum " : ", hum ") + std::to_string(mains) + " Hz";
    }
    return v.empty() ? "fine" : v;
}

}  // namespace

std::vector<ChannelCheck> checkChannels(const ArtifactDetector &detector, const SourceInfo &info) {
    std::vector<ChannelCheck> checks;
    for (int c = 0; c < detector.channels(); ++c) {
        const Figures f = figuresOf(detector.totals(c));
        ChannelCheck k;
        k.site = std::string(positionName(info.positions[c]));
        k.label = info.labels[c];
        k.verdict = verdict(f, detector);
        k.rms = f.rms;
        k.high = f.high;
        for (int m = 0; m < 2; ++m) {
            k.hum[m] = f.hum[m];
            k.hasHum[m] = detector.humRule(m == 0 ? 50 : 60);
        }
        k.flatShare = f.flatShare;
        k.noisyShare = f.noisyShare;
        checks.push_back(k);
    }
    return checks;
}

std::string printChecks(std::FILE *out, const std::vector<ChannelCheck> &checks) {
    std::fprintf(out, "%-8s %-14s %8s %9s %8s %8s %7s %8s  %s\n", "channel", "label", "rms uV", ">30Hz uV", "50Hz uV",
                 "60Hz uV", "flat %", "noisy %", "verdict");
    std::string unusable;
    int bad = 0;
    for (const ChannelCheck &k : checks) {
        char hum[2][16];
        for (int m = 0; m < 2; ++m) {
            if (k.hasHum[m])
                std::snprintf(hum[m], sizeof hum[m], "%8.2f", k.hum[m]);
            else
                std::snprintf(hum[m], sizeof hum[m], "%8s", "-");
        }
        std::fprintf(out, "%-8s %-14s %8.2f %9.2f %s %s %7.1f %8.1f  %s\n", k.site.c_str(), k.label.c_str(), k.rms,
                     k.high, hum[0], hum[1], 100 * k.flatShare, 100 * k.noisyShare, k.verdict.c_str());
        if (!k.usable()) {
            ++bad;
            unusable += (unusable.empty() ? "" : ", ") + k.site + " (" + k.verdict + ")";
        }
    }
    char last[64];
    if (bad == 0)
        std::snprintf(last, sizeof last, "All %zu channels look usable.", checks.size());
    else
        std::snprintf(last, sizeof last, "%d of %zu channels look unusable: ", bad, checks.size());
    const std::string line = last + unusable;
    std::fprintf(out, "%s\n", line.c_str());
    return line;
}

bool runCheck(const CheckOptions &o) {
    RecordingSource source(o.recording, o.channels, false);
    const SourceInfo &info = source.info();
    ArtifactDetector detector(info.labels, info.rate, artifactSettings(o.artifactLimitUv));
    long long samples = 0;
    for (Event e = source.next(); e.kind != Event::Kind::End; e = source.next())
        if (e.kind == Event::Kind::Sample) {
            detector.feed(e.sample);
            ++samples;
        }

    std::printf("%s: %zu channels at %d Hz, %.1f s\n", info.name.c_str(), info.labels.size(), info.rate,
                double(samples) / info.rate);
    const std::vector<ChannelCheck> checks = checkChannels(detector, info);
    printChecks(stdout, checks);
    for (const ChannelCheck &k : checks)
        if (!k.usable()) return false;
    return true;
}

}  // namespace tq::cli
