// taliqor train: a training session run over a recording, block by block of
// the protocol's plan, with the feedback per frame and its record.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "artifactsStage.h"
#include "commands.h"
#include "error.h"
#include "interrupt.h"
#include "npySink.h"
#include "pipeline.h"
#include "protocol.h"
#include "recording.h"
#include "trainingRecord.h"
#ifdef TALIQOR_WITH_LSL
#include "feedbackOutlet.h"
#include "lslSource.h"
#endif
#ifdef TALIQOR_WITH_VIEW
#include "trainingView.h"
#endif

namespace tq::cli {
namespace {

// The recording or stream, cut at the end of the plan and, with realtime,
// handed on at the recording's own rate.  An interrupt ends the run between
// two samples.
class PlanSource : public Source {
public:
    // Both references are kept, not owned, so the recording must outlive this source. planSamples
    // is a length in plan samples, which differ from input samples once a pause or a skip has
    // moved the plan.
    PlanSource(Source &recording, long long planSamples, bool realtime, bool stream)
        : recording_(recording), info_(recording.info()), plan_(planSamples), realtime_(realtime), stream_(stream) {
        info_.samples = -1;  // the arrays grow: an interrupted run keeps what was done
    }
    const SourceInfo &info() const override { return info_; }
    Event next() override {
        Event e;
        if (wasInterrupted()) {
            e.text = "interrupted; the record keeps what was done";
            e.failed = true;
            return e;
        }
        // handed_ is the index of the sample about to be read, so the test asks whether that one
        // still lies in the plan: with 1000 planned samples and no controls, samples 0 to 999 are
        // handed on and the next call ends the run. While a pause holds the plan position, samples
        // keep flowing and the plan does not run out.
        if (planAt(handed_) >= plan_) {
            e.text = "the plan is done";
            return e;
        }
        if (realtime_) pace();
        e = recording_.next();
        // A failed end keeps its own text, and so does a stream's end.
        if (e.kind == Event::Kind::End && !e.failed && !stream_) e.text = "the recording ended before the plan";
        if (e.kind == Event::Kind::Sample) ++handed_;
        return e;
    }

    // The plan as the training's controls move it (a pause holds it, Next skips a block's rest).
    void follow(const TrainingSink &training) { training_ = &training; }

private:
    // Until follow() is called, the plan position is the sample number itself.
    long long planAt(long long sample) const { return training_ ? training_->planSampleAt(sample) : sample; }
    void pace() {
        using Clock = std::chrono::steady_clock;
        // The clock starts when the first sample is asked for, so the setup before the run does
        // not count as delay. Each due time is reckoned from that start, not from the previous
        // sample, so small delays do not add up: at 250 Hz sample 500 is due after 2.0 s, and
        // samples that are already late are handed on without a wait.
        if (handed_ == 0) start_ = Clock::now();
        const double due = double(handed_) / info_.rate;
        const double now = std::chrono::duration<double>(Clock::now() - start_).count();
        if (due > now) sleepUnlessInterrupted(due - now);
    }

