#include "viewSink.h"

#include <cstdio>

#include "output.h"

namespace tq::cli {

void ViewSink::begin(const FrameLayout &layout, const RunInfo &run) {
    ViewInfo vi;
    vi.streamName = streamName_;
    vi.sourceId = sourceId_;
    vi.rate = run.rate;
    vi.subject = subject_;
    vi.normsProvenance = normsProvenance(run.norms, run.normsChosenBy);
    vi.groupRecordings = run.groupRecordings ? *run.groupRecordings : groupRecordingsOf(run.norms);
    vi.positions = run.positions;
    vi.layout = layout;
    for (bool has : run.norms.rows()) vi.rowHasNorms.push_back(has ? 1 : 0);
    view_ = std::make_unique<LiveView>(address_, std::move(vi));
    std::fprintf(stderr, "taliqor: live view at %s\n", view_->url().c_str());
}

void ViewSink::tell(const Event &notice) {
    if (!view_) return;
    if (!notice.text.empty()) view_->notice(notice.what, notice.text);
    if (notice.present >= 0) view_->setSourcePresent(notice.present == 1);
}

}  // namespace tq::cli
