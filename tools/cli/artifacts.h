// Artifact detection on the raw signal, one sample at a time: per channel and
// per sample a small bitmask of what looks wrong (docs/artifacts.md has each
// rule, its threshold and why).  Beside the library: the Z-scores do not
// change; the command uses the flags to leave frames out of its summary and to
// list artifact spans in the sidecar.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tq::cli {

// One bit per kind of artifact, in a channel's flag byte.
enum ArtifactBit : uint8_t {
    kAmplitude = 1 << 0,  // beyond the amplitude limit
    kFlat = 1 << 1,       // no variation: a loose or bridged electrode
    kStep = 1 << 2,       // a jump: an electrode pop
    kMuscle = 1 << 3,     // power above 30 Hz far beyond the channel's own
    kEye = 1 << 4,        // a blink or eye movement (frontal channels)
    kHum = 1 << 5,        // mains hum (50 or 60 Hz) far beyond the rest
};
constexpr int kArtifactKinds = 6;
// The kind of bit 1 << k: "amplitude", "flat", "step", "muscle", "eye", "hum".
const char *artifactName(int k);

struct ArtifactSettings {
    double amplitudeLimitUv = 150;  // |signal| beyond this, after its offset is removed
    double amplitudeFactor = 8;     // or beyond this many times the channel's own rms, when that is
                                    // larger; 0: the limit alone (as when --artifact-limit is given)
    double flatFloorUv = 0.5;       // standard deviation over 1 s below this: flat
    double stepFactor = 12;         // jump against the channel's recent jumps
    double stepMinimumUv = 40;      // and at least this
    double muscleFactor = 8;        // power above 30 Hz against the channel's baseline
    double muscleMinimumUv = 8;     // rms above 30 Hz below this is never muscle
    double eyeFactor = 5;           // slow deflection against the channel's baseline
    double eyeMinimumUv = 60;       // and at least this
    double humFactor = 10;          // mains power against the channel's baseline
    double humMinimumUv = 3;        // rms at the mains frequency below this is never hum
};

// Figures of one channel over everything fed so far, for `taliqor check`.
struct ChannelTotals {
    long long samples = 0;
    long long flagged[kArtifactKinds] = {};  // samples with each kind's bit
    double signalPower = 0;  // sum of squares of the signal without its offset, uV^2
    double highPower = 0;    // above 30 Hz, mains notched out
    double humPower[2] = {};  // at 50 and at 60 Hz
};

// The detector's filters of eight channels side by side, one lane per
// channel, so that each second-order section's step is one vector operation
// over the lanes.  Inputs d (a sample less its offset) and eye (less its eye
// band's offset); outputs the step's notched signal, the high-pass chain's,
// the eye band's and the mains'.
struct ArtifactLanes {
    static constexpr int kLanes = 8;
    enum Section { kNotch0, kNotch1, kHigh0, kHigh1, kHigh2, kHigh3, kSlow, kHum0, kHum1, kSections };
    struct Biquad {  // normalised by a0
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    };
    alignas(64) double d[kLanes] = {};
    double eye[kLanes] = {};
    double quiet[kLanes] = {}, high[kLanes] = {}, slow[kLanes] = {}, hum[2][kLanes] = {};
    double z1[kSections][kLanes] = {}, z2[kSections][kLanes] = {};
};

class ArtifactDetector {
public:
    // labels: of the fed channels, in feed order; "" for a channel without
    // signal (never flagged).  A label naming Fp1 or Fp2 makes eye movements
    // detectable; their neighbours (F7 F3 Fz F4 F8) share the eye flag.
    // Error when the rate is below 100 Hz or a setting is out of range.
    ArtifactDetector(std::span<const std::string> labels, int rate, const ArtifactSettings &settings = {});
    ArtifactDetector(const ArtifactDetector &) = delete;
    ArtifactDetector &operator=(const ArtifactDetector &) = delete;

    // The flags of this sample (microvolts per channel), one byte per
    // channel, valid until the next call.  Never allocates.
    std::span<const uint8_t> feed(std::span<const float> sample);
    // Forgets the signal (after a gap): the filters and baselines start again.
    void restart();

