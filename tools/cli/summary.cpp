#include "summary.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <immintrin.h>

#include "bands.h"
#include "zreading.h"

namespace tq::cli {

Summary::Summary(const FrameLayout &layout, std::vector<bool> normed) : layout_(layout), normed_(std::move(normed)) {
    normed_.resize(static_cast<std::size_t>(layout_.rows()), true);
    const std::size_t values = static_cast<std::size_t>(layout_.rows()) * kColumns;
    sum_.assign(values, 0.0);
    within_.assign(values, 0);
    nan_.assign(values, 0);
    infinite_.assign(values, 0);
    within8_.assign(values, 0);
}

namespace {

// |z| within the norm: at most the largest float not above kWithinNormZ
// (non-negative floats order as their bits do; NaN's bits lie above).
uint32_t withinNormBits() {
    float t = static_cast<float>(kWithinNormZ);
    if (double(t) > kWithinNormZ) t = std::nextafter(t, 0.0f);
    return std::bit_cast<uint32_t>(t);
}

// Each value's sum and its count within the norm, worked out branch-free on
// the float's bits so that the loop vectorises, in builds for the wider
// vectors where the processor has them.  NaN (no defined measure) is left out
// of both figures; an infinite Z lies outside the norm but is not in the mean
// (it adds -0.0, which leaves a sum as it was).  Returns whether any value was
// NaN or infinite: those are counted apart (countOdd), since they are rare.
__attribute__((target_clones("avx512f", "avx2", "default"))) bool addValues(
    const float *__restrict z, std::size_t n, uint32_t withinBits, double *__restrict sum,
    uint8_t *__restrict within) {
    constexpr uint32_t kAbs = 0x7fffffffu, kInf = 0x7f800000u, kMinusZero = 0x80000000u;
    uint32_t odd = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t bits = std::bit_cast<uint32_t>(z[i]), abs = bits & kAbs;
        const uint32_t isFinite = abs < kInf, keep = 0u - isFinite;
        sum[i] += double(std::bit_cast<float>((bits & keep) | (kMinusZero & ~keep)));
        within[i] = static_cast<uint8_t>(within[i] + (abs <= withinBits));
        odd |= isFinite ^ 1u;
    }
    return odd != 0;
}

// The same with AVX-512 written out: per 16 values one mask of the finite
// ones, which the sums add under, and one of those within the norm, which
// the counts add one under.  The last values go to addValues.
__attribute__((target("avx512f,avx512bw,avx512vl"))) bool addValuesAvx512(
    const float *__restrict z, std::size_t n, uint32_t withinBits, double *__restrict sum,
    uint8_t *__restrict within) {
    const __m512i absMask = _mm512_set1_epi32(0x7fffffff), inf = _mm512_set1_epi32(0x7f800000),
                  edge = _mm512_set1_epi32(static_cast<int>(withinBits));
    const __m128i one = _mm_set1_epi8(1);
    __mmask16 finite = 0xffff;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(z + i);
        const __m512i abs = _mm512_and_si512(_mm512_castps_si512(v), absMask);
        const __mmask16 ok = _mm512_cmplt_epu32_mask(abs, inf), in = _mm512_cmple_epu32_mask(abs, edge);
        finite &= ok;
        const auto ok0 = static_cast<__mmask8>(ok), ok1 = static_cast<__mmask8>(ok >> 8);
        const __m512d lo = _mm512_maskz_cvtps_pd(ok0, _mm256_loadu_ps(z + i));
        const __m512d hi = _mm512_maskz_cvtps_pd(ok1, _mm256_loadu_ps(z + i + 8));
        const __m512d s0 = _mm512_loadu_pd(sum + i), s1 = _mm512_loadu_pd(sum + i + 8);
        _mm512_storeu_pd(sum + i, _mm512_mask_add_pd(s0, ok0, s0, lo));
        _mm512_storeu_pd(sum + i + 8, _mm512_mask_add_pd(s1, ok1, s1, hi));
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(within + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(within + i), _mm_mask_add_epi8(w, in, w, one));
    }
    const bool odd = addValues(z + i, n - i, withinBits, sum + i, within + i);
    return odd || finite != 0xffff;
}

void countOdd(const float *z, std::size_t n, long long *nan, long long *infinite) {
    for (std::size_t i = 0; i < n; ++i) {
        nan[i] += std::isnan(z[i]);
        infinite[i] += std::isinf(z[i]);
    }
}

}  // namespace

// Runs for every sample of a run: one vectorised pass over the frame, and a
// second over the rare frames that hold a NaN or infinite Z.  The counts within
// the norm are 8-bit (a sixth of the sums' bytes), folded into the 64-bit ones
// before they could wrap.
void Summary::add(std::span<const float> frame, bool coherenceReady) {
    const std::size_t zco0 = static_cast<std::size_t>(layout_.firstRow(4)) * kColumns;
    const std::size_t zco1 = zco0 + static_cast<std::size_t>(layout_.rowCount(4)) * kColumns;
    static const uint32_t withinBits = withinNormBits();
    static const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vl");
    auto run = [&](std::size_t begin, std::size_t end) {
        if ((wide ? addValuesAvx512 : addValues)(frame.data() + begin, end - begin, withinBits, sum_.data() + begin,
                                                 within8_.data() + begin))
            countOdd(frame.data() + begin, end - begin, nan_.data() + begin, infinite_.data() + begin);
    };
    if (coherenceReady) {
        run(0, frame.size());
    } else {
        run(0, zco0);
        run(zco1, frame.size());
    }
    for (int m = 0; m < kMeasures; ++m) frames_[m] += (m != 4 || coherenceReady) ? 1 : 0;
    if (++unfolded_ == kFoldEvery) fold();
}

void Summary::fold() const {
    for (std::size_t i = 0; i < sum_.size(); ++i) within_[i] += std::exchange(within8_[i], 0);
    unfolded_ = 0;
}

Summary::Cell Summary::cell(int measure, int column) const {
    fold();
    Cell c;
    const int first = layout_.firstRow(measure);
    for (int r = first; r < first + layout_.rowCount(measure); ++r) {
        if (!normed_[static_cast<std::size_t>(r)]) {
            c.noNorms += frames_[measure];
            continue;
        }
        const std::size_t i = static_cast<std::size_t>(r) * kColumns + static_cast<std::size_t>(column);
        c.sum += sum_[i];
        c.finite += frames_[measure] - nan_[i] - infinite_[i];
        c.within += within_[i];
        c.nan += nan_[i];
        c.counted += frames_[measure] - nan_[i];
    }
    return c;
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
            cellText(cell(m, k), s, sizeof s);
            std::fprintf(out, " %s", s);
        }
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "\n%-18s %13s\n", "ratio", "zpr");
    for (int k = 0; k < kColumns; ++k) {
        cellText(cell(2, k), s, sizeof s);
        std::fprintf(out, "%-18s %s\n", ratioLabel(k).c_str(), s);
    }
    long long nan = 0;
    for (int m = 0; m < kMeasures; ++m)
        for (int k = 0; k < kColumns; ++k) nan += cell(m, k).nan;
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
