// The command's run loop on its own: a scripted source, sessions that tag
// their frames, and sinks that record every call, so that what reaches the
// sinks, in what order and with which ending, can be read off.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "error.h"
#include "pipeline.h"

using namespace tq::cli;

namespace {

// Frame of a sample: its first value plus 1000 times the session's number,
// in every float of a 2-channel frame, so that a frame names both.
class TaggingScorer : public Scorer {
public:
    // Members are initialised in the order they are declared, so layout_ is ready when frame_
    // takes its size from it; frame_ has to stay below layout_.
    explicit TaggingScorer(int number) : number_(number), frame_(layout_.floats()) {
        // The database name tells the sessions apart in the begin and end lines of RecordingSink.
        coverage_.database = "session" + std::to_string(number);
    }
    const FrameLayout &layout() const override { return layout_; }
    const Coverage &coverage() const override { return coverage_; }
    std::string normsChosenBy() const override { return "--norms"; }
    std::span<const float> compute(std::span<const float> sample) override {
        // A negative first value makes scoring fail in the middle of a run; the failure test
        // plants a -1 in its second sample.
        if (sample[0] < 0) throw Error("negative sample");
        // The vector keeps its length and takes one value throughout: session 2 with a sample of
        // 30 gives 2030. The span handed back views frame_, so the next compute overwrites it.
        frame_.assign(frame_.size(), sample[0] + 1000.0f * static_cast<float>(number_));
        return frame_;
    }

private:
    FrameLayout layout_ = FrameLayout::of(2);
    int number_;
    Coverage coverage_;
    std::vector<float> frame_;
};

class CountingSessions : public Sessions {
public:
    int opened = 0;
    int failAt = -1;  // the opening that throws; -1: none
    std::unique_ptr<Scorer> open(const SourceInfo &) override {
        // The count goes up before the comparison, so failAt = 1 refuses the opening at the start
        // and failAt = 2 the one after a gap. A refused opening is counted too.
        if (++opened == failAt) throw Error("no slot left");
        return std::make_unique<TaggingScorer>(opened);
    }
    // The norms come from the scorer passed in, so the begin line's database names the session
    // that scorer belongs to.
    RunInfo describe(const SourceInfo &source, const Scorer &first) const override {
        RunInfo run;
        run.recording = source.name;
        run.rate = source.rate;
        run.norms = first.coverage();
        return run;
    }
};

// Hands out a script of events, then the end it was given.
class ScriptedSource : public Source {
public:
    ScriptedSource(std::vector<Event> script, Event last) : script_(std::move(script)), last_(std::move(last)) {
        info_.name = "script";
        info_.rate = 100;
        // Two positions, to agree with the 2-channel layout of TaggingScorer and the two values of
        // each row in values_.
        info_.positions = info_.feed = {0, 1};
    }
    const SourceInfo &info() const override { return info_; }
    Event next() override {
        // Once the script is used up the position stays put, so a further call gives the same
        // ending, or throws, again.
        if (at_ == script_.size()) {
            // A std::runtime_error and not an Error, so the loop is also tried with an exception
            // that was not thrown as the program's own type.
            if (throwAtEnd) throw std::runtime_error("the source broke");
            return last_;
        }
        Event e = script_[at_++];
        // at_ has already moved on, hence the - 1. Filling the sample in here, and not in the
        // script, lets a test change values_ after the source is built.
        if (e.kind == Event::Kind::Sample) e.sample = values_[at_ - 1];
        return e;
    }
    bool throwAtEnd = false;
    // One row per script event, with a row for events that are not samples as well, so that
    // script_ and values_ share an index.
    std::vector<std::vector<float>> values_;

private:
    SourceInfo info_;
    std::vector<Event> script_;
    Event last_;
    std::size_t at_ = 0;
};

Event sample(double time) {
    Event e;
    e.kind = Event::Kind::Sample;
    e.time = time;
    return e;
}
// A present of -1 says nothing about the source's presence, and RecordingSink then leaves that
// part off; 0 and 1 are printed.
Event notice(std::string what, std::string text, int present = -1) {
    Event e;
    e.kind = Event::Kind::Notice;
    e.what = std::move(what);
    e.text = std::move(text);
    e.present = present;
    return e;
}
// The text shows up in no recorded call: the sinks notice a new session by the restarted count and
// the new scorer's frames.
Event newSession() {
    Event e;
    e.kind = Event::Kind::NewSession;
    e.text = "gap";
    return e;
}
// The kind stays as a fresh Event has it; the tests rely on the run loop taking such an event as
// the end of the source.
Event end(std::string text, bool failed = false) {
    Event e;
    e.text = std::move(text);
    e.failed = failed;
    return e;
}

// Writes every call down as one line.
class RecordingSink : public Sink {
public:
    std::vector<std::string> calls;
    // Compared with the number that counts through the whole run; -1 matches no sample, since that
    // count starts at 0.
    long long throwAtSample = -1;
    void begin(const FrameLayout &layout, const RunInfo &run) override {
        calls.push_back("begin " + std::to_string(layout.nch) + " " + run.recording + " " +
                        run.norms.database.string());
    }
    void frame(const FrameAt &at, std::span<const float> frame) override {
        // Thrown before the line is written, so this sink's calls lack the frame it failed on.
        if (at.sample == throwAtSample) throw Error("the disk is full");
        // The first number counts through the run, the second from the start of the session: 2/0
        // is the run's third sample and its session's first.
        calls.push_back("frame " + std::to_string(at.sample) + "/" + std::to_string(at.inSession) + " t" +
                        std::to_string(static_cast<int>(at.time)) + " = " +
                        std::to_string(static_cast<int>(frame.front())) + " from " +
                        std::to_string(static_cast<int>(at.raw[0])) + flagText(at.flags));
    }
    // Without flags the text is empty, so runs without a stage keep plain frame lines; flags 2 and
    // 7 give " flags 2,7".
    static std::string flagText(std::span<const uint8_t> flags) {
        std::string s;
        for (uint8_t f : flags) s += (s.empty() ? " flags " : ",") + std::to_string(f);
        return s;
    }
    void notice(const Event &e) override {
        const std::string present = e.present >= 0 ? " present " + std::to_string(e.present) : "";
        calls.push_back("notice " + e.what + ": " + e.text + present);
    }
    void end(const Ending &e) override {
        // Failed and thrown are written apart because a source can end in failure without an
        // exception.
        calls.push_back("end " + e.text + (e.failed ? " (failed)" : "") + (e.error ? " (thrown)" : "") + " after " +
                        std::to_string(e.run.samples) + " " + e.run.norms.database.string());
    }
};

// Flags each channel with its sample's tens (10 -> 1, 20 -> 2) plus 100 times
// the restarts so far: a sink that got another frame's flags, or flags from
// before a restart, shows it.
class TensStage : public Stage {
public:
    int restarts = 0;
    std::span<const uint8_t> see(std::span<const float> sample) override {
        flags_.clear();
        // Values 20 and 70 give 2 and 7; after one restart, 30 and 0 give 103 and 100. The sums
        // have to stay within 255 to survive the cast.
        for (float v : sample) flags_.push_back(static_cast<uint8_t>(static_cast<int>(v) / 10 + 100 * restarts));
        return flags_;
    }
    void restart() override { ++restarts; }

private:
    std::vector<uint8_t> flags_;
};

// Samples 10, 20, ... in the order of the script's Sample events.
ScriptedSource sourceOf(std::vector<Event> script, Event last) {
    // script is copied and not moved, because the loop below still reads it.
    ScriptedSource s(script, std::move(last));
    float v = 0;
    // Other events get a row of zeros and leave v alone: sample, sample, notice, new session,
    // sample gives 10, 20, 0, 0, 30.
    for (const Event &e : script) s.values_.push_back({e.kind == Event::Kind::Sample ? (v += 10) : 0.0f, 0.0f});
    return s;
}

}  // namespace

