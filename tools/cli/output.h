// The score output: an NPY array of float32 Z-scores (frames x rows x 10) and
// a JSON sidecar that names the axes.  Both are written under temporary names
// and renamed into place only when the run completes, so a failed or
// interrupted run leaves no partial output behind.
#pragma once
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "coverage.h"
#include "session.h"

namespace tq::cli {

struct RunInfo {
    std::string recording;                    // file name, for the record
    std::vector<std::string> recordingLabels;  // of the scored channels, in feed order
    std::vector<int8_t> positions;
    int rate = 0, eyesOpen = 0, hardware = 0;
    float age = 0;
    long long every = 1, samples = 0, frames = 0;
    // The normative database scored against and which rows it has norms for.
    Coverage norms;
    std::string normsChosenBy;  // "--norms" or "beside the library"
    bool allowMissingNorms = false, allowNonfinite = false;
    std::string command;  // the subcommand that wrote the file
};

// The sidecar's JSON text.
std::string sidecarJson(const RunInfo &run, const FrameLayout &layout, const std::string &arrayName);

// The sidecar path for an output path: "x.npy" -> "x.json".
std::string sidecarPath(const std::string &npyPath);

class NpyOutput {
public:
    NpyOutput(std::string path, long long frames, int rows);  // Error if it cannot be created
    ~NpyOutput();                                             // removes the files unless committed
    NpyOutput(const NpyOutput &) = delete;
    NpyOutput &operator=(const NpyOutput &) = delete;

    void append(std::span<const float> frame);
    // Checks the frame count, writes the sidecar and moves both into place.
    void commit(const std::string &sidecar);

private:
    std::string path_, temp_, sidecarTemp_;
    std::FILE *file_ = nullptr;
    long long frames_ = 0, written_ = 0;
    std::vector<char> buffer_;
    bool committed_ = false;
};

}  // namespace tq::cli
