// The training page's controls as the decision sees them: Pause holds the
// plan (frames still decided, no reward, block time stands still), Next
// block ends the block at once, Start goes on after a pause or a wait for
// Start.  Each case runs a small plan sample by sample as the command's run
// loop does (the source stops at the first sample the plan has passed its
// end; controls act after the frame they follow) and checks the frames'
// blocks, pause and reward, where each block began and where the run ended,
// all worked out by hand from the rule in docs/training.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol.h"
#include "training.h"

using namespace tq::cli;

namespace {

// 100 samples a second, a frame every 10: blocks a (training, samples
// 0-99), b (training, 100-199) and c (rest, 200-249) when nothing is pressed.
// Every frame meets the rule (Z 0 is within); the hold of 50 ms (5 samples)
// makes a block's, or a resumed stretch's, first frame unrewarded.
const char *kPlan = R"(name = "controls"
[targets]
rows = ["zap/*/alpha"]
[reward]
rule = "share"
threshold = 1.5
share = 0.5
hold_ms = 50
[[block]]
name = "a"
kind = "training"
seconds = 1
[[block]]
name = "b"
kind = "training"
seconds = 1
[[block]]
name = "c"
kind = "rest"
seconds = 0.5
)";
constexpr int kRate = 100;
constexpr long long kEvery = 10;

struct Frame {
    long long sample;
    int block;
    bool paused, reward;
};

struct Case {
    const char *what;
    bool waitForStart;
    std::vector<std::pair<long long, Control>> controls;  // after the frame at that sample
    std::vector<Frame> frames;                            // some of the frames, as they must be decided
    std::vector<std::pair<int, long long>> blockStarts;   // block, the run sample it began at
    long long end;                                        // the first sample not handed on
};

const std::vector<Case> kCases = {
    {"nothing pressed: the plan as written", false, {},
     {{0, 0, false, false}, {10, 0, false, true}, {90, 0, false, true}, {100, 1, false, false}, {110, 1, false, true},
      {200, 2, false, false}, {240, 2, false, false}},
     {{0, 0}, {1, 100}, {2, 200}}, 250},
    {"Start while running and a second Pause change nothing", false,
     {{30, Control::Start}, {30, Control::Pause}, {40, Control::Pause}, {70, Control::Start}},
     {{40, 0, true, false}, {70, 0, true, false}, {80, 0, false, false}, {90, 0, false, true}, {130, 0, false, true},
      {140, 1, false, false}},
     {{1, 140}, {2, 240}}, 290},
    {"Pause after 30, Start after 70: block a holds 40 samples longer; hold starts again", false,
     {{30, Control::Pause}, {70, Control::Start}},
     {{30, 0, false, true}, {40, 0, true, false}, {70, 0, true, false}, {80, 0, false, false}, {90, 0, false, true},
      {130, 0, false, true}, {140, 1, false, false}, {280, 2, false, false}},
     {{0, 0}, {1, 140}, {2, 240}}, 290},
    {"Next block after 30: b begins at 31 and runs its full 100 samples", false, {{30, Control::Next}},
     {{30, 0, false, true}, {40, 1, false, false}, {50, 1, false, true}, {130, 1, false, true}, {140, 2, false, false}},
     {{0, 0}, {1, 31}, {2, 131}}, 181},
    {"Next block in the last block ends the run after that frame", false, {{220, Control::Next}},
     {{200, 2, false, false}, {220, 2, false, false}}, {{2, 200}}, 221},
    {"the plan waits for Start: block a runs its 100 samples from Start after 50", true, {{50, Control::Start}},
     {{0, 0, true, false}, {50, 0, true, false}, {60, 0, false, false}, {70, 0, false, true}, {150, 0, false, true},
      {160, 1, false, false}},
     {{0, 0}, {1, 151}}, 301},
    {"Next block while paused: b begins paused, runs in full from Start", false,
     {{30, Control::Pause}, {50, Control::Next}, {80, Control::Start}},
     {{50, 0, true, false}, {60, 1, true, false}, {80, 1, true, false}, {90, 1, false, false}, {100, 1, false, true},
      {180, 1, false, true}, {190, 2, false, false}},
     {{1, 51}, {2, 181}}, 231},
};

TEST(TrainingControls, PauseNextAndStartMoveThePlan) {
    const Protocol p = parseProtocol(kPlan, "controls.toml");
    const std::vector<std::string> labels = {"zap/Fz/alpha", "zap/Cz/alpha"};
    const std::vector<float> z = {0.0f, 0.0f};
    const std::vector<uint8_t> flags = {0, 0};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        Trainer t(p, labels, {true, true}, kRate, kEvery);
        ASSERT_EQ(t.planSamples(), 250);
        if (c.waitForStart) t.waitForStart();
        std::vector<Frame> seen;
        long long end = -1;
        for (long long s = 0; s < 1000; ++s) {
            if (t.planSampleAt(s) >= t.planSamples()) {
                end = s;
                break;
            }
            if (s % kEvery != 0) continue;
            const Decision &d = t.decide(s, z, flags);
            seen.push_back({s, d.block, d.paused, d.reward});
            for (const auto &[at, control] : c.controls)
                if (at == s) t.control(control, s);
        }
        EXPECT_EQ(end, c.end) << "the run's end";
        for (const Frame &want : c.frames) {
            const auto got =
                std::find_if(seen.begin(), seen.end(), [&](const Frame &f) { return f.sample == want.sample; });
            ASSERT_NE(got, seen.end()) << "no frame at " << want.sample;
            EXPECT_EQ(got->block, want.block) << "block of the frame at " << want.sample;
            EXPECT_EQ(got->paused, want.paused) << "paused at " << want.sample;
            EXPECT_EQ(got->reward, want.reward) << "reward at " << want.sample;
        }
        for (const auto &[block, start] : c.blockStarts) EXPECT_EQ(t.blockRunStart(block), start) << "block " << block;
        // Never a reward while paused, nor outside a training block.
        for (const Frame &f : seen) EXPECT_FALSE(f.reward && (f.paused || f.block == 2)) << "frame " << f.sample;
    }
}

// The page's server thread posts; the scoring thread takes them in order,
// each once, and nothing when none came.
TEST(TrainingControls, InboxHandsOverInOrder) {
    ControlInbox inbox;
    std::vector<Control> taken;
    EXPECT_FALSE(inbox.take(taken));
    std::thread poster([&] {
        inbox.post(Control::Pause);
        inbox.post(Control::Next);
        inbox.post(Control::Start);
    });
    poster.join();
    ASSERT_TRUE(inbox.take(taken));
    EXPECT_EQ(taken, (std::vector<Control>{Control::Pause, Control::Next, Control::Start}));
    EXPECT_FALSE(inbox.take(taken));
    EXPECT_TRUE(taken.empty());
}

}  // namespace