    Source &recording_;
    SourceInfo info_;
    long long plan_, handed_ = 0;
    bool realtime_, stream_;
    std::chrono::steady_clock::time_point start_;
    const TrainingSink *training_ = nullptr;
};

// The session folder: created, or an existing empty one.  True when created here.
bool makeSessionFolder(const std::string &dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // symlink_status does not follow a link, so a link is refused as not a folder, even when it
    // points to an empty one or to nothing.
    const fs::file_status s = fs::symlink_status(dir, ec);
    if (fs::exists(s)) {
        if (!fs::is_directory(s))
            throw Error("--session " + dir + " exists and is not a folder: name a new folder for the record");
        // On an error is_empty returns false, so a folder whose contents cannot be listed is
        // refused too.
        if (!fs::is_empty(dir, ec) || ec)
            throw Error("--session " + dir + " exists and is not empty: name a new folder, or an empty one");
        return false;
    }
    // create_directories also returns false when the folder has appeared since the check above.
    // Refusing that case keeps the promise that true means this run made the folder, on which the
    // cleanup in runTrain relies.
    if (!fs::create_directories(dir, ec) || ec)
        throw Error("cannot create --session " + dir + ": " + ec.message() + " (name a folder in a writable place)");
    return true;
}

// The recording, or the LSL stream --from-lsl names.
std::unique_ptr<Source> openInput(const TrainOptions &o) {
    if (o.stream.query.empty())
        return std::make_unique<RecordingSource>(o.recording, o.channels, o.subject.norms.allowMissingNorms);
    // From here on the input is a stream, and options that suit only a recording are refused
    // before it is opened.
    if (o.realtime) throw Error("--realtime is for a recording; a stream from --from-lsl comes at its own pace");
    if (!o.channels.empty())
        throw Error("--channels is for a recording; a stream's channels are chosen by their labels, as live does");
#ifdef TALIQOR_WITH_LSL
    return std::make_unique<LiveSource>(o.stream);
#else
    throw Error("this taliqor was built without Lab Streaming Layer (liblsl); train from a recording, or rebuild");
#endif
}

// Tallies and planned blocks share one index, which is how the blocks of other kinds are left out
// of the percentage. With 12000 of 20000 training frames rewarded it prints 60.0, and with no
// training frame 0.0 instead of dividing by zero.
void printSummary(const TrainingSink &sink, const Ending &ending, double rate) {
    long long frames = 0, rewarded = 0;
    for (std::size_t b = 0; b < sink.tallies().size(); ++b)
        if (sink.trainer().plan()[b].block->kind == BlockKind::Training) {
            frames += sink.tallies()[b].frames;
            rewarded += sink.tallies()[b].rewarded;
        }
    std::printf("Ran %.1f s of %.1f s planned (%s); reward in %.1f %% of the training frames\n",
                double(ending.run.samples) / rate, double(sink.trainer().planSamples()) / rate, ending.text.c_str(),
                frames ? 100.0 * double(rewarded) / double(frames) : 0.0);
}

// The training page (--view): a sink after the training, whose buttons reach it through an inbox.
struct TrainingPage {
    // Declared before the view, which is given a reference to it, so that it is destroyed after
    // the view.
    ControlInbox controls;
#ifdef TALIQOR_WITH_VIEW
    std::optional<TrainingView> view;
#endif
    void add(const TrainOptions &o, const std::string &inputName, TrainingSink &training, PlanSource &source,
             std::vector<Sink *> &sinks) {
        // Done even without a page, so the plan's end is always judged by the training's own
        // clock.
        source.follow(training);
        if (o.view.empty()) return;
#ifdef TALIQOR_WITH_VIEW
        training.takeControls(&controls, o.waitStart);
        sinks.push_back(&view.emplace(o.view, inputName, o.subject, training, controls));
#else
        (void)inputName;
        (void)sinks;
        throw Error("this taliqor was built without the live view (it needs cpp-httplib, Debian: "
                    "libcpp-httplib-dev); leave out --view or rebuild");
#endif
    }
};

}  // namespace

// Options, protocol and input are checked before the session folder is made, so a mistake in them
// leaves no folder behind. Samples then pass from the input through the channel check and the
// plan's cut into the pipeline, which feeds the sinks.
void runTrain(const TrainOptions &o) {
    if (o.every > 1000000000) throw Error("--every must be at most 1000000000");
    const Protocol protocol = readProtocol(o.protocol);
    const std::unique_ptr<Source> input = openInput(o);
    const int rate = input->info().rate;
    const long long every = o.every > 0 ? o.every : defaultEvery(rate);
    const std::vector<PlannedBlock> plan = planSamples(protocol, rate);
    // The first seconds are judged per channel before the first frame; the detector's
    // flags are an inhibit, with the protocol's amplitude limit.
    const ArtifactSettings artifactRules = artifactSettings(protocol.amplitudeLimitUv);
    CheckedSource checked(*input, artifactRules);
    // The end of the last block is the length of the whole plan, so the plan must hold at least
    // one block.
    PlanSource source(checked, plan.back().start + plan.back().samples, o.realtime, !o.stream.query.empty());
    const std::string inputName = o.stream.query.empty() ? o.recording : "LSL stream " + o.stream.query;

    const bool record = !o.session.empty();
    const bool created = record && makeSessionFolder(o.session);
    const std::string &dir = o.session;
    // Declared outside the try so that a failed run is raised only after the sinks are gone, and
    // past the catch that may remove the folder.
    Ending ending;
    try {
        LibrarySessions sessions(o.subject, "train");
        TrainingSink training(protocol, dir, every, o.subjectId);
        ArtifactStage artifacts(input->info(), artifactRules);
        std::unique_ptr<NpySink> npy;
        // The list holds plain pointers to objects of this scope. The training is built first
        // because the outlet and the page take a reference to it.
        std::vector<Sink *> sinks = {&training};
        if (record) {
            // The callback reads artifacts by reference, so that stage is declared before the sink
            // and thus destroyed after it.
            npy = std::make_unique<NpySink>((std::filesystem::path(dir) / "zscores.npy").string(), every,
                                            std::vector<std::string>{inputName, o.protocol}, true,
                                            [&artifacts](Json &sidecar, const Ending &e) {
                                                sidecar["artifacts"] = artifacts.json(e.run, false);
                                            });
            sinks.push_back(npy.get());
        }
#ifdef TALIQOR_WITH_LSL
        std::optional<FeedbackOutlet> feedback;
        if (!o.toLsl.empty()) sinks.push_back(&feedback.emplace(o.toLsl, training, every, o.protocol));
#endif
        TrainingPage page;
        page.add(o, inputName, training, source, sinks);
        std::printf("Training: %s over %s, %zu blocks, 1 frame in %lld samples\n", o.protocol.c_str(),
                    inputName.c_str(), protocol.blocks.size(), every);
        // Shows the line before a long run even when standard output is buffered into a pipe.
        std::fflush(stdout);
        ending = runPipeline(source, sessions, sinks, &artifacts);
        printSummary(training, ending, rate);
        if (record)
            std::printf("Wrote %s: zscores.npy, zscores.json, feedback.tsv, protocol.toml, summary.json, raw.edf\n",
                        dir.c_str());
    } catch (...) {
        // A folder that was there before the run is left alone. Parent folders made along with a
        // new one stay, and ec swallows a failed removal so that the first exception is the one
        // passed on.
        if (created) {
            std::error_code ec;
            std::filesystem::remove(o.session, ec);  // only when nothing was written into it
        }
        throw;
    }
    // A failure handed back in ending becomes an exception only here, after the summary has been
    // printed.
    if (ending.error) std::rethrow_exception(ending.error);
    if (ending.failed) throw Error(ending.text);
}

}  // namespace tq::cli
