// The training sink and the session's record: the feedback per frame (TSV),
// the protocol as used, and a JSON summary per block, each written under a
// temporary name created exclusively and renamed in place, however the run ends.
#pragma once
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline.h"
#include "training.h"
#include "trainingEdf.h"

namespace tq::cli {

// A new file in a folder, written under a hidden temporary name (created
// exclusively: an existing file is never followed) and renamed to its name
// by commit.  Never committed: the temporary goes.
class AtomicFile {
public:
    AtomicFile(std::string dir, std::string name);  // Error naming the file when it cannot be created
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    std::FILE *file() { return file_; }
    const std::string &path() const { return path_; }
    void write(const std::string &bytes);
    void commit();

private:
    std::string path_, temp_;
    std::FILE *file_ = nullptr;
};

// Writes a whole file at once, atomically.
void writeAtomically(const std::string &dir, const std::string &name, const std::string &bytes);

// What one block of the plan came to.
struct BlockTally {
    long long frames = 0, rewarded = 0, finiteTargets = 0, firstSample = -1, lastSample = -1;
    long long lastPlanSample = -1;  // where the plan stood at its last frame
    double sumAbsZ = 0, thresholdEnd = NAN, requiredEnd = NAN;
    std::vector<long long> fired;  // frames each inhibit fired in
};

// Decides each frame of every N samples (as the .npy array), writes the
// feedback TSV into dir (none when dir is empty), a line per block on standard output, and at the end
// the summary JSON and the raw signal as EDF+ with the blocks and rewards.
class TrainingSink : public Sink {
public:
    // subject: who trains, written into the summary when not empty.
    TrainingSink(const Protocol &protocol, std::string dir, long long every, std::string subject = {});
    void begin(const FrameLayout &layout, const RunInfo &run) override;
    void frame(const FrameAt &at, std::span<const float> frame) override;
    void end(const Ending &ending) override;

    const std::vector<BlockTally> &tallies() const { return tally_; }
    // The decision on the latest frame, or null when that frame was not one
    // decided on (not an N-th sample): for sinks after this one.
    const Decision *decided() const { return decided_; }
    const Trainer &trainer() const { return *trainer_; }

    // Controls to take after each decided frame (the page's buttons); the
    // feedback TSV records each after the frame it followed.  waitForStart:
    // the plan waits for Start.  Before begin.
    void takeControls(ControlInbox *inbox, bool waitForStart) {
        inbox_ = inbox;
        waitForStart_ = waitForStart;
    }
    // Where the plan stands at a run sample (the sample itself before begin).
    long long planSampleAt(long long sample) const { return trainer_ ? trainer_->planSampleAt(sample) : sample; }

private:
    void printBlock(int b, long long end) const;
    void closeBlock(int b, long long end);
    void writeRow(const FrameAt &at, const Decision &d);
    void applyControls(long long sample);

    const Protocol &protocol_;
    std::string dir_;
    long long every_;
    int rate_ = 0;
    std::string recording_, subject_;
    std::string started_;  // UTC, when the first sample came: orders a person's sessions
    std::unique_ptr<Trainer> trainer_;
    std::unique_ptr<AtomicFile> tsv_;
    std::unique_ptr<TrainingEdf> edf_;
    long long rewardSince_ = -1;  // the open reward period's first sample, for the EDF+ annotations
    std::vector<BlockTally> tally_;
    int lastBlock_ = -1;
    const Decision *decided_ = nullptr;
    ControlInbox *inbox_ = nullptr;
    bool waitForStart_ = false;
    std::vector<Control> controls_;  // taken after the latest frame
    std::string controlText_;        // they as the TSV writes them
};

}  // namespace tq::cli
