// The live view (view.h) as a sink of the command's run loop (pipeline.h).
#pragma once
#include <memory>
#include <string>

#include "commands.h"
#include "pipeline.h"
#include "view.h"

namespace tq::cli {

// What the page shows of a run: its input, subject, norms and layout.
ViewInfo viewInfoOf(const FrameLayout &layout, const RunInfo &run, std::string streamName, std::string sourceId,
                    const SubjectOptions &subject);

// The live view as a sink of the run: the page opens once the first session
// is open (it shows that session's norms) and gets every frame.  What the
// run says about its source reaches the page through tell(), right after
// standard error.
class ViewSink : public Sink {
public:
    // streamName, sourceId: of the input stream, for the page's heading.
    ViewSink(std::string address, std::string streamName, std::string sourceId, SubjectOptions subject)
        : address_(std::move(address)), streamName_(std::move(streamName)), sourceId_(std::move(sourceId)),
          subject_(std::move(subject)) {}
    // Binds the address: Error when it cannot.
    void begin(const FrameLayout &layout, const RunInfo &run) override;
    void frame(const FrameAt &at, std::span<const float> frame) override {
        view_->push(frame, at.time, at.lag, at.flags);
    }
    // A notice with text is shown; its present, when set, shows or hides the banner of a gone source.
    void tell(const Event &notice);

private:
    std::string address_, streamName_, sourceId_;
    SubjectOptions subject_;
    std::unique_ptr<LiveView> view_;
};

}  // namespace tq::cli
