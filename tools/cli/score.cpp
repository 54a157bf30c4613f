// taliqor score: a recording in, an NPY array of Z-scores and a summary out.
#include <csignal>
#include <signal.h>
#include <cstdio>
#include <filesystem>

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
void onInterrupt(int) { interrupted = 1; }
}  // namespace

void installInterruptHandler() {
    // No SA_RESTART: a blocking read of the stream input returns EINTR.
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool wasInterrupted() { return interrupted != 0; }

void runScore(const ScoreOptions &o) {
    if (o.every < 1) throw Error("--every must be a whole number of at least 1");
    Recording rec(o.recording);
    const ChannelPick pick = pickChannels(rec.labels(), o.channels);
    const int nch = static_cast<int>(pick.signal.size());
    if (nch != 2 && nch != 4 && nch != 19)
        throw Error("name 2, 4 or 19 channels with --channels, not " + std::to_string(nch));
    const int rate = rec.select(pick);
    const long long samples = rec.samples();
    if (samples <= 0) throw Error(o.recording + ": the recording holds no samples");

    // The session comes before the output file: a library refusal leaves no file.
    Session session(pick.position, o.subject.hardware, rate, o.subject.age, o.subject.eyesOpen);
    const FrameLayout &layout = session.layout();

    RunInfo run;
    run.recording = std::filesystem::path(o.recording).filename().string();
    for (int s : pick.signal) run.recordingLabels.push_back(rec.labels()[s]);
    run.positions = pick.position;
    run.rate = rate;
    run.age = o.subject.age;
    run.eyesOpen = o.subject.eyesOpen;
    run.hardware = o.subject.hardware;
    run.every = o.every;
    run.samples = samples;
    run.frames = (samples + o.every - 1) / o.every;

    const std::string out =
        o.out.empty() ? std::filesystem::path(o.recording).stem().string() + ".zscores.npy" : o.out;
    NpyOutput npy(out, run.frames, layout.rows());
    Summary summary(layout);
    Progress progress(samples);

    const long long warm = rate / 2 - 1;  // first sample whose frame holds coherence
    std::vector<float> chunk(static_cast<std::size_t>(rate) * nch);
    long long i = 0;
    while (const long long got = rec.read(chunk)) {
        for (long long k = 0; k < got; ++k, ++i) {
            const auto frame = session.compute(std::span<const float>(chunk).subspan(k * nch, nch));
            summary.add(frame, i >= warm);
            if (i % o.every == 0) npy.append(frame);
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
    std::printf("\nWrote %s (%lld frames x %d rows x %d) and %s\n", out.c_str(), run.frames, layout.rows(), kColumns,
                sidecarPath(out).c_str());
}

}  // namespace tq::cli
