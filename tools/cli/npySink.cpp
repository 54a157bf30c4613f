#include "npySink.h"

#include <filesystem>

namespace tq::cli {

NpySink::NpySink(std::string path, long long every, std::vector<std::string> inputs, bool keepOnFailure,
                 Fields fields)
    : path_(std::move(path)), every_(every), inputs_(std::move(inputs)), keepOnFailure_(keepOnFailure),
      fields_(std::move(fields)) {}

void NpySink::begin(const FrameLayout &layout, const RunInfo &run) {
    layout_ = layout;
    if (run.samples > 0) {
        frames_ = (run.samples - 1) / every_ + 1;  // samples 0, every, 2*every, ...
        npy_ = std::make_unique<NpyOutput>(path_, frames_, layout.rows(), inputs_);
    } else {
        // The array's length is known only when the run ends; until then it
        // grows under a temporary name.
        npy_ = std::make_unique<NpyOutput>(path_, layout.rows(), inputs_);
    }
}

void NpySink::frame(const FrameAt &at, std::span<const float> frame) {
    if (at.sample % every_ == 0) npy_->append(frame);
}

void NpySink::end(const Ending &ending) {
    if (ending.failed && !keepOnFailure_) return;  // the temporary files go with the output
    RunInfo run = ending.run;
    run.every = every_;
    run.frames = npy_->written();
    Json sidecar = sidecarObject(run, layout_, std::filesystem::path(path_).filename().string());
    if (fields_) fields_(sidecar, ending);
    npy_->commit(dumpJson(sidecar));
}

}  // namespace tq::cli
