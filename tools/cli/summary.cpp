#include "summary.h"

#include <cmath>

#include "bands.h"
#include "zreading.h"

namespace tq::cli {

Summary::Summary(const FrameLayout &layout, std::vector<bool> normed) : layout_(layout), normed_(std::move(normed)) {
    normed_.resize(static_cast<std::size_t>(layout_.rows()), true);
}

void Summary::add(std::span<const float> frame, bool coherenceReady) {
    for (int m = 0; m < kMeasures; ++m) {
        if (m == 4 && !coherenceReady) continue;
        const float *row = frame.data() + static_cast<std::size_t>(layout_.firstRow(m)) * kColumns;
        for (int r = 0; r < layout_.rowCount(m); ++r, row += kColumns) {
            if (!normed_[static_cast<std::size_t>(layout_.firstRow(m) + r)]) {
                for (int k = 0; k < kColumns; ++k) ++cells_[m][k].noNorms;
                continue;
            }
            for (int k = 0; k < kColumns; ++k) {
                const float z = row[k];
                Cell &c = cells_[m][k];
                // NaN (no defined measure) is left out of both figures; an
                // infinite Z lies outside the norm but is not in the mean.
                if (std::isnan(z)) {
                    ++c.nan;
                    continue;
                }
                ++c.counted;
                if (withinNorm(z)) ++c.within;
                if (std::isfinite(z)) {
                    c.sum += z;
                    ++c.finite;
                }
            }
        }
    }
}

void Summary::print(std::FILE *out) const {
    auto cellText = [](const Cell &c, char *s, std::size_t n) {
        if (c.counted == 0)
            std::snprintf(s, n, "%13s", c.noNorms > 0 ? "no norms" : "-");
        else
            std::snprintf(s, n, "%6.2f %5.1f%%", c.mean(), 100.0 * c.shareWithin());
    };
    char s[32];
    std::fprintf(out, "Mean Z and share within the norm (|Z| <= %g), per band:\n%-16s", kWithinNormZ, "band (Hz)");
    const int bandMeasures[] = {0, 1, 3, 4, 5};
    for (int m : bandMeasures) std::fprintf(out, " %13s", kMeasureNames[m]);
    std::fprintf(out, "\n");
    for (int k = 0; k < kColumns; ++k) {
        std::fprintf(out, "%-16s", bandLabel(k).c_str());
        for (int m : bandMeasures) {
            cellText(cells_[m][k], s, sizeof s);
            std::fprintf(out, " %s", s);
        }
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "\n%-18s %13s\n", "ratio", "zpr");
    for (int k = 0; k < kColumns; ++k) {
        cellText(cells_[2][k], s, sizeof s);
        std::fprintf(out, "%-18s %s\n", ratioLabel(k).c_str(), s);
    }
    long long nan = 0;
    for (const auto &m : cells_)
        for (const Cell &c : m) nan += c.nan;
    if (nan > 0) std::fprintf(out, "(%lld undefined Z-scores (NaN) left out)\n", nan);
    long long rows = 0;
    for (bool n : normed_) rows += n ? 0 : 1;
    if (rows > 0)
        std::fprintf(out, "(%lld of %d rows have no norms: left out of every figure, marked \"no norms\" where no row "
                          "is left)\n",
                     rows, layout_.rows());
}

void SummarySink::begin(const FrameLayout &layout, const RunInfo &run) {
    summary_.emplace(layout, run.norms.rows());
    warm_ = run.rate / 2 - 1;
    rate_ = run.rate > 0 ? run.rate : 1;
}

void SummarySink::frame(const FrameAt &at, std::span<const float> frame) {
    ++artifacts_.frames;
    uint8_t any = 0;
    for (uint8_t f : at.flags) any |= f;
    detected_ = detected_ || !at.flags.empty();
    if (any != 0) {
        ++artifacts_.flagged;
        for (int k = 0; k < kArtifactKinds; ++k) artifacts_.kind[k] += (any >> k) & 1;
        if (!keep_) return;
    }
    summary_->add(frame, at.inSession >= warm_);
}

void SummarySink::printArtifacts(std::FILE *out) const {
    if (!detected_) return;
    const Artifacts &a = artifacts_;
    const double rate = rate_;
    if (a.flagged == 0) {
        std::fprintf(out, "Artifacts: none found; every frame is in the figures above\n");
        return;
    }
    std::fprintf(out, "Artifacts: %lld of %lld frames (%.1f s of %.1f s, %.1f%%) %s\n", a.flagged, a.frames,
                 double(a.flagged) / rate, double(a.frames) / rate, 100.0 * double(a.flagged) / double(a.frames),
                 keep_ ? "flagged, and kept in the figures above (--keep-artifacts)"
                       : "left out of the figures above (--keep-artifacts keeps them)");
    for (int k = 0; k < kArtifactKinds; ++k)
        if (a.kind[k] > 0)
            std::fprintf(out, "  %-10s %8lld frames %8.1f s\n", artifactName(k), a.kind[k], double(a.kind[k]) / rate);
    std::fprintf(out, "(a frame is flagged when any channel is; it may hold several kinds)\n");
}

}  // namespace tq::cli
