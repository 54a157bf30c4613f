// The training decision: per frame, from the protocol, the frame's Z-scores
// and the artifact flags of the sample it was scored from, the share of
// targets within the threshold, reward 0/1 and the inhibits that fired.  A
// pure function of the protocol and the frames (their sample numbers, values
// and flags); the
// rule is written out in docs/training.md so that it can be recomputed.
// Nothing is allocated per frame.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "protocol.h"

namespace tq::cli {

// The plan's blocks in samples: block i spans [start, start + samples).
struct PlannedBlock {
    const Block *block = nullptr;
    long long start = 0, samples = 0;
};
// seconds x rate, rounded half up: floor(seconds * rate + 0.5).
long long samplesOf(double seconds, int rate);
std::vector<PlannedBlock> planSamples(const Protocol &p, int rate);

// One frame's decision.
struct Decision {
    long long sample = 0;
    int block = -1;  // index into the plan; -1 past its end
    int within = 0;  // targets within the threshold (direction rule: 1 when the measure is past it)
    int targets = 0;
    double share = 0;      // within / targets
    double threshold = 0;  // in force for this frame
    double required = 0;   // the share that must be reached (direction rule: 1)
    bool met = false;      // criterion reached and no inhibit fired
    bool reward = false;
    uint32_t fired = 0;   // bit i: inhibit i fired (row inhibits in order, then the artifact inhibit)
    int firstFired = -1;  // the first of them, -1 none
    double sumAbsZ = 0;   // over the targets with a finite Z
    int finiteTargets = 0;
    long long planSample = 0;  // where the plan stood at this frame (sample, moved by the controls)
    bool paused = false;       // the plan held: no reward, block time stands still
};

// What the person or the operator does to the running plan: Start (go on,
// after a pause or a wait for Start), Pause (hold the plan), Next (end the
// block now).  Each takes effect after a frame, from the next sample on.
enum class Control : uint8_t { Start, Pause, Next };
const char *controlName(Control c);

// Controls handed from another thread (the page's server) to the scoring
// thread, which takes them after a frame.  With none waiting, take() is one
// atomic load: the per-sample path stays free of locks and allocations.
class ControlInbox {
public:
    void post(Control c);  // any thread
    // The controls posted since the last take, oldest first, into out (cleared); false when none.
    bool take(std::vector<Control> &out);

private:
    std::atomic<bool> any_{false};
    std::mutex mutex_;
    std::vector<Control> posted_;
};

class Trainer {
public:
    // labels: the frame's values' labels (zscoreLabels); valueHasNorms: per
    // value, whether its row has norms.  Error naming the protocol's file and
    // line for a pattern that matches nothing, or only values without norms.
    Trainer(const Protocol &p, const std::vector<std::string> &labels, const std::vector<bool> &valueHasNorms, int rate,
            long long every);

    // The decision for the frame at sample (frames come in order of sample);
    // flags: the artifact detector's, one byte per scored channel (any bit
    // set fires the artifact inhibit).
    const Decision &decide(long long sample, std::span<const float> frame, std::span<const uint8_t> flags);

    const std::vector<PlannedBlock> &plan() const { return plan_; }
    long long planSamples() const { return plan_.empty() ? 0 : plan_.back().start + plan_.back().samples; }
    // Inhibit names in bit order: the row patterns, then "artifact".
    const std::vector<std::string> &inhibitNames() const { return inhibitNames_; }
    const std::vector<int> &targetValues() const { return targets_; }

    // The plan waits for Start: the run begins paused at the plan's first sample.
    void waitForStart();
    // Applies a control after the frame at sample (the last decided): from
    // sample + 1 on.  Start when not paused, and Pause when paused, change nothing.
    void control(Control c, long long sample);
    bool paused() const { return paused_; }
    // Where the plan stands at a run sample after the last frame decided:
    // the sample moved by the controls so far, or where it was held while paused.
    long long planSampleAt(long long sample) const { return paused_ ? held_ : sample + offset_; }
    // The run sample at which block b began (-1: not reached).  With no
    // controls, the block's planned start.
    long long blockRunStart(int b) const { return blockRunStart_[static_cast<std::size_t>(b)]; }

private:
    struct Inhibit {
        std::vector<int> values;
        double above, below;
    };
    int blockOf(long long sample) const;
    void adapt(bool reward);

    const Protocol &p_;
    int rate_;
    long long every_;
    std::vector<PlannedBlock> plan_;
    std::vector<int> targets_;  // value indices into the frame
    std::vector<Inhibit> inhibits_;
    std::vector<std::string> inhibitNames_;
    long long holdSamples_ = 0, refractorySamples_ = 0;
    double threshold_ = 0, required_ = 1;
    // Hold and refractory state, reset at each block's first frame.
    int lastBlock_ = -2;
    long long heldSince_ = -1, refractoryUntil_ = 0;
    bool rewarding_ = false;
    // Adaptation: the last windowFrames_ training frames' rewards.
    std::vector<uint8_t> window_;
    std::size_t windowAt_ = 0, windowFilled_ = 0, windowRewards_ = 0;
    double step_ = 0;
    // The plan clock: plan sample = run sample + offset_, or held_ while paused.
    long long offset_ = 0, held_ = 0;
    bool paused_ = false;
    std::vector<long long> blockRunStart_;
    Decision d_;
};

}  // namespace tq::cli
