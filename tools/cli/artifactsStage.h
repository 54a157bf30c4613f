// The artifact detector in a run: the stage that flags each sample before the
// sinks see it (score, train, live), the sidecar's record of what it found,
// and the signal check of a run's first seconds (train, live), judged as
// `taliqor check` judges a whole recording.
#pragma once
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "artifacts.h"
#include "output.h"
#include "pipeline.h"

namespace tq::cli {

// The detector before the sinks, and the spans of its flags.
class ArtifactStage : public Stage {
public:
    ArtifactStage(const SourceInfo &source, const ArtifactSettings &settings);
    std::span<const uint8_t> see(std::span<const float> sample) override;
    void restart() override { detector_.restart(); }

    // The sidecar's "artifacts": the rules that ran and the spans found.
    // Closes the spans: call once, at the end of the run.
    Json json(const RunInfo &run, bool excluded);

private:
    ArtifactDetector detector_;
    ArtifactSpans spans_;
    long long sample_ = 0;
};

// A channel's verdict, as `taliqor check` prints it: "fine", "flat", "noisy",
// "hum 50 Hz" (or several, joined by ", ").
struct ChannelCheck {
    std::string site, label, verdict;
    double rms = 0, high = 0, hum[2] = {}, flatShare = 0, noisyShare = 0;
    bool hasHum[2] = {};
    bool usable() const { return verdict == "fine"; }
};
std::vector<ChannelCheck> checkChannels(const ArtifactDetector &detector, const SourceInfo &info);
// Prints the table of `taliqor check` and its last line ("All 19 channels look
// usable." or "2 of 19 channels look unusable: T3 (flat), O2 (noisy)"), which
// it returns.
std::string printChecks(std::FILE *out, const std::vector<ChannelCheck> &checks);

// The signal check at the start of a run: the first seconds of the source
// are read and judged per channel before anything is scored (a stream is
// waited for), then handed on unchanged, in order, with whatever else the
// source said meanwhile.  The check ends early, on what it has, when the
// source says anything (a notice, a gap, the end) or hands on a sample that
// is not a number (which the run then stops at).  The verdict goes to
// standard error as `taliqor check` words it, and to the sinks as a notice
// (what "signal-check").
class CheckedSource : public Source {
public:
    static constexpr double kSeconds = 5.0;
    // seconds 0: no check, the source as it is.
    CheckedSource(Source &source, const ArtifactSettings &settings, double seconds = kSeconds);
    const SourceInfo &info() const override { return source_.info(); }
    Event next() override;

    // Reads the first seconds (or to the end of a shorter source), judges them
    // and prints the verdict on stderr.  Called by the first next() when not before.
    void run();
    bool checked() const { return checked_; }
    double secondsChecked() const { return double(checkedSamples_) / source_.info().rate; }
    const std::vector<ChannelCheck> &checks() const { return checks_; }
    const std::string &verdict() const { return verdict_; }

private:
    struct Held {
        Event event;
        std::vector<float> sample;  // the event's own copy
    };
    Source &source_;
    ArtifactSettings settings_;
    double seconds_;
    bool checked_ = false, noticed_ = false;
    long long checkedSamples_ = 0;
    std::vector<ChannelCheck> checks_;
    std::string verdict_;
    std::deque<Held> held_;
    Held current_;
};

}  // namespace tq::cli
