// Library sessions for the run loop, and the one place a run's record is filled.
#include "pipeline.h"

namespace tq::cli {

std::unique_ptr<Scorer> LibrarySessions::open(const SourceInfo &source) {
    return std::make_unique<Session>(source.feed, subject_.hardware, source.rate, subject_.age, subject_.eyesOpen,
                                     subject_.norms);
}

RunInfo LibrarySessions::describe(const SourceInfo &source, const Scorer &first) const {
    RunInfo run;
    run.recording = source.name;
    run.recordingLabels = source.labels;
    run.positions = source.positions;
    run.rate = source.rate;
    run.age = subject_.age;
    run.eyesOpen = subject_.eyesOpen;
    run.hardware = subject_.hardware;
    run.samples = source.samples;
    run.norms = first.coverage();
    run.norms.positions = source.positions;  // sites the source lacks, by name
    run.groupRecordings = groupRecordingsOf(run.norms);
    run.normsChosenBy = first.normsChosenBy();
    run.allowMissingNorms = subject_.norms.allowMissingNorms;
    run.allowNonfinite = subject_.norms.allowNonfinite;
    run.command = command_;
    return run;
}

}  // namespace tq::cli
