// taliqor check: whether each channel of a recording looks usable (flat,
// noisy, hum, or fine), from the artifact detector run over the whole recording.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "artifacts.h"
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
    std::printf("%-8s %-14s %8s %9s %8s %8s %7s %8s  %s\n", "channel", "label", "rms uV", ">30Hz uV", "50Hz uV",
                "60Hz uV", "flat %", "noisy %", "verdict");
    std::string unusable;
    int bad = 0;
    for (int c = 0; c < detector.channels(); ++c) {
        const Figures f = figuresOf(detector.totals(c));
        const std::string v = verdict(f, detector);
        char hum[2][16];
        for (int m = 0; m < 2; ++m) {
            if (detector.humRule(m == 0 ? 50 : 60))
                std::snprintf(hum[m], sizeof hum[m], "%8.2f", f.hum[m]);
            else
                std::snprintf(hum[m], sizeof hum[m], "%8s", "-");
        }
        const std::string site(positionName(info.positions[c]));
        std::printf("%-8s %-14s %8.2f %9.2f %s %s %7.1f %8.1f  %s\n", site.c_str(), info.labels[c].c_str(), f.rms,
                    f.high, hum[0], hum[1], 100 * f.flatShare, 100 * f.noisyShare, v.c_str());
        if (v != "fine") {
            ++bad;
            unusable += (unusable.empty() ? "" : ", ") + site + " (" + v + ")";
        }
    }
    if (bad == 0)
        std::printf("All %d channels look usable.\n", detector.channels());
    else
        std::printf("%d of %d channels look unusable: %s\n", bad, detector.channels(), unusable.c_str());
    return bad == 0;
}

}  // namespace tq::cli
