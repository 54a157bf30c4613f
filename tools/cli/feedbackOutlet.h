// The training feedback as an LSL stream of type Feedback: one sample per
// decided frame, stamped with its EEG sample's time stamp (a recording has
// none: then the time it was decided).
#pragma once
#include <memory>
#include <string>

#include <lsl_cpp.h>

#include "pipeline.h"
#include "trainingRecord.h"

namespace tq::cli {

// The channels, in order: the run's sample number, the share of targets
// within the threshold, the threshold and the share required in force,
// reward 0/1, the first inhibit that fired (its number from 1 in the
// protocol's order, the artifact inhibit last; 0 none) and the block (its
// number from 1 in the plan; 0 past its end).  Double precision, so that a
// sample number is exact however long the run.
inline constexpr const char *kFeedbackChannels[] = {"sample", "share", "threshold", "required",
                                                     "reward", "inhibit", "block"};

class FeedbackOutlet : public Sink {
public:
    // training: the sink deciding each frame, listed before this one.
    FeedbackOutlet(std::string name, const TrainingSink &training, long long every, std::string protocol)
        : name_(std::move(name)), training_(training), every_(every), protocol_(std::move(protocol)) {}
    void begin(const FrameLayout &layout, const RunInfo &run) override;
    void frame(const FrameAt &at, std::span<const float> frame) override;
    // Readers get time to take the last samples.
    void end(const Ending &ending) override;

private:
    std::string name_;
    const TrainingSink &training_;
    long long every_;
    std::string protocol_;
    std::unique_ptr<lsl::stream_outlet> outlet_;
};

}  // namespace tq::cli
