// The command's one run loop: a source hands samples to a session, the
// session hands each sample's frame to every sink, in the order given.
//
//   source (recording, byte stream, LSL inlet)  ->  session  ->  sinks
//                                                               (.npy, summary, standard output, LSL outlet, page)
//
// A source may also say something (a notice, for the sinks that show one),
// ask for a new session (after a gap: the filters must not join two stretches
// of signal), or end the run.  Adding a source or a sink is one class here
// and one line where a command lists its sinks; the loop stays as it is.
#pragma once
#include <cmath>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "output.h"
#include "session.h"

namespace tq::cli {

// What a source scores: the run's record (RunInfo) and the sessions are made from it.
struct SourceInfo {
    std::string name;                 // the recording's file name, the stream's name
    std::vector<std::string> labels;  // of the scored channels, in feed order ("" for a site the source lacks)
    std::vector<int8_t> positions;    // montage position of each scored channel
    std::vector<int8_t> feed;         // as positions, -1 where the source has no signal (fed 0 uV)
    int rate = 0;
    long long samples = -1;  // the run's length when known in advance; -1: not known
};

// What a source hands the loop next.
struct Event {
    enum class Kind {
        Sample,      // sample: one microvolt value per scored channel, at time
        Notice,      // what, text: something to show (the source gone, back, a gap); present
        NewSession,  // what follows is scored by a new session (text: why)
        End,         // the run ends: text says why; failed when it could not go on
    };
    Kind kind = Kind::End;
    std::span<const float> sample;
    double time = NAN;  // the sample's time stamp on the source's clock; NaN: none
    double lag = NAN;   // seconds from that time stamp to now on this machine's clock; NaN: none
    std::string what, text;
    int present = -1;  // Notice: the source is there again (1), gone (0), or as it was (-1)
    // Notice "signal-check": each scored channel's site and verdict ("fine",
    // "flat", "noisy", "hum 50 Hz", ...), in channel order.
    std::vector<std::pair<std::string, std::string>> verdicts;
    bool failed = false;
};

class Source {
public:
    virtual ~Source() = default;
    // The channels and rate; the same for the whole run (a source whose
    // channels change ends it).
    virtual const SourceInfo &info() const = 0;
    // Blocks until there is something to hand on.  May throw Error: the run
    // ends, failed, with its message.
    virtual Event next() = 0;
};

// Where one frame comes from: its sample among all the run's samples and
// within its session (warm-up is counted per session), its time stamp, and
// the signal itself (for sinks that look at it: amplitude limits, artifacts).
struct FrameAt {
    long long sample = 0, inSession = 0;
    double time = NAN, lag = NAN;
    std::span<const float> raw;  // the sample the frame was scored from, microvolts per scored channel
    std::span<const uint8_t> flags;  // the stage's flags per scored channel (artifacts.h); empty: no stage
};

// How a run ended.  error holds what stopped it when it was thrown (a source,
// a session or a sink failing); a command that keeps nothing of a failed run
// throws it again, one that keeps what was scored reports text.
struct Ending {
    std::string text;
    bool failed = false;
    std::exception_ptr error;
    RunInfo run;  // samples: how many were scored; norms: those of the latest session
};

class Sink {
public:
    virtual ~Sink() = default;
    // Before the first sample, once the first session is open.  May throw
    // (an output that cannot be created): the run does not start.
    virtual void begin(const FrameLayout &, const RunInfo &) {}
    virtual void frame(const FrameAt &at, std::span<const float> frame) = 0;
    virtual void notice(const Event & /*notice*/) {}
    // However the run ends, every begun sink hears how, in order.
    virtual void end(const Ending &) {}
};

// Looks at each sample before the sinks do; the flags it gives (one byte per
// scored channel) reach every sink with that sample's frame.
class Stage {
public:
    virtual ~Stage() = default;
    virtual std::span<const uint8_t> see(std::span<const float> sample) = 0;
    // A new session: what follows does not continue the signal before.
    virtual void restart() {}
};

// Opens the sessions of a run (one per stretch of signal) and fills the
// run's record from the source and the first of them.
class Sessions {
public:
    virtual ~Sessions() = default;
    virtual std::unique_ptr<Scorer> open(const SourceInfo &source) = 0;
    virtual RunInfo describe(const SourceInfo &source, const Scorer &first) const = 0;
};

// Library sessions for one subject; the record names the command.
class LibrarySessions : public Sessions {
public:
    LibrarySessions(SubjectOptions subject, std::string command)
        : subject_(std::move(subject)), command_(std::move(command)) {}
    std::unique_ptr<Scorer> open(const SourceInfo &source) override;
    RunInfo describe(const SourceInfo &source, const Scorer &first) const override;

private:
    SubjectOptions subject_;
    std::string command_;
};

// Runs source through sessions to sinks until the source ends it or
// something fails.  Opening the first session, or a sink's begin, failing
// throws (nothing has started); anything later ends the run, failed, and
// every sink's end hears it.  A stage, when given, sees each sample first.
Ending runPipeline(Source &source, Sessions &sessions, std::span<Sink *const> sinks, Stage *stage = nullptr);

}  // namespace tq::cli
