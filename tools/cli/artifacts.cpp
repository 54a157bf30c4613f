#include "artifacts.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "error.h"
#include "labels.h"

namespace tq::cli {

namespace {

constexpr double kBlockSeconds = 0.5;  // a baseline block
constexpr int kBaselineBlocks = 60;    // 30 s of blocks: the median of these is a channel's baseline
constexpr double kMarginSeconds = 0.25;
constexpr double kStepMarginSeconds = 0.5;  // a pop's slow return follows the jump
constexpr double kHighCutHz = 30;
constexpr double kEyeHighHz = 0.3, kEyeLowHz = 5;  // the band of blinks and eye movements
constexpr double kOffsetHz = 0.1;                  // slower than any EEG band: the offset
constexpr double kMains[2] = {50, 60};

enum Kind { kAmplitudeK, kFlatK, kStepK, kMuscleK, kEyeK, kHumK };

// Second-order sections after the audio cookbook's formulas, normalised by a0.
struct Coefficients {
    double b0, b1, b2, a0, a1, a2;
};
template <class B>
B section(const Coefficients &c) {
    B q;
    q.b0 = c.b0 / c.a0;
    q.b1 = c.b1 / c.a0;
    q.b2 = c.b2 / c.a0;
    q.a1 = c.a1 / c.a0;
    q.a2 = c.a2 / c.a0;
    return q;
}
enum class Shape { HighPass, LowPass, BandPass, Notch };
Coefficients design(Shape shape, double hz, double q, int rate) {
    const double w = 2 * std::numbers::pi * hz / rate, cw = std::cos(w), alpha = std::sin(w) / (2 * q);
    switch (shape) {
    case Shape::HighPass:
        return {(1 + cw) / 2, -(1 + cw), (1 + cw) / 2, 1 + alpha, -2 * cw, 1 - alpha};
    case Shape::LowPass:
        return {(1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha};
    case Shape::BandPass:  // 0 dB at the centre
        return {alpha, 0, -alpha, 1 + alpha, -2 * cw, 1 - alpha};
    case Shape::Notch:
        break;
    }
    return {1, -2 * cw, 1, 1 + alpha, -2 * cw, 1 - alpha};
}

using Lanes = ArtifactLanes;
constexpr int kLanes = Lanes::kLanes;

// One section's step in every lane: out may be in (a chain in place).
__attribute__((always_inline)) inline void stepLanes(const Lanes::Biquad &q, const double *in, double *out,
                                                     double *z1, double *z2) {
    for (int l = 0; l < kLanes; ++l) {
        const double x = in[l], y = q.b0 * x + z1[l];
        z1[l] = q.b1 * x - q.a1 * y + z2[l];
        z2[l] = q.b2 * x - q.a2 * y;
        out[l] = y;
    }
}

// Every section of eight channels' filters, in the builds for the wider
// vectors where the processor has them.  Each lane's arithmetic is the same
// as one channel's alone (no contraction into fused multiply-adds: the file
// is compiled with -ffp-contract=off).
__attribute__((target_clones("avx512f", "avx2", "default"))) void runLanes(const Lanes::Biquad *q, Lanes &L) {
    double notched[kLanes], high[kLanes];
    stepLanes(q[Lanes::kNotch0], L.d, notched, L.z1[Lanes::kNotch0], L.z2[Lanes::kNotch0]);
    stepLanes(q[Lanes::kNotch1], notched, L.quiet, L.z1[Lanes::kNotch1], L.z2[Lanes::kNotch1]);
    stepLanes(q[Lanes::kHigh0], L.d, high, L.z1[Lanes::kHigh0], L.z2[Lanes::kHigh0]);
    for (int s = Lanes::kHigh1; s < Lanes::kHigh3; ++s) stepLanes(q[s], high, high, L.z1[s], L.z2[s]);
    stepLanes(q[Lanes::kHigh3], high, L.high, L.z1[Lanes::kHigh3], L.z2[Lanes::kHigh3]);
    stepLanes(q[Lanes::kSlow], L.eye, L.slow, L.z1[Lanes::kSlow], L.z2[Lanes::kSlow]);
    for (int m = 0; m < 2; ++m)
        stepLanes(q[Lanes::kHum0 + m], L.d, L.hum[m], L.z1[Lanes::kHum0 + m], L.z2[Lanes::kHum0 + m]);
}

// A frequency the rate resolves with room to spare (below 0.45 of the rate).
bool resolved(double hz, int rate) { return hz < 0.45 * rate; }

bool isSite(const std::string &label, std::initializer_list<const char *> sites) {
    const int p = montagePosition(label);
    for (const char *s : sites)
        if (p >= 0 && positionName(p) == s) return true;
    return false;
}

}  // namespace

const char *artifactName(int k) {
    static const char *const names[kArtifactKinds] = {"amplitude", "flat", "step", "muscle", "eye", "hum"};
    return k >= 0 && k < kArtifactKinds ? names[k] : "?";
}

// The block's mean goes into the ring and into the sorted blocks, in place of
// the oldest once the ring is full; the median is the sorted blocks' middle
// one (of an even count, the upper).
void ArtifactDetector::Baseline::closeBlock(int blockSamples) {
    const float x = static_cast<float>(sum / blockSamples);
    const int size = static_cast<int>(ring.size());
    auto end = sorted.begin() + filled;
    if (filled == size) {
        const auto out = std::lower_bound(sorted.begin(), end, ring[static_cast<std::size_t>(next)]);
        std::copy(out + 1, end, out);
        --end;
    } else {
        ++filled;
    }
    const auto in = std::upper_bound(sorted.begin(), end, x);
    std::copy_backward(in, end, end + 1);
    *in = x;
    ring[static_cast<std::size_t>(next)] = x;
    next = (next + 1) % size;
    sum = 0;
    median = sorted[static_cast<std::size_t>(filled / 2)];
    rms = std::sqrt(median);
}

ArtifactDetector::ArtifactDetector(std::span<const std::string> labels, int rate, const ArtifactSettings &settings)
    : rate_(rate), settings_(settings) {
    if (rate < 100) throw Error("artifact detection needs a rate of at least 100 Hz, not " + std::to_string(rate));
    if (!(settings.amplitudeLimitUv > 0))
        throw Error("--artifact-limit must be a positive number of microvolts, such as 150");
    muscle_ = resolved(kHighCutHz * 1.5, rate);
    for (int m = 0; m < 2; ++m) hum_[m] = resolved(kMains[m], rate);
    blockSamples_ = std::max(1, static_cast<int>(std::lround(kBlockSeconds * rate)));
    dcAlpha_ = 1 - std::exp(-2 * std::numbers::pi * kOffsetHz / rate);
    eyeAlpha_ = 1 - std::exp(-2 * std::numbers::pi * kEyeHighHz / rate);
    shortAlpha_ = 1 - std::exp(-1.0 / (0.25 * rate));  // muscle power over about 0.25 s
    humAlpha_ = shortAlpha_;                           // and hum power
    jumpAlpha_ = 1 - std::exp(-1.0 / rate);            // recent jumps over about 1 s
    margin_ = std::lround(kMarginSeconds * rate);
    stepMargin_ = std::lround(kStepMarginSeconds * rate);

    // Fourth-order Butterworth high-pass at 30 Hz (two sections, Q 0.5412 and
    // 1.3066), then notches at the mains
    // frequencies, so that hum is not taken for muscle.
    // The step's notches are the same as the chain's.  A mains frequency the
    // rate does not resolve leaves its sections as they are: passing the signal.
    using Biquad = Lanes::Biquad;
    design_[Lanes::kHigh0] = section<Biquad>(design(Shape::HighPass, kHighCutHz, 0.5412, rate));
    design_[Lanes::kHigh1] = section<Biquad>(design(Shape::HighPass, kHighCutHz, 1.3066, rate));
    for (int m = 0; m < 2; ++m) {
        if (resolved(kMains[m], rate)) {
            design_[Lanes::kHigh2 + m] = design_[Lanes::kNotch0 + m] =
                section<Biquad>(design(Shape::Notch, kMains[m], 10, rate));
            design_[Lanes::kHum0 + m] = section<Biquad>(design(Shape::BandPass, kMains[m], 8, rate));
        }
    }
    design_[Lanes::kSlow] = section<Biquad>(design(Shape::LowPass, kEyeLowHz, std::numbers::sqrt2 / 2, rate));

    const std::size_t n = labels.size();
    channels_.resize(n);
    lanes_.resize((n + kLanes - 1) / kLanes);
    flags_.assign(n, 0);
    windows_.assign(n * static_cast<std::size_t>(rate), 0.0f);
    blocks_.assign(n * 5 * 2 * kBaselineBlocks, 0.0f);
    for (std::size_t c = 0; c < n; ++c) {
        Channel &ch = channels_[c];
        ch.active = !labels[c].empty();
        ch.eyeSource = ch.active && isSite(labels[c], {"Fp1", "Fp2"});
        ch.eyeShare = ch.active && isSite(labels[c], {"Fp1", "Fp2", "F7", "F3", "Fz", "F4", "F8"});
        eyeSources_ += ch.eyeSource ? 1 : 0;
        farChannels_ += ch.active && !ch.eyeShare ? 1 : 0;
        ch.window = std::span<float>(windows_).subspan(c * static_cast<std::size_t>(rate), static_cast<std::size_t>(rate));
        Baseline *bases[5] = {&ch.signalBase, &ch.highBase, &ch.eyeBase, &ch.humBase[0], &ch.humBase[1]};
        for (int b = 0; b < 5; ++b) {
            bases[b]->ring = std::span<float>(blocks_).subspan((c * 5 + b) * 2 * kBaselineBlocks, kBaselineBlocks);
            bases[b]->sorted =
                std::span<float>(blocks_).subspan(((c * 5 + b) * 2 + 1) * kBaselineBlocks, kBaselineBlocks);
        }
        setUp(c);
    }
}

void ArtifactDetector::setUp(std::size_t c) {
    Channel &ch = channels_[c];
    ch.started = false;
    ch.dc = ch.eyeDc = ch.ref = ch.s1 = ch.s2 = ch.fresh1 = ch.fresh2 = 0;
    ch.at = ch.seen = 0;
    std::fill(ch.window.begin(), ch.window.end(), 0.0f);
    ch.fed = ch.beyond = 0;
    ch.settled = false;
    ch.x1 = ch.x2 = ch.jump = 0;
    Lanes &lanes = lanes_[c / kLanes];
    for (int s = 0; s < Lanes::kSections; ++s) lanes.z1[s][c % kLanes] = lanes.z2[s][c % kLanes] = 0;
    ch.highShort = ch.humShort[0] = ch.humShort[1] = 0;
    for (Baseline *b : {&ch.signalBase, &ch.highBase, &ch.eyeBase, &ch.humBase[0], &ch.humBase[1]}) {
        b->filled = b->next = 0;
        b->sum = b->median = b->rms = 0;
    }
    ch.flaggedInBlock = 0;
    std::fill(std::begin(ch.until), std::end(ch.until), -1);
}

void ArtifactDetector::restart() {
    for (std::size_t c = 0; c < channels_.size(); ++c) setUp(c);
    inBlock_ = 0;
    eyeUntil_ = -1;
}

// The sample as the filters see it, and their inputs in the channel's lane.
void ArtifactDetector::prepare(Channel &ch, float sample, Lanes &lanes, int l) {
    double x = sample;
    if (!std::isfinite(x)) x = ch.started ? ch.last : 0;  // fed on with --allow-nonfinite: flagged in judge
    if (!ch.started) {
        ch.started = true;
        ch.dc = ch.eyeDc = ch.ref = ch.last = x;
    }
    ch.last = ch.x = x;
    lanes.d[l] = x - ch.dc;
    ch.eyeDc += eyeAlpha_ * (x - ch.eyeDc);
    lanes.eye[l] = x - ch.eyeDc;
}

// The flags of one channel from its own signal (the eye flag is shared after).
uint8_t ArtifactDetector::judge(Channel &ch, bool finite, const Lanes &lanes, int l) {
    const long long n = sample_;
    unsigned hit = finite ? 0u : 1u << kAmplitudeK;  // a bit per kind, as in the flags
    const double x = ch.x;
    // The offset: the mean so far at first, then followed at 0.1 Hz (1/fed
    // only falls, so once it is below the pace it stays there).
    double follow = dcAlpha_;
    ++ch.fed;
    if (!ch.settled) {
        const double mean = 1.0 / double(ch.fed);
        follow = std::max(dcAlpha_, mean);
        ch.settled = mean <= dcAlpha_;
    }
    const double d = lanes.d[l];

    // Amplitude: beyond the limit, or beyond the channel's own ordinary swing
    // where that is larger (a recording whose resting rms is tens of microvolts).
    ch.signalBase.add(d * d);
    const double own = ch.signalBase.ready() && settings_.amplitudeFactor > 0 ? settings_.amplitudeFactor * ch.signalBase.rms : 0;
    const bool beyond = std::fabs(d) > std::max(settings_.amplitudeLimitUv, own);
    hit |= unsigned(beyond) << kAmplitudeK;
    // The offset does not follow an excursion beyond the limit (it would eat
    // it), unless it lasts: then it is the channel's new level.
    ch.beyond = beyond ? ch.beyond + 1 : 0;
    if (ch.beyond == 0 || ch.beyond > 2 * rate_) ch.dc += follow * (x - ch.dc);

    // Flat: the standard deviation over the last second.
    const double v = x - ch.ref;
    const auto at = static_cast<std::size_t>(ch.at);
    const float kept = static_cast<float>(v);
    ch.s1 += v - ch.window[at];
    ch.s2 += v * v - double(ch.window[at]) * ch.window[at];
    ch.window[at] = kept;
    ch.fresh1 += kept;
    ch.fresh2 += double(kept) * kept;
    if (++ch.at == rate_) ch.at = 0;
    ch.seen = std::min(ch.seen + 1, rate_);
    if (ch.at == 0) {  // once a second, the window's sums afresh: no rounding builds up
        ch.s1 = std::exchange(ch.fresh1, 0.0);
        ch.s2 = std::exchange(ch.fresh2, 0.0);
    }
    if (ch.seen == rate_) {
        const double mean = ch.s1 / rate_, var = ch.s2 / rate_ - mean * mean;
        hit |= unsigned(var < settings_.flatFloorUv * settings_.flatFloorUv) << kFlatK;
    }

    // Step: the second difference (what a straight line through the last two
    // samples did not predict) against its recent size, with mains hum
    // notched out first (it would hide a jump).
    const double quiet = lanes.quiet[l];
    const double jump = std::fabs(quiet - 2 * ch.x1 + ch.x2);
    if (ch.seen >= rate_ / 2)
        hit |= unsigned(jump > std::max(settings_.stepFactor * ch.jump, settings_.stepMinimumUv)) << kStepK;
    ch.jump += jumpAlpha_ * (jump - ch.jump);
    ch.x2 = ch.x1;
    ch.x1 = quiet;

    // Muscle: power above 30 Hz (mains notched) against the channel's baseline.
    const double high = lanes.high[l];
    ch.highShort += shortAlpha_ * (high * high - ch.highShort);
    ch.highBase.add(high * high);
    if (muscle_ && ch.highBase.ready())
        hit |= unsigned(ch.highShort > settings_.muscleFactor * ch.highBase.median &&
                        ch.highShort > settings_.muscleMinimumUv * settings_.muscleMinimumUv)
               << kMuscleK;

    // Eye: the slow deflection (0.3 to 5 Hz), judged in eyeEvent.
    ch.slowNow = lanes.slow[l];

    // Hum: power at 50 or 60 Hz against the channel's baseline and above the
    // rest of the signal above 30 Hz.
    for (int m = 0; m < 2; ++m) {
        const double h = lanes.hum[m][l];
        ch.humShort[m] += humAlpha_ * (h * h - ch.humShort[m]);
        ch.humBase[m].add(h * h);
        ch.totals.humPower[m] += h * h;
        if (hum_[m] && ch.humBase[m].ready() && ch.humShort[m] > settings_.humFactor * ch.humBase[m].median &&
            ch.humShort[m] > ch.highShort && ch.humShort[m] > settings_.humMinimumUv * settings_.humMinimumUv)
            hit |= 1u << kHumK;
    }
    ch.totals.signalPower += d * d;
    ch.totals.highPower += high * high;

    // A hit holds its flag through the margin; most samples hit nothing.
    if (hit != 0)
        for (int k = 0; k < kArtifactKinds; ++k)
            if ((hit >> k) & 1u) ch.until[k] = std::max(ch.until[k], n + (k == kStepK ? stepMargin_ : margin_));
    unsigned f = 0;
#pragma GCC unroll 6
    for (int k = 0; k < kArtifactKinds; ++k) f |= unsigned(n <= ch.until[k]) << k;
    return static_cast<uint8_t>(f);
}

// A blink or eye movement: a slow deflection at Fp1 or Fp2 far beyond the
// channel's own, measured against the channels away from the eyes, so that
// slow activity the whole head shares (and the reference) is not taken for
// the eyes.
bool ArtifactDetector::eyeEvent() {
    double far = 0;
    for (const Channel &ch : channels_)
        if (ch.active && !ch.eyeShare) far += ch.slowNow;
    far = farChannels_ > 0 ? far / farChannels_ : 0;
    bool event = false;
    for (Channel &ch : channels_) {
        if (!ch.eyeSource) continue;
        const double e = ch.slowNow - far;
        ch.eyeBase.add(e * e);
        if (ch.eyeBase.ready() &&
            std::fabs(e) > std::max(settings_.eyeFactor * ch.eyeBase.rms, settings_.eyeMinimumUv))
            event = true;
    }
    return event;
}

std::span<const uint8_t> ArtifactDetector::feed(std::span<const float> sample) {
    const std::size_t n = std::min(sample.size(), channels_.size());
    for (std::size_t c = 0; c < n; ++c)
        if (channels_[c].active) prepare(channels_[c], sample[c], lanes_[c / kLanes], static_cast<int>(c % kLanes));
    // A short sample leaves the channels it does not reach as they were.
    const std::size_t full = n / kLanes, part = n % kLanes;
    for (std::size_t b = 0; b < full; ++b) runLanes(design_, lanes_[b]);
    if (part > 0 && n == channels_.size()) {
        runLanes(design_, lanes_[full]);
    } else if (part > 0) {
        Lanes &last = lanes_[full];
        const Lanes kept = last;
        runLanes(design_, last);
        for (int s = 0; s < Lanes::kSections; ++s)
            for (std::size_t l = part; l < kLanes; ++l) {
                last.z1[s][l] = kept.z1[s][l];
                last.z2[s][l] = kept.z2[s][l];
            }
    }
    for (std::size_t c = 0; c < n; ++c)
        flags_[c] = channels_[c].active ? judge(channels_[c], std::isfinite(sample[c]), lanes_[c / kLanes],
                                                static_cast<int>(c % kLanes))
                                        : 0;
    if (eyeEvent()) eyeUntil_ = sample_ + margin_;
    const bool eye = sample_ <= eyeUntil_;
    const bool closeBlock = ++inBlock_ == blockSamples_;
    if (closeBlock) inBlock_ = 0;
    for (std::size_t c = 0; c < n; ++c) {
        Channel &ch = channels_[c];
        if (!ch.active) continue;
        if (eye && ch.eyeShare) flags_[c] |= kEye;
        ++ch.totals.samples;
        if (flags_[c] != 0) {
            for (int k = 0; k < kArtifactKinds; ++k) ch.totals.flagged[k] += (flags_[c] >> k) & 1;
            ++ch.flaggedInBlock;
        }
        if (!closeBlock) continue;
        // A block mostly flagged does not move the baselines: an artifact
        // never becomes the measure of what is normal for the channel.
        const bool clean = ch.flaggedInBlock * 2 <= blockSamples_;
        for (Baseline *b : {&ch.signalBase, &ch.highBase, &ch.eyeBase, &ch.humBase[0], &ch.humBase[1]}) {
            if (clean)
                b->closeBlock(blockSamples_);
            else
                b->sum = 0;
        }
        ch.flaggedInBlock = 0;
    }
    ++sample_;
    return std::span<const uint8_t>(flags_).first(n);
}

ArtifactSpans::ArtifactSpans(int channels) : nch_(channels), members_(kArtifactKinds, std::vector<bool>(channels)) {}

void ArtifactSpans::close(int k) {
    ArtifactSpan s = current_[k];
    s.kind = k;
    s.channels.clear();
    for (int c = 0; c < nch_; ++c)
        if (members_[k][c]) s.channels.push_back(c);
    spans_.push_back(std::move(s));
    open_[k] = false;
    std::fill(members_[k].begin(), members_[k].end(), false);
}

// Every sample of a run: the channels are looked at per kind only when some
// channel holds a flag.
void ArtifactSpans::add(long long sample, std::span<const uint8_t> flags) {
    const std::size_t n = std::min(flags.size(), static_cast<std::size_t>(nch_));
    uint8_t any = 0;
    for (std::size_t c = 0; c < n; ++c) any |= flags[c];
    for (int k = 0; k < kArtifactKinds; ++k) {
        if ((any >> k) & 1) {
            for (std::size_t c = 0; c < n; ++c)
                if ((flags[c] >> k) & 1) members_[k][c] = true;
            if (!open_[k]) {
                open_[k] = true;
                current_[k].first = sample;
            }
            current_[k].last = sample;
        } else if (open_[k]) {
            close(k);
        }
    }
}

void ArtifactSpans::finish() {
    for (int k = 0; k < kArtifactKinds; ++k)
        if (open_[k]) close(k);
    std::sort(spans_.begin(), spans_.end(),
              [](const ArtifactSpan &a, const ArtifactSpan &b) { return a.first != b.first ? a.first < b.first : a.kind < b.kind; });
}

}  // namespace tq::cli
