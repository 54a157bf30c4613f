/*
 * Publishes each training decision as one sample of an LSL stream. begin describes the stream and
 * opens the outlet, frame pushes the decision the training sink currently holds, and end waits
 * briefly for readers. frame uses the outlet without a check, so begin has to run first.
 */
#include "feedbackOutlet.h"

#include <cmath>
#include <cstdio>
#include <iterator>

#include "interrupt.h"

namespace tq::cli {

namespace {
// Readers of the Feedback stream get this long to take the last samples.
constexpr double kDrainSeconds = 2.0;
// The outlet keeps this much for a reader that falls behind.
constexpr int kBufferSeconds = 10;
}  // namespace

void FeedbackOutlet::begin(const FrameLayout &, const RunInfo &run) {
    const int channels = static_cast<int>(std::size(kFeedbackChannels));
    // The nominal rate counts published samples: a run at 256 Hz with every_ at 8 announces 32 per
    // second.
    lsl::stream_info info(name_, "Feedback", channels, double(run.rate) / double(every_), lsl::cf_double64,
                          "taliqor-feedback:" + name_);
    lsl::xml_element chans = info.desc().append_child("channels");
    for (const char *label : kFeedbackChannels) chans.append_child("channel").append_child_value("label", label);
    info.desc().append_child_value("protocol", protocol_);
    info.desc().append_child_value("input", run.recording);
    lsl::xml_element inhibits = info.desc().append_child("inhibits");
    for (const std::string &n : training_.trainer().inhibitNames()) inhibits.append_child_value("inhibit", n);
    outlet_ = std::make_unique<lsl::stream_outlet>(info, 0, kBufferSeconds);
    std::fprintf(stderr, "taliqor: publishing Feedback stream '%s': %d channels at %g/s\n", name_.c_str(), channels,
                 info.nominal_srate());
}

void FeedbackOutlet::frame(const FrameAt &at, std::span<const float>) {
    const Decision *d = training_.decided();
    if (d == nullptr) return;
    // The order has to follow kFeedbackChannels; the assertion below compares only the counts.
    // Adding 1 turns an index of -1 into 0, meaning none.
    const double values[] = {double(at.sample), d->share,   d->threshold,           d->required,
                             d->reward ? 1.0 : 0.0, double(d->firstFired + 1), double(d->block + 1)};
    static_assert(std::size(values) == std::size(kFeedbackChannels));
    // A time that is not finite would be no use as a stamp, so the local LSL clock replaces it.
    outlet_->push_sample(values, std::isfinite(at.time) ? at.time : lsl::local_clock());
}

void FeedbackOutlet::end(const Ending &) {
    if (outlet_ && outlet_->have_consumers()) sleepUnlessInterrupted(kDrainSeconds);
}

}  // namespace tq::cli
