/*
 * Shows a training run on the live page and brings the page's buttons back to the training. begin
 * describes the plan as JSON and starts the LiveView; frame pushes each sample's values and, where
 * the TrainingSink decided, that decision with the block's progress. The buttons post into the
 * shared ControlInbox. Trainer, decision and tallies are read from the TrainingSink, so its begin
 * and frame must run before the ones here.
 */
#include "trainingView.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "viewSink.h"
#include "zscoreLabels.h"

namespace tq::cli {
namespace {

// A value's measure and its row within that measure (channel or pair), from its place in the frame.
void placeOf(const FrameLayout &layout, int value, int &measure, int &index) {
    const int row = value / kColumns;
    // Walks down from the last measure to the first one that starts at or before the row; measure
    // 0 takes what is left. If measure 1 began at row 19 and measure 2 at row 38, row 20 would
    // give measure 1, index 1.
    for (measure = 5; measure > 0 && row < layout.firstRow(measure); --measure) {
    }
    index = row - layout.firstRow(measure);
}

}  // namespace

// The plan, the targets (each with its measure, row and band, so that the
// page marks it on the maps) and the inhibits' names.
std::string TrainingView::trainingJson(const FrameLayout &layout, const RunInfo &run) const {
    const Trainer &t = training_.trainer();
    nlohmann::json blocks = nlohmann::json::array(), targets = nlohmann::json::array();
    for (const PlannedBlock &p : t.plan())
        blocks.push_back({{"name", p.block->name},
                          {"kind", blockKindName(p.block->kind)},
                          {"seconds", double(p.samples) / run.rate}});
    // Indexed by a value's place in the frame, as the trainer's target values are.
    const std::vector<std::string> labels = zscoreLabels(layout, run.positions);
    for (int v : t.targetValues()) {
        int measure = 0, index = 0;
        placeOf(layout, v, measure, index);
        targets.push_back({{"label", labels[static_cast<std::size_t>(v)]},
                           {"measure", kMeasureNames[measure]},
                           {"index", index},
                           {"band", v % kColumns}});
    }
    const nlohmann::json j = {{"blocks", std::move(blocks)},
                              {"targets", std::move(targets)},
                              {"inhibits", t.inhibitNames()},
                              {"paused", t.paused()}};
    // A name with invalid UTF-8 gets replacement characters; by default dump would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void TrainingView::begin(const FrameLayout &layout, const RunInfo &run) {
    rate_ = run.rate;
    ViewInfo vi = viewInfoOf(layout, run, inputName_, "", subject_);
    vi.training = trainingJson(layout, run);
    // Called while the server handles a request, so it only posts; TrainingSink takes the control
    // after its next decided frame. The server's route admits start, pause and next, so the last
    // case is next.
    vi.control = [this](const std::string &action) {
        controls_.post(action == "start" ? Control::Start : action == "pause" ? Control::Pause : Control::Next);
    };
    view_ = std::make_unique<LiveView>(address_, std::move(vi));
    std::fprintf(stderr, "taliqor: training view at %s\n", view_->url().c_str());
}

void TrainingView::frame(const FrameAt &at, std::span<const float> frame) {
    // Pushed for each sample, decided or not, since the maps average over all of them.
    view_->push(frame, at.time, at.lag, at.flags);
    const Decision *d = training_.decided();
    if (d == nullptr) return;
    ViewFeedback f;
    f.sample = d->sample;
    f.block = d->block;
    f.within = d->within;
    f.targets = d->targets;
    f.share = d->share;
    f.threshold = d->threshold;
    f.required = d->required;
    f.met = d->met;
    f.reward = d->reward;
    f.paused = d->paused;
    f.inhibit = d->firstFired;
    // Outside a block there is no plan entry or tally to index, and both block fields keep their
    // defaults.
    if (d->block >= 0) {
        const PlannedBlock &p = training_.trainer().plan()[static_cast<std::size_t>(d->block)];
        const BlockTally &tally = training_.tallies()[static_cast<std::size_t>(d->block)];
        // Counted on the plan's own samples, not the run's: start 5000, 3000 samples and the plan
        // at 6500 leave 1500, which is 3 s at 500 samples a second.
        f.blockLeftSeconds = double(p.start + p.samples - d->planSample) / rate_;
        // The sink has already added this frame to the tally, so the share includes it.
        f.blockRewardShare = tally.frames ? double(tally.rewarded) / double(tally.frames) : NAN;
    }
    view_->feedback(f);
}

void TrainingView::notice(const Event &notice) {
    // A notice can come before begin has made the view.
    if (!view_) return;
    if (!notice.text.empty()) view_->notice(notice.what, notice.text);
    // A negative value says nothing about the source and leaves the page's state alone.
    if (notice.present >= 0) view_->setSourcePresent(notice.present == 1);
}

void TrainingView::end(const Ending &ending) {
    if (view_) view_->notice("end", "the training ended: " + ending.text);
}

}  // namespace tq::cli
