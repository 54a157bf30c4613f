// The score output: an NPY array of float32 Z-scores (frames x rows x 10) and
// a JSON sidecar that names the axes.  Both are written under temporary names
// and renamed into place only when the run completes, so a failed or
// interrupted run leaves no partial output behind and no earlier output spoilt.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "coverage.h"
#include "provenance.h"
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
    // How many recordings built the norms of the subject's group; empty: read
    // from norms.database when the sidecar is written.
    std::optional<GroupRecordings> groupRecordings;
    std::string normsChosenBy;  // "--norms" or "beside the library"
    bool allowMissingNorms = false, allowNonfinite = false;
    std::string command;  // the subcommand that wrote the file
};

// Every JSON the command writes goes through nlohmann-json, keys in the
// order they are set.
using Json = nlohmann::ordered_json;

// The sidecar as a JSON object (commands add their own fields), and as text.
Json sidecarObject(const RunInfo &run, const FrameLayout &layout, const std::string &arrayName);
std::string sidecarJson(const RunInfo &run, const FrameLayout &layout, const std::string &arrayName);

// JSON text, two spaces an indent; bytes that are not UTF-8 become U+FFFD.
std::string dumpJson(const Json &j);

// What norms.database's provenance.json says of the group and eyes state scored against.
GroupRecordings groupRecordingsOf(const Coverage &norms);

// One line on the normative database a session scores against: its folder,
// how it was chosen, and the heading of its PROVENANCE.md when it has one.
std::string normsProvenance(const Coverage &norms, const std::string &chosenBy);

// The sidecar path for an output path: "x.npy" -> "x.json".
std::string sidecarPath(const std::string &npyPath);

// Refuses an output target that exists and is not a regular file (a directory,
// a device, a FIFO, or a symlink to one) or that is one of the inputs (same
// device and inode, whatever the name).  Error naming the file otherwise.
void checkOutputTarget(const std::string &target, const std::vector<std::string> &inputs);

// The array is written under a hidden temporary name beside the target; the
// header's frame count is written again at commit, so a run whose length is not
// known in advance (a live stream) can commit whatever it received.
class NpyOutput {
public:
    // frames: the count the run will write, checked at commit.  inputs: files
    // the outputs must not replace.  Error if the output cannot be created.
    NpyOutput(std::string path, long long frames, int rows, const std::vector<std::string> &inputs = {});
    // A run of unknown length: commit takes however many frames were appended.
    NpyOutput(std::string path, int rows, const std::vector<std::string> &inputs = {});
    ~NpyOutput();  // removes the temporary files unless committed
    NpyOutput(const NpyOutput &) = delete;
    NpyOutput &operator=(const NpyOutput &) = delete;

    void append(std::span<const float> frame);  // one frame of rows x 10 values
    long long written() const { return written_; }
    const std::string &path() const { return path_; }
    const std::string &sidecar() const { return sidecar_; }

    // Writes the sidecar and puts both files in place: both or neither.
    void commit(const std::string &sidecarText);

private:
    std::string path_, sidecar_, temp_, sidecarTemp_;
    std::vector<std::string> inputs_;
    std::FILE *file_ = nullptr;
    long long frames_ = -1, written_ = 0;
    int rows_ = 0;
    std::size_t headerBytes_ = 0;
    std::vector<char> buffer_;
};

}  // namespace tq::cli
