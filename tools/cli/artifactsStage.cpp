#include "artifactsStage.h"

#include <cmath>

#include "labels.h"

namespace tq::cli {

ArtifactStage::ArtifactStage(const SourceInfo &source, const ArtifactSettings &settings)
    : detector_(source.labels, source.rate, settings), spans_(static_cast<int>(source.labels.size())) {}

std::span<const uint8_t> ArtifactStage::see(std::span<const float> sample) {
    const std::span<const uint8_t> flags = detector_.feed(sample);
    spans_.add(sample_++, flags);
    return flags;
}

Json ArtifactStage::json(const RunInfo &run, bool excluded) {
    spans_.finish();
    Json rules = Json::array();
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
bool finite(std::span<const float> sample) {
    for (float x : sample)
        if (!std::isfinite(x)) return false;
    return true;
}
}  // namespace

void CheckedSource::run() {
    if (checked_) return;
    checked_ = true;
    const SourceInfo &info = source_.info();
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
            h.sample.assign(h.event.sample.begin(), h.event.sample.end());
            detector.feed(h.sample);
            ++checkedSamples_;
        } else if (h.event.kind == Event::Kind::Sample) {
            h.sample.assign(h.event.sample.begin(), h.event.sample.end());
        }
        held_.push_back(std::move(h));
        if (!sample) break;
    }
    if (checkedSamples_ == 0) {
        noticed_ = true;  // nothing to judge
        return;
    }
    checks_ = checkChannels(detector, info);
    std::fprintf(stderr, "Signal check over the first %.1f s of %s:\n", secondsChecked(), info.name.c_str());
    verdict_ = printChecks(stderr, checks_);
    std::fflush(stderr);
}

Event CheckedSource::next() {
    run();
    if (!noticed_) {
        noticed_ = true;
        Event e;
        e.kind = Event::Kind::Notice;
        e.what = "signal-check";
        e.text = verdict_;
        return e;
    }
    if (held_.empty()) return source_.next();
    current_ = std::move(held_.front());
    held_.pop_front();
    if (current_.event.kind == Event::Kind::Sample) current_.event.sample = current_.sample;
    return current_.event;
}

}  // namespace tq::cli
