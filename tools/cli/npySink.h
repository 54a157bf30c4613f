// The .npy sink: one frame in every N samples into an NPY array, with its
// JSON sidecar, both put in place when the run ends (output.h).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "output.h"
#include "pipeline.h"

namespace tq::cli {

class NpySink : public Sink {
public:
    // Adds a command's own fields to the sidecar, given how the run ended.
    using Fields = std::function<void(Json &sidecar, const Ending &ending)>;
    // every: one frame in every so many samples, from the run's first.
    // inputs: files the outputs must not replace.  keepOnFailure: a run that
    // fails still commits what it scored (live); otherwise it leaves nothing.
    NpySink(std::string path, long long every, std::vector<std::string> inputs, bool keepOnFailure,
            Fields fields = {});

    // Creates the array under its temporary name: Error naming the file when it cannot.
    void begin(const FrameLayout &layout, const RunInfo &run) override;
    void frame(const FrameAt &at, std::span<const float> frame) override;
    void end(const Ending &ending) override;

    // Frames the run will write, when its length is known at begin; -1 otherwise.
    long long frames() const { return frames_; }
    long long written() const { return npy_ ? npy_->written() : 0; }
    const std::string &sidecar() const { return npy_->sidecar(); }

private:
    std::string path_;
    long long every_;
    std::vector<std::string> inputs_;
    bool keepOnFailure_;
    Fields fields_;
    FrameLayout layout_;
    long long frames_ = -1;
    std::unique_ptr<NpyOutput> npy_;
};

}  // namespace tq::cli