TEST(Pipeline, EverySinkSeesTheRunInOrderAndANewSessionAfterAGap) {
    ScriptedSource source = sourceOf({sample(1), sample(2), notice("gap", "a gap of 3 s"), newSession(), sample(5),
                                      notice("back", "the source is back", 1)},
                                     end("--seconds reached"));
    CountingSessions sessions;
    RecordingSink a, b;
    Sink *const sinks[] = {&a, &b};
    const Ending ending = runPipeline(source, sessions, sinks);

    const std::vector<std::string> expected = {
        "begin 2 script session1",
        "frame 0/0 t1 = 1010 from 10",
        "frame 1/1 t2 = 1020 from 20",
        "notice gap: a gap of 3 s",
        // The new session numbers its samples from 0 again; the run goes on counting.
        "frame 2/0 t5 = 2030 from 30",
        "notice back: the source is back present 1",
        "end --seconds reached after 3 session2",
    };
    EXPECT_EQ(a.calls, expected);
    EXPECT_EQ(b.calls, expected);
    EXPECT_EQ(sessions.opened, 2);
    EXPECT_FALSE(ending.failed);
    EXPECT_FALSE(ending.error);
    EXPECT_EQ(ending.run.samples, 3);
}

// However the run stops, what was scored reached every sink and every sink hears the ending.
TEST(Pipeline, AFailureEndsTheRunAndEverySinkHearsIt) {
    struct Case {
        const char *name;
        bool sourceThrows;
        long long sinkThrowsAt;
        int sessionFailsAt;
        bool negativeSample;
        std::string lastCall;
        // The sample being handled when a sink or the session throws is not counted, so those
        // cases end with 1 of 2.
        long long scored;
        bool thrown;
    } cases[] = {
        {"source ends, failed", false, -1, -1, false, "end the source changed (failed) after 2 session1", 2, false},
        {"source throws", true, -1, -1, false, "end the source broke (failed) (thrown) after 2 session1", 2, true},
        {"sink throws", false, 1, -1, false, "end the disk is full (failed) (thrown) after 1 session1", 1, true},
        {"session throws", false, -1, -1, true, "end negative sample (failed) (thrown) after 1 session1", 1, true},
        {"new session refused", false, -1, 2, false, "end no slot left (failed) (thrown) after 2 session1", 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Event> script = {sample(1), sample(2)};
        // Only a second opening can be refused after samples were scored, so this case needs a new
        // session in its script.
        if (c.sessionFailsAt > 0) script.push_back(newSession());
        ScriptedSource source = sourceOf(script, end("the source changed", true));
        if (c.negativeSample) source.values_[1][0] = -1;
        source.throwAtEnd = c.sourceThrows;
        CountingSessions sessions;
        sessions.failAt = c.sessionFailsAt;
        RecordingSink first, second;
        // The second sink is the one that throws; it must hear the ending just as the first does.
        second.throwAtSample = c.sinkThrowsAt;
        Sink *const sinks[] = {&first, &second};
        const Ending ending = runPipeline(source, sessions, sinks);

        EXPECT_TRUE(ending.failed);
        EXPECT_EQ(bool(ending.error), c.thrown);
        EXPECT_EQ(ending.run.samples, c.scored);
        ASSERT_FALSE(first.calls.empty());
        ASSERT_FALSE(second.calls.empty());
        EXPECT_EQ(first.calls.back(), c.lastCall);
        EXPECT_EQ(second.calls.back(), c.lastCall);
    }
}

TEST(Pipeline, AFirstSessionRefusedStartsNothing) {
    ScriptedSource source = sourceOf({sample(1)}, end("done"));
    CountingSessions sessions;
    sessions.failAt = 1;
    RecordingSink sink;
    Sink *const sinks[] = {&sink};
    // Nothing has begun yet, so the error goes to the caller as an exception instead of an Ending,
    // and no sink needs an end.
    EXPECT_THROW(runPipeline(source, sessions, sinks), Error);
    EXPECT_TRUE(sink.calls.empty());
}

TEST(Pipeline, EverySinkReadsTheStagesFlagsOfItsOwnFrame) {
    ScriptedSource source = sourceOf({sample(1), sample(2), newSession(), sample(5)}, end("done"));
    // Makes the two channels differ, so that flags repeated from the first channel would read 2,2
    // and not 2,7.
    source.values_[1][1] = 70;  // the second channel of the second sample
    CountingSessions sessions;
    TensStage stage;
    RecordingSink a, b;
    Sink *const sinks[] = {&a, &b};
    runPipeline(source, sessions, sinks, &stage);

    const std::vector<std::string> expected = {
        "begin 2 script session1",
        "frame 0/0 t1 = 1010 from 10 flags 1,0",
        "frame 1/1 t2 = 1020 from 20 flags 2,7",
        // The stage heard of the new session before its first sample.
        "frame 2/0 t5 = 2030 from 30 flags 103,100",
        "end done after 3 session2",
    };
    EXPECT_EQ(a.calls, expected);
    EXPECT_EQ(b.calls, expected);
    EXPECT_EQ(stage.restarts, 1);
}
