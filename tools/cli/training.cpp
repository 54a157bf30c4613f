/*
 * Decides frame by frame whether a protocol's reward is given, and keeps the clock that maps run
 * samples to the protocol's plan. The constructor resolves label patterns to value indices once;
 * decide then tests targets and inhibits, applies hold and refractory time, and lets adapt move
 * the threshold or the required share for later frames. Controls shift the clock through paused_,
 * held_ and offset_, so they change which block decide sees. Frames must come in rising sample
 * order, because hold, refractory time and the adaptation window carry over between calls.
 * ControlInbox hands controls over between threads under a lock.
 */
#include "training.h"

#include <algorithm>
#include <cmath>

#include "error.h"

namespace tq::cli {
namespace {

// The values a pattern names, among those with norms; Error when it names
// none, or only values without norms.
std::vector<int> resolve(const Protocol &p, const LabelPattern &pattern, const std::string &what,
                         const std::vector<std::string> &labels, const std::vector<bool> &hasNorms) {
    // labels and hasNorms share one index. Matches without norms are dropped silently as long as
    // at least one match has them.
    std::vector<int> with;
    int without = 0;
    for (int v = 0; v < static_cast<int>(labels.size()); ++v) {
        if (!pattern.matches(labels[v])) continue;
        if (hasNorms[v])
            with.push_back(v);
        else
            ++without;
    }
    if (with.empty() && without == 0)
        throw Error(protocolMessage(p.path, pattern.line,
                                    what + " '" + pattern.text + "' matches no Z-score of this run (" + labels.front() +
                                        " ... " + labels.back() +
                                        "); name the scored sites, pairs and bands as the labels spell them"));
    if (with.empty())
        throw Error(protocolMessage(p.path, pattern.line,
                                    what + " '" + pattern.text +
                                        "' matches only Z-scores without norms for this "
                                        "subject (they read 0.0, not a Z-score); choose rows the norms cover"));
    return with;
}

}  // namespace

// Rounds to the nearest sample, halves upward: 0.25 s at 250 Hz is 62.5 and gives 63.
long long samplesOf(double seconds, int rate) { return static_cast<long long>(std::floor(seconds * rate + 0.5)); }

// Blocks follow each other without gaps: 60 s and 120 s at 250 Hz give start 0 with 15000 samples,
// then start 15000 with 30000. Each block gets at least one sample, however short. The entries
// point into p.blocks, so the protocol must outlive the plan and stay unchanged.
std::vector<PlannedBlock> planSamples(const Protocol &p, int rate) {
    std::vector<PlannedBlock> plan;
    long long start = 0;
    for (const Block &b : p.blocks) {
        const long long n = std::max(1LL, samplesOf(b.seconds, rate));
        plan.push_back({&b, start, n});
        start += n;
    }
    return plan;
}

Trainer::Trainer(const Protocol &p, const std::vector<std::string> &labels, const std::vector<bool> &valueHasNorms,
                 int rate, long long every)
    : p_(p), rate_(rate), every_(every), plan_(cli::planSamples(p, rate)) {
    // A value named by two overlapping patterns is taken once; otherwise it would weigh double in
    // the share.
    std::vector<bool> taken(labels.size(), false);
    for (const LabelPattern &t : p.targets)
        for (int v :
             resolve(p, t, p.rule == RewardRule::Share ? "[targets]" : "[reward] measure", labels, valueHasNorms))
            if (!taken[v]) {
                taken[v] = true;
                targets_.push_back(v);
            }
    std::sort(targets_.begin(), targets_.end());
    if (p.rule == RewardRule::Direction && targets_.size() != 1)
        throw Error(protocolMessage(p.path, p.targets.front().line,
                                    "[reward] measure '" + p.targets.front().text + "' matches " +
                                        std::to_string(targets_.size()) +
                                        " Z-scores; the direction rule trains one: name its measure, site and band"));
    // An inhibit's index here is also its bit in Decision::fired and its place in inhibitNames_,
    // with the artifact entry last. Together they must fit the bits of an unsigned int.
    for (const RowInhibit &i : p.inhibits) {
        inhibits_.push_back({resolve(p, i.rows, "[[inhibit]] rows", labels, valueHasNorms), i.above, i.below});
        inhibitNames_.push_back(i.rows.text);
    }
    inhibitNames_.push_back("artifact");  // the detector's flags, with the protocol's amplitude limit

    // Milliseconds to the nearest sample in whole numbers: 250 ms at 250 Hz is (62500 + 500) /
    // 1000 = 63.
    holdSamples_ = (p.holdMs * rate + 500) / 1000;
    refractorySamples_ = (p.refractoryMs * rate + 500) / 1000;
    threshold_ = p.threshold;
    // The direction rule has a single target, so a share of 1.0 means that this target must pass.
    required_ = p.rule == RewardRule::Share ? p.share : 1.0;
    if (p.adapt.on) {
        // The window counts scored frames, not samples: 30 s at 250 Hz with every 5th sample
        // scored is 7500 / 5 = 1500. It has at least one slot, since adapt divides by its size.
        // The step is scaled likewise, so 0.01 per second becomes 0.0002 per frame.
        const long long frames = std::max(1LL, samplesOf(p.adapt.windowSeconds, rate) / every);
        window_.assign(static_cast<std::size_t>(frames), 0);
        step_ = p.adapt.stepPerSecond * static_cast<double>(every) / static_cast<double>(rate);
    }
    d_.targets = static_cast<int>(targets_.size());
    // -1 marks a block the run has not reached.
    blockRunStart_.assign(plan_.size(), -1);
}

// The first block that ends after the sample holds it, as blocks are contiguous and in order. Past
// the plan's end the answer is -1.
int Trainer::blockOf(long long sample) const {
    for (int b = 0; b < static_cast<int>(plan_.size()); ++b)
        if (sample < plan_[b].start + plan_[b].samples) return b;
    return -1;
}

// The returned reference is to d_, which the next call overwrites.
const Decision &Trainer::decide(long long sample, std::span<const float> frame, std::span<const uint8_t> flags) {
    Decision &d = d_;
    d.sample = sample;
    d.planSample = planSampleAt(sample);
    d.paused = paused_;
    d.block = blockOf(d.planSample);
    if (d.block != lastBlock_) {  // hold and refractory start afresh in each block
        lastBlock_ = d.block;
        // Turns the block's plan start back into a run sample: with 500 plan samples skipped, a
        // block planned at 15000 began at 14500.
        if (d.block >= 0) blockRunStart_[static_cast<std::size_t>(d.block)] = plan_[d.block].start - offset_;
        heldSince_ = -1;
        refractoryUntil_ = 0;
        rewarding_ = false;
    }
    // Copied before adapt runs, so the decision reports the limits it was made with.
    d.threshold = threshold_;
    d.required = required_;

    d.within = 0;
    d.sumAbsZ = 0;
    d.finiteTargets = 0;
    for (int v : targets_) {
        const double z = frame[v];
        if (std::isfinite(z)) {
            d.sumAbsZ += std::fabs(z);
            ++d.finiteTargets;
        }
        // A NaN fails each of these comparisons yet stays in the divisor below: three of four
        // targets within and one NaN give a share of 0.75.
        const bool in = p_.rule == RewardRule::Share ? std::fabs(z) <= threshold_
                        : p_.direction > 0           ? z > threshold_
                                                     : z < threshold_;
        d.within += in ? 1 : 0;
    }
    d.share = static_cast<double>(d.within) / static_cast<double>(d.targets);

    d.fired = 0;
    for (std::size_t i = 0; i < inhibits_.size(); ++i)
        for (int v : inhibits_[i].values) {
            const double z = frame[v];
            // A NaN fires nothing, and a value exactly on a limit does not either.
            if (z > inhibits_[i].above || z < inhibits_[i].below) {
                d.fired |= 1u << i;
                break;
            }
        }
    for (uint8_t f : flags)
        if (f != 0) {
            d.fired |= 1u << inhibits_.size();
            break;
        }
    // The lowest bit wins, so row inhibits are named in protocol order and before the artifact
    // one: bits 1 and 2 set give 1. The builtin is undefined for zero, hence the test.
    d.firstFired = d.fired == 0 ? -1 : __builtin_ctz(d.fired);

    d.met = d.share >= required_ && d.fired == 0;
    // While paused nothing is held toward a reward, and the adaptation waits.
    heldSince_ = d.met && !paused_ ? (heldSince_ < 0 ? sample : heldSince_) : -1;
    const bool training = d.block >= 0 && plan_[d.block].block->kind == BlockKind::Training;
    // Hold is measured in samples: with a hold of 63, a state met since sample 1000 and every 5th
    // sample scored, the reward comes at 1065. heldSince_ is -1 only when d.met is false or the
    // run is paused, and both are ruled out before the subtraction.
    d.reward = training && !paused_ && d.met && sample - heldSince_ >= holdSamples_ && sample >= refractoryUntil_;
    // The refractory time runs from the frame where a reward stops, not from where it began. A new
    // hold can build up during it.
    if (rewarding_ && !d.reward) refractoryUntil_ = sample + refractorySamples_;
    rewarding_ = d.reward;
    if (training && !paused_ && p_.adapt.on) adapt(d.reward);
    return d;
}

// For use before the first frame: the plan waits at the position of sample 0 until Start, however
// many samples pass.
void Trainer::waitForStart() {
    paused_ = true;
    held_ = planSampleAt(0);
}

// The clock keeps offset_ so that planSampleAt(sample + 1) would give the
// held sample: a block reached while paused then began at sample + 1.
void Trainer::control(Control c, long long sample) {
    // The current sample may already be decided, so a control takes effect from the next one.
    const long long next = sample + 1, at = planSampleAt(next);
    switch (c) {
    case Control::Start:
        if (!paused_) return;
        paused_ = false;
        // With the plan held at 3000 and the next sample 5000, the offset becomes -2000 and the
        // plan goes on at 3000.
        offset_ = held_ - next;
        return;
    case Control::Pause:
        if (paused_) return;
        paused_ = true;
        held_ = at;
        return;
    case Control::Next: {
        const int b = blockOf(at);
        if (b < 0) return;
        const long long end = plan_[b].start + plan_[b].samples;  // the next block's start, or the plan's end
        offset_ = end - next;
        // Start computes the offset from held_, so a skip made during a pause must move it too or
        // it would be undone. The pause itself goes on.
        if (paused_) held_ = end;
        return;
    }
    }
}

const char *controlName(Control c) {
    switch (c) {
    case Control::Start: return "start";
    case Control::Pause: return "pause";
    case Control::Next: return "next";
    }
    return "?";
}

void ControlInbox::post(Control c) {
    const std::lock_guard lock(mutex_);
    posted_.push_back(c);
    any_.store(true, std::memory_order_release);
}

// The flag lets an empty inbox be passed over without taking the lock. It is cleared under the
// same lock as the swap, so a control posted meanwhile is not lost but waits for the next call.
bool ControlInbox::take(std::vector<Control> &out) {
    out.clear();
    if (!any_.load(std::memory_order_acquire)) return false;
    const std::lock_guard lock(mutex_);
    out.swap(posted_);
    any_.store(false, std::memory_order_relaxed);
    return !out.empty();
}

// Steers the reward toward the protocol's fraction over the last window of
// training frames, one step per frame once the window is full.
void Trainer::adapt(bool reward) {
    // window_ is a ring with a running total: once it is full, the oldest result leaves the total
    // before its slot is overwritten.
    const std::size_t n = window_.size();
    if (windowFilled_ == n)
        windowRewards_ -= window_[windowAt_];
    else
        ++windowFilled_;
    window_[windowAt_] = reward ? 1 : 0;
    windowRewards_ += reward ? 1 : 0;
    windowAt_ = (windowAt_ + 1) % n;
    if (windowFilled_ < n) return;
    const double fraction = static_cast<double>(windowRewards_) / static_cast<double>(n);
    if (fraction == p_.adapt.rewardFraction) return;
    const bool harder = fraction > p_.adapt.rewardFraction;
    const Adaptation &a = p_.adapt;
    if (a.adjustsShare) {
        required_ = std::clamp(harder ? required_ + step_ : required_ - step_, a.min, a.max);
    } else {
        // Harder: a narrower band for the share rule, further past it for the direction rule.
        const bool up = p_.rule == RewardRule::Share ? !harder : (harder == (p_.direction > 0));
        // With the share rule, 900 rewards in 1500 frames against a wanted 0.5 is too easy, so a
        // threshold of 1.5 and a step of 0.01 gives 1.49. The clamp needs min to be no greater
        // than max.
        threshold_ = std::clamp(up ? threshold_ + step_ : threshold_ - step_, a.min, a.max);
    }
}

}  // namespace tq::cli
