// taliqor score: a recording in, an NPY array of Z-scores and a summary out.
#include <cstdio>
#include <filesystem>
#include <optional>

#include "artifactsStage.h"
#include "commands.h"
#include "labels.h"
#include "error.h"
#include "npySink.h"
#include "pipeline.h"
#include "progress.h"
#include "recording.h"
#include "summary.h"

namespace tq::cli {

namespace {
// One frame per 10^9 samples is already less than one per recording.
constexpr long long kMaxEvery = 1000000000;

void printNorms(const Coverage &c, const std::string &chosenBy, float age) {
    std::printf("Norms: %s (%s%s), %s\n", c.database.string().c_str(), chosenBy.c_str(),
                c.synthetic ? ", synthetic: its figures mean nothing clinically" : "", c.subjectText(age).c_str());
    if (!c.complete())
        std::printf("No norms for %s: those rows hold 0.0, marked \"no norms\" below and in the sidecar\n",
                    c.missingText().c_str());
}

// Says what the run scores against and writes, once its output is created.
class Announcement : public Sink {
public:
    Announcement(const NpySink &npy, std::string out, long long every)
        : npy_(npy), out_(std::move(out)), every_(every) {}
    void begin(const FrameLayout &layout, const RunInfo &run) override {
        printNorms(run.norms, run.normsChosenBy, run.age);
        // The size of the sample data alone. Two channels and their one pair make 3 * 2 + 3 * 1 =
        // 9 rows, so a frame takes 9 * 10 * 4 = 360 bytes.
        const double bytes = double(npy_.frames()) * layout.rows() * kColumns * sizeof(float);
        std::printf("Writing %s: %lld frames (1 in %lld samples) x %d rows x %d float32 = %.1f MB%s\n", out_.c_str(),
                    npy_.frames(), every_, layout.rows(), kColumns, bytes / 1e6,
                    every_ == 1 ? "" : "; --every 1 writes every sample");
        // Output to a pipe or file is held in a buffer; flushing shows these lines before the long
        // run instead of after it.
        std::fflush(stdout);
    }
    void frame(const FrameAt &, std::span<const float>) override {}

private:
    // Held by reference, so the NpySink must outlive this sink.
    const NpySink &npy_;
    std::string out_;
    long long every_;
};

// The progress bar, moved on once a second of the recording.
class ProgressSink : public Sink {
public:
    void begin(const FrameLayout &, const RunInfo &run) override {
        progress_.emplace(run.samples);
        rate_ = run.rate;
    }
    void frame(const FrameAt &at, std::span<const float>) override {
        // at.sample counts from 0, so at 256 Hz the first update comes at sample 255 and reports
        // 256 done.
        if ((at.sample + 1) % rate_ == 0) progress_->update(at.sample + 1);
    }
    void end(const Ending &) override { progress_->finish(); }

private:
    // Empty until begin gives the total; frame and end use it unchecked, so begin has to come
    // first.
    std::optional<Progress> progress_;
    int rate_ = 1;
};

}  // namespace

// A limit above 0 replaces the relative criterion: 150 sets the amplitude limit to 150 uV and the
// factor to 0. Zero or a negative value leaves the defaults of ArtifactSettings as they are.
ArtifactSettings artifactSettings(double limitUv) {
    ArtifactSettings s;
    if (limitUv > 0) {
        s.amplitudeLimitUv = limitUv;
        s.amplitudeFactor = 0;
    }
    return s;
}

// Checks the options, builds source, sessions and sinks, runs the pipeline over them and prints
// the summary only if the run succeeded. Returns the coverage of the norms scored against.
Coverage runScore(const ScoreOptions &o) {
    if (o.every < 0) throw Error("--every must be a whole number of at least 1");
    if (o.every > kMaxEvery)
        throw Error("--every must be at most " + std::to_string(kMaxEvery) + " (one frame per " +
                    std::to_string(kMaxEvery) + " samples), not " + std::to_string(o.every));
    RecordingSource source(o.recording, o.channels, o.subject.norms.allowMissingNorms);
    const int rate = source.info().rate;
    // An every of 0 means that none was given, and the default then depends on the recording's
    // rate, which is known only once the source is open.
    const long long every = o.every > 0 ? o.every : defaultEvery(rate);
    // stem drops the folder as well as the extension, so data/night.edf is written as
    // night.zscores.npy in the current directory.
    const std::string out =
        o.out.empty() ? std::filesystem::path(o.recording).stem().string() + ".zscores.npy" : o.out;

    // The session opens before the output file: a library refusal leaves no file.
    LibrarySessions sessions(o.subject, o.command);
    ArtifactStage artifacts(source.info(), artifactSettings(o.artifactLimitUv));
    // The callback holds artifacts by reference, so artifacts is declared before npy and is
    // destroyed after it.
    NpySink npy(out, every, {o.recording}, false, [&](Json &sidecar, const Ending &ending) {
        sidecar["artifacts"] = artifacts.json(ending.run, !o.keepArtifacts);
    });
    Announcement announcement(npy, out, every);
    SummarySink summary(o.keepArtifacts);
    ProgressSink progress;
    // announcement reads the frame count from npy when it begins, so it is listed after npy.
    Sink *const sinks[] = {&npy, &summary, &announcement, &progress};
    const Ending ending = runPipeline(source, sessions, sinks, &artifacts);
    // A stored exception goes first, because rethrowing it keeps its type; a run that failed
    // without one has only its text to report.
    if (ending.error) std::rethrow_exception(ending.error);
    if (ending.failed) throw Error(ending.text);

    const RunInfo &run = ending.run;
    const FrameLayout layout = FrameLayout::of(static_cast<int>(run.positions.size()));
    std::printf("%s: %zu channels at %d Hz, %lld samples (%.1f s), age %g, eyes %s, hardware %d\n",
                run.recording.c_str(), run.positions.size(), rate, run.samples, double(run.samples) / rate,
                double(run.age), run.eyesOpen ? "open" : "closed", run.hardware);
    summary.summary().print(stdout);
    summary.printArtifacts(stdout);
    std::printf("%s\n", run.groupRecordings->text().c_str());
    std::printf("\nWrote %s (%lld frames x %d rows x %d) and %s\n", out.c_str(), npy.written(), layout.rows(),
                kColumns, sidecarPath(out).c_str());
    return run.norms;
}

}  // namespace tq::cli
