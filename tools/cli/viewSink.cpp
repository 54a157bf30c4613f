/*
 * Fills the page's ViewInfo from the run and opens the live view with it once the run begins.
 * Until begin() has made the view, tell() drops what it is given.
 */
#include "viewSink.h"

#include <cstdio>

#include "output.h"

namespace tq::cli {

ViewInfo viewInfoOf(const FrameLayout &layout, const RunInfo &run, std::string streamName, std::string sourceId,
                    const SubjectOptions &subject) {
    ViewInfo vi;
    vi.streamName = std::move(streamName);
    vi.sourceId = std::move(sourceId);
    vi.rate = run.rate;
    vi.subject = subject;
    vi.normsProvenance = normsProvenance(run.norms, run.normsChosenBy);
    // The run's own count wins; the norms are asked only when the run brings none.
    vi.groupRecordings = run.groupRecordings ? *run.groupRecordings : groupRecordingsOf(run.norms);
    vi.positions = run.positions;
    vi.layout = layout;
    for (bool has : run.norms.rows()) vi.rowHasNorms.push_back(has ? 1 : 0);
    return vi;
}

void ViewSink::begin(const FrameLayout &layout, const RunInfo &run) {
    view_ = std::make_unique<LiveView>(address_, viewInfoOf(layout, run, streamName_, sourceId_, subject_));
    std::fprintf(stderr, "taliqor: live view at %s\n", view_->url().c_str());
}

void ViewSink::tell(const Event &notice) {
    if (!view_) return;
    if (!notice.text.empty()) view_->notice(notice.what, notice.text, notice.verdicts);
    // Below 0 the banner stays as it was, so an event may carry text alone.
    if (notice.present >= 0) view_->setSourcePresent(notice.present == 1);
}

}  // namespace tq::cli
