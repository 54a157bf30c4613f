/*
 * Turns a detector's running totals into a verdict per channel, and wires the detector into a run.
 * Totals become rms values and shares of time, which are held against fixed limits, so a finished
 * recording and the first seconds of a run are judged by the same code. During a run each sample
 * is flagged and its flags are added to the spans, which are written out as JSON at the end. The
 * opening check reads ahead from its source, queues what it read, and then hands out its notice,
 * the queue and the live source, in that order.
 */
#include "artifactsStage.h"

#include <algorithm>
#include <cmath>

#include "labels.h"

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

// With no samples the divisor is 1, so every figure comes out as 0 instead of dividing zero by
// zero.
Figures figuresOf(const ChannelTotals &t) {
    const double n = t.samples > 0 ? double(t.samples) : 1.0;
    Figures f{};
    f.rms = std::sqrt(t.signalPower / n);
    f.high = std::sqrt(t.highPower / n);
    for (int m = 0; m < 2; ++m) f.hum[m] = std::sqrt(t.humPower[m] / n);
    f.flatShare = double(t.flagged[1]) / n;
    long long noisy = 0;
    // The largest of the amplitude, step and muscle counts, not their sum: one sample can carry
    // several of these flags and would be counted more than once.
    for (int k : {0, 2, 3}) noisy = std::max(noisy, t.flagged[k]);
    f.noisyShare = double(noisy) / n;
    return f;
}

std::string verdict(const Figures &f, const ArtifactDetector &d) {
    // Flat ends the judgement, so a flat channel is never also called noisy or humming.
    if (f.flatShare > kFlatShare) return "flat";
    std::string v;
    if (f.noisyShare > kNoisyShare || f.rms > kNoisyRmsUv) v = "noisy";
    for (int m = 0; m < 2; ++m) {
        const int mains = m == 0 ? 50 : 60;
        // Powers subtract, not rms values: 20 uV in all with 10 uV of hum leaves sqrt(400 - 100) =
        // 17.3 uV, and 10 is above half of that, so hum is reported. The hum figure comes from a
        // filter and can exceed the total, hence the floor at zero before the root.
        const double rest = std::sqrt(std::max(0.0, f.rms * f.rms - f.hum[m] * f.hum[m]));
        if (d.humRule(mains) && f.hum[m] > kHumRatio * rest)
            v += (v.empty() ? "hum " : ", hum ") + std::to_string(mains) + " Hz";
    }
    return v.empty() ? "fine" : v;
}

}  // namespace

// Channel c of the detector is looked up as entry c of info, so the detector must have been built
// from the same labels in the same order.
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
    // The list of unusable channels is empty when none is bad, so the sentence then stands alone.
    const std::string line = last + unusable;
    std::fprintf(out, "%s\n", line.c_str());
    return line;
}

ArtifactStage::ArtifactStage(const SourceInfo &source, const ArtifactSettings &settings)
    : detector_(source.labels, source.rate, settings), spans_(static_cast<int>(source.labels.size())) {}

// The flags are valid only until the next feed, so the spans take them here. The sample number
// runs on through restart(), which resets the detector alone, so span positions keep counting from
// the start of the run.
std::span<const uint8_t> ArtifactStage::see(std::span<const float> sample) {
    const std::span<const uint8_t> flags = detector_.feed(sample);
    spans_.add(sample_++, flags);
    return flags;
}