    int channels() const { return static_cast<int>(channels_.size()); }
    int rate() const { return rate_; }
    bool muscleRule() const { return muscle_; }  // the rate reaches well above 30 Hz
    bool humRule(int mains) const { return mains == 50 ? hum_[0] : hum_[1]; }
    bool eyeRule() const { return eyeSources_ > 0; }
    const ChannelTotals &totals(int channel) const { return channels_[channel].totals; }
    const ArtifactSettings &settings() const { return settings_; }

private:
    // A robust running baseline: the median of the last blocks' mean power,
    // kept with the same blocks in order, so that a block's close moves one
    // value in and one out instead of selecting the median afresh.
    struct Baseline {
        std::span<float> ring, sorted;  // into blocks_
        int filled = 0, next = 0;
        double sum = 0, median = 0, rms = 0;  // rms: the median's square root
        void add(double x) { sum += x; }
        void closeBlock(int blockSamples);
        bool ready() const { return filled >= 2; }
    };
    struct Channel {
        bool active = false, eyeSource = false, eyeShare = false;
        double x = 0;        // this sample, the last finite one in place of one that is not
        double slowNow = 0;  // this sample's slow deflection
        double dc = 0, eyeDc = 0;  // the offset, followed slowly (and less slowly, for the eye band)
        bool started = false;
        // Flat: the last second of the signal, its sums relative to ref, and
        // the sums of what the window took since it last wrapped, in order:
        // at the wrap they are the whole window's sums afresh.
        std::span<float> window;
        int at = 0, seen = 0;
        long long fed = 0, beyond = 0;  // samples fed; samples in a row beyond the amplitude limit
        bool settled = false;           // the offset follows at its own pace, no longer the mean so far
        double ref = 0, s1 = 0, s2 = 0, fresh1 = 0, fresh2 = 0;
        // Step: the last two samples, the recent size of second differences.
        double x1 = 0, x2 = 0, jump = 0, last = 0;
        // Muscle, eye, hum: short-term powers (the filters are in lanes_).
        double highShort = 0, humShort[2] = {};
        Baseline signalBase, highBase, eyeBase, humBase[2];
        long long until[kArtifactKinds] = {};  // flag held through this sample (margin)
        int flaggedInBlock = 0;
        ChannelTotals totals;
    };

    void setUp(std::size_t c);
    // A channel's filter inputs, then its flags from its own signal and the
    // filters' outputs (lane l of lanes).
    void prepare(Channel &ch, float sample, ArtifactLanes &lanes, int l);
    uint8_t judge(Channel &ch, bool finite, const ArtifactLanes &lanes, int l);
    bool eyeEvent();

    int rate_;
    ArtifactSettings settings_;
    bool muscle_ = false, hum_[2] = {};
    int eyeSources_ = 0;
    int blockSamples_, inBlock_ = 0;
    long long sample_ = 0, eyeUntil_ = -1;
    double dcAlpha_, eyeAlpha_, shortAlpha_, humAlpha_, jumpAlpha_;
    long long margin_, stepMargin_;
    ArtifactLanes::Biquad design_[ArtifactLanes::kSections];
    int farChannels_ = 0;  // active channels away from the eyes
    std::vector<Channel> channels_;
    std::vector<ArtifactLanes> lanes_;  // channel c in lane c % kLanes of lanes_[c / kLanes]
    std::vector<float> windows_, blocks_;
    std::vector<uint8_t> flags_;
};

// Artifact spans of a run, from its flags frame by frame: for each kind, the
// first and last sample during which any channel held its flag, and the
// channels that did.
struct ArtifactSpan {
    long long first = 0, last = 0;
    int kind = 0;  // bit index
    std::vector<int> channels;
};

class ArtifactSpans {
public:
    explicit ArtifactSpans(int channels);
    void add(long long sample, std::span<const uint8_t> flags);
    // Closes the spans still open (at the end of the run).
    void finish();
    const std::vector<ArtifactSpan> &spans() const { return spans_; }

private:
    int nch_;
    bool open_[kArtifactKinds] = {};
    ArtifactSpan current_[kArtifactKinds];
    std::vector<std::vector<bool>> members_;
    std::vector<ArtifactSpan> spans_;
    void close(int k);
};

}  // namespace tq::cli
