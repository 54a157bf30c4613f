// The live view of a training run (taliqor train --view): the head maps as
// taliqor live shows them, plus every decided frame's feedback, and the
// page's Start, Pause and Next block buttons handed to the training.
#pragma once
#include <memory>
#include <string>

#include "pipeline.h"
#include "trainingRecord.h"
#include "view.h"

namespace tq::cli {

// A sink after the TrainingSink (it reads that sink's decision on each frame).
class TrainingView : public Sink {
public:
    // inputName: the recording or stream, for the page's heading; controls:
    // where the buttons' controls go (the TrainingSink takes them).
    TrainingView(std::string address, std::string inputName, SubjectOptions subject, const TrainingSink &training,
                 ControlInbox &controls)
        : address_(std::move(address)), inputName_(std::move(inputName)), subject_(std::move(subject)),
          training_(training), controls_(controls) {}
    // Binds the address: Error when it cannot.
    void begin(const FrameLayout &layout, const RunInfo &run) override;
    void frame(const FrameAt &at, std::span<const float> frame) override;
    void notice(const Event &notice) override;
    // The end of the run, as a notice on the page.
    void end(const Ending &ending) override;

private:
    std::string trainingJson(const FrameLayout &layout, const RunInfo &run) const;

    std::string address_, inputName_;
    SubjectOptions subject_;
    const TrainingSink &training_;
    ControlInbox &controls_;
    int rate_ = 0;
    std::unique_ptr<LiveView> view_;
};

}  // namespace tq::cli
