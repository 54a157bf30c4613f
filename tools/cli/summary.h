// Per measure and column: the mean Z-score and the share within the norm
// (zreading.h), over the rows that have norms (a row without norms holds 0.0,
// which is no Z-score).
#pragma once
#include <array>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "artifacts.h"
#include "pipeline.h"
#include "session.h"

namespace tq::cli {

// Storage on 64-byte boundaries: each vector store of the sums fills whole
// cache lines instead of straddling two.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U> &) {}
    T *allocate(std::size_t n) { return static_cast<T *>(::operator new(n * sizeof(T), std::align_val_t{64})); }
    void deallocate(T *p, std::size_t) { ::operator delete(p, std::align_val_t{64}); }
    friend bool operator==(const CacheLineAllocator &, const CacheLineAllocator &) { return true; }
};

class Summary {
public:
    // normed: per frame row, whether it has norms; empty: every row has.
    explicit Summary(const FrameLayout &layout, std::vector<bool> normed = {});

    // Adds one frame; zco is counted only once the library has written it.
    void add(std::span<const float> frame, bool coherenceReady);

    struct Cell {
        double sum = 0;
        long long finite = 0, within = 0, counted = 0, nan = 0, noNorms = 0;
        double mean() const { return finite ? sum / double(finite) : 0.0 / 0.0; }
        double shareWithin() const { return counted ? double(within) / double(counted) : 0.0 / 0.0; }
    };
    // Over the rows with norms of every frame added, the rows in frame order.
    Cell cell(int measure, int column) const;

    void print(std::FILE *out) const;

private:
    FrameLayout layout_;
    std::vector<bool> normed_;
    // Per value of the frame: the sum of its finite Z-scores and its counts,
    // reduced to the cells when they are asked for.  A value's finite count
    // is its measure's frames less its NaN and infinite ones, which are rare
    // and counted apart.
    std::vector<double, CacheLineAllocator<double>> sum_;
    mutable std::vector<long long> within_;
    std::vector<long long> nan_, infinite_;
    mutable std::vector<uint8_t, CacheLineAllocator<uint8_t>> within8_;  // since the last fold
    std::array<long long, kMeasures> frames_{};  // frames added, per measure
    static constexpr long long kFoldEvery = 255;  // before an 8-bit count could wrap
    mutable long long unfolded_ = 0;  // frames added to the 8-bit counts
    // Moves the 8-bit counts into the 64-bit ones.
    void fold() const;
};

// The summary as a sink: every frame of the run, coherence counted from the
// first frame of each session that holds it (half a second in).  A frame with
// an artifact flag on any channel is left out, unless keepArtifacts.
class SummarySink : public Sink {
public:
    explicit SummarySink(bool keepArtifacts = false) : keep_(keepArtifacts) {}
    void begin(const FrameLayout &layout, const RunInfo &run) override;
    void frame(const FrameAt &at, std::span<const float> frame) override;
    const Summary &summary() const { return *summary_; }

    struct Artifacts {
        long long frames = 0, flagged = 0;   // all frames; those with any flag
        long long kind[kArtifactKinds] = {};  // frames with each kind (a frame may hold several)
    };
    const Artifacts &artifacts() const { return artifacts_; }
    // What was left out (or kept), in frames and seconds, per kind; nothing
    // when the run had no artifact detection.
    void printArtifacts(std::FILE *out) const;

private:
    std::optional<Summary> summary_;
    long long warm_ = 0;  // first sample of a session whose frame holds coherence
    bool keep_, detected_ = false;
    int rate_ = 1;
    Artifacts artifacts_;
};

}  // namespace tq::cli
