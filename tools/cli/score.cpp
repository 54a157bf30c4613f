// taliqor score: a recording in, an NPY array of Z-scores and a summary out.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <signal.h>

#include "commands.h"
#include "error.h"
#include "output.h"
#include "progress.h"
#include "recording.h"
#include "session.h"
#include "summary.h"

namespace tq::cli {

namespace {
volatile std::sig_atomic_t interrupted = 0;

// One frame per 10^9 samples is already less than one per recording.
constexpr long long kMaxEvery = 1000000000;
void onInterrupt(int) { interrupted = 1; }
}  // namespace

void installInterruptHandler() {
    // No SA_RESTART: a blocking read or write of the stream returns EINTR.
    // Every signal whose default would end the run without cleaning up ends
    // it the same way as Ctrl-C (SIGPIPE: a closed reader of standard output).
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ})
        sigaction(sig, &sa, nullptr);
}

bool wasInterrupted() { return interrupted != 0; }

void sleepUnlessInterrupted(double seconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(std::max(0.0, seconds)));
    for (Clock::time_point now = Clock::now(); !wasInterrupted() && now < until; now = Clock::now())
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
}

static void printNorms(const Coverage &c, const std::string &chosenBy, float age) {
    std::printf("Norms: %s (%s%s), %s\n", c.database.string().c_str(), chosenBy.c_str(),
                c.synthetic ? ", synthetic: its figures mean nothing clinically" : "", c.subjectText(age).c_str());
    if (!c.complete())
        std::printf("No norms for %s: those rows hold 0.0, marked \"no norms\" below and in the sidecar\n",
                    c.missingText().c_str());
}

Coverage runScore(const ScoreOptions &o) {
    if (o.every < 0) throw Error("--every must be a whole number of at least 1");
    if (o.every > kMaxEvery)
        throw Error("--every must be at most " + std::to_string(kMaxEvery) + " (one frame per " +
                    std::to_string(kMaxEvery) + " samples), not " + std::to_string(o.every));
    Recording rec(o.recording);
    // Sites the recording lacks are scored (allowed) as channels without a
    // montage position, fed 0 uV: the library gives them and their pairs no norms.
    const ChannelPick pick = pickChannels(rec.labels(), o.channels, o.subject.norms.allowMissingNorms);
    const int nch = static_cast<int>(pick.signal.size());
    if (nch != 2 && nch != 4 && nch != 19)
        throw Error("name 2, 4 or 19 channels with --channels, not " + std::to_string(nch));
    ChannelPick present;
    std::vector<int> slot;  // where each read channel goes in the fed sample
    std::vector<int8_t> feed = pick.position;
    for (int c = 0; c < nch; ++c) {
        if (pick.signal[c] < 0) {
            feed[c] = -1;
            continue;
        }
        present.signal.push_back(pick.signal[c]);
        present.position.push_back(pick.position[c]);
        slot.push_back(c);
    }
    const int nread = static_cast<int>(present.signal.size());
    const int rate = rec.select(present);
    const long long samples = rec.samples();
    if (samples <= 0) throw Error(o.recording + ": the recording holds no samples");

    // The session comes before the output file: a library refusal leaves no file.
    Session session(feed, o.subject.hardware, rate, o.subject.age, o.subject.eyesOpen, o.subject.norms);
    const FrameLayout &layout = session.layout();
    const long long every = o.every > 0 ? o.every : defaultEvery(rate);

    RunInfo run;
    run.recording = std::filesystem::path(o.recording).filename().string();
    for (int s : pick.signal) run.recordingLabels.push_back(s < 0 ? "" : rec.labels()[s]);
    run.positions = pick.position;
    run.rate = rate;
    run.age = o.subject.age;
    run.eyesOpen = o.subject.eyesOpen;
    run.hardware = o.subject.hardware;
    run.every = every;
    run.samples = samples;
    run.frames = (samples - 1) / every + 1;  // samples 0, every, 2*every, ...
    run.norms = session.coverage();
    run.norms.positions = pick.position;  // missing sites by name
    run.groupRecordings = groupRecordingsOf(run.norms);
    run.normsChosenBy = session.normsChosenBy();
    run.allowMissingNorms = o.subject.norms.allowMissingNorms;
    run.allowNonfinite = o.subject.norms.allowNonfinite;
    run.command = o.command;

    const std::string out =
        o.out.empty() ? std::filesystem::path(o.recording).stem().string() + ".zscores.npy" : o.out;
    NpyOutput npy(out, run.frames, layout.rows(), {o.recording});
    Summary summary(layout, run.norms.rows());
    printNorms(run.norms, run.normsChosenBy, o.subject.age);
    const double bytes = double(run.frames) * layout.rows() * kColumns * sizeof(float);
    std::printf("Writing %s: %lld frames (1 in %lld samples) x %d rows x %d float32 = %.1f MB%s\n", out.c_str(),
                run.frames, every, layout.rows(), kColumns, bytes / 1e6,
                every == 1 ? "" : "; --every 1 writes every sample");
    std::fflush(stdout);
    Progress progress(samples);

    const long long warm = rate / 2 - 1;  // first sample whose frame holds coherence
    std::vector<float> chunk(static_cast<std::size_t>(rate) * nread);
    std::vector<float> sample(static_cast<std::size_t>(nch), 0.0f);
    long long i = 0;
    while (const long long got = rec.read(chunk)) {
        for (long long k = 0; k < got; ++k, ++i) {
            for (int c = 0; c < nread; ++c) sample[slot[c]] = chunk[k * nread + c];
            const auto frame = session.compute(sample);
            summary.add(frame, i >= warm);
            if (i % every == 0) npy.append(frame);
        }
        progress.update(i);
        if (wasInterrupted()) throw Error("interrupted; no output written");
    }
    npy.commit(sidecarJson(run, layout, std::filesystem::path(out).filename().string()));
    progress.finish();

    std::printf("%s: %d channels at %d Hz, %lld samples (%.1f s), age %g, eyes %s, hardware %d\n",
                run.recording.c_str(), nch, rate, samples, double(samples) / rate, double(run.age),
                run.eyesOpen ? "open" : "closed", run.hardware);
    summary.print(stdout);
    std::printf("%s\n", run.groupRecordings->text().c_str());
    std::printf("\nWrote %s (%lld frames x %d rows x %d) and %s\n", out.c_str(), run.frames, layout.rows(), kColumns,
                sidecarPath(out).c_str());
    return run.norms;
}

}  // namespace tq::cli