Json ArtifactStage::json(const RunInfo &run, bool excluded) {
    // Has to come before the spans are read, or those still open at the end of the run would be
    // left out.
    spans_.finish();
    Json rules = Json::array();
    // In the order of the flag bits, since the index also picks the name. The first three rules
    // run at any accepted rate; the others depend on the rate or on the channels present.
    const bool ran[kArtifactKinds] = {true, true, true, detector_.muscleRule(), detector_.eyeRule(),
                                      detector_.humRule(50) || detector_.humRule(60)};
    for (int k = 0; k < kArtifactKinds; ++k)
        if (ran[k]) rules.push_back(artifactName(k));
    Json spans = Json::array();
    for (const ArtifactSpan &s : spans_.spans()) {
        Json channels = Json::array();
        for (int c : s.channels) channels.push_back(std::string(positionName(run.positions[c])));
        spans.push_back(
            {{"kind", artifactName(s.kind)}, {"first_sample", s.first}, {"last_sample", s.last}, {"channels", channels}});
    }
    return {{"rules", rules},
            {"amplitude_limit_uv", detector_.settings().amplitudeLimitUv},
            {"amplitude_own_rms_factor", detector_.settings().amplitudeFactor},
            {"excluded_from_summary", excluded},
            {"note", "a span holds the samples (first to last, inclusive) during which any of its channels was "
                     "flagged with its kind; docs/artifacts.md"},
            {"spans", spans}};
}

CheckedSource::CheckedSource(Source &source, const ArtifactSettings &settings, double seconds)
    : source_(source), settings_(settings), seconds_(seconds) {}

namespace {
// The detector's filters feed their output back, so a single NaN or infinity would stay in their
// state and spoil every later figure.
bool finite(std::span<const float> sample) {
    for (float x : sample)
        if (!std::isfinite(x)) return false;
    return true;
}
}  // namespace

void CheckedSource::run() {
    if (checked_) return;
    // Set before any reading, so a second call, such as the one in each next(), does not consume
    // more of the source.
    checked_ = true;
    const SourceInfo &info = source_.info();
    // Seconds to whole samples: 5 s at 256 Hz is 1280.
    const long long want = static_cast<long long>(std::llround(seconds_ * info.rate));
    if (want <= 0) {
        noticed_ = true;  // no check asked for
        return;
    }
    ArtifactDetector detector(info.labels, info.rate, settings_);
    while (checkedSamples_ < want) {
        Held h{source_.next(), {}};
        const bool sample = h.event.kind == Event::Kind::Sample && finite(h.event.sample);
        if (sample) {
            // Copied because the event stays queued while the source is asked for further samples;
            // next() points the event at this copy.
            h.sample.assign(h.event.sample.begin(), h.event.sample.end());
            detector.feed(h.sample);
            ++checkedSamples_;
        } else if (h.event.kind == Event::Kind::Sample) {
            h.sample.assign(h.event.sample.begin(), h.event.sample.end());
        }
        // The event that ends the check is queued too, so the sinks still receive it, after the
        // samples that came before it.
        held_.push_back(std::move(h));
        if (!sample) break;
    }
    // The source began with something other than a usable sample. No notice is sent, but the
    // queued event is still handed on.
    if (checkedSamples_ == 0) {
        noticed_ = true;  // nothing to judge
        return;
    }
    checks_ = checkChannels(detector, info);
    // The time actually read, which is shorter than asked when the check stopped early.
    std::fprintf(stderr, "Signal check over the first %.1f s of %s:\n", secondsChecked(), info.name.c_str());
    verdict_ = printChecks(stderr, checks_);
    std::fflush(stderr);
}

Event CheckedSource::next() {
    run();
    // The notice goes out once and ahead of the queued samples, so sinks know the verdict before
    // they see the signal it was drawn from.
    if (!noticed_) {
        noticed_ = true;
        Event e;
        e.kind = Event::Kind::Notice;
        e.what = "signal-check";
        e.text = verdict_;
        for (const ChannelCheck &c : checks_) e.verdicts.emplace_back(c.site, c.verdict);
        return e;
    }
    if (held_.empty()) return source_.next();
    // Kept in a member because the returned event refers to its sample; the data holds until the
    // following call replaces it.
    current_ = std::move(held_.front());
    held_.pop_front();
    // Done after the move, so that the event refers to the copy in its final place.
    if (current_.event.kind == Event::Kind::Sample) current_.event.sample = current_.sample;
    return current_.event;
}

}  // namespace tq::cli
