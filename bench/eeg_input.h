// Input for the benchmarks: 19 channels of a real resting recording in the
// 10-20 order of the normative database, brought to any sampling rate, or a
// labelled synthetic signal when the recordings are not on this machine.
#pragma once
#include <string>
#include <vector>

namespace tq::bench {

struct EegInput {
    int nch = 19;
    int rate = 0;
    std::vector<float> samples;  // interleaved, sample-major: samples[n * nch + ch]
    std::string source;          // file name, or "synthetic"
    bool synthetic = false;
    long long count() const { return static_cast<long long>(samples.size()) / nch; }
    const float *at(long long n) const { return samples.data() + (n % count()) * nch; }
};

// The recording directory compiled in, or the one named by argv, or "".
std::string eegDir();

// 19 channels (Fp1 Fp2 F7 F3 Fz F4 F8 T3 C3 Cz C4 T4 T5 P3 Pz P4 T6 O1 O2) of
// `file` (relative to eegDir(), default the first eyes-closed-like resting
// recording) at `rate`, linearly interpolated from the file's own rate.
// Falls back to a synthetic alpha-plus-noise signal if the file is missing.
EegInput loadEeg(int rate, const std::string &file = "eegmat/Subject00_1.edf");

// Channels 0..n-1 of the session for an n-channel variant: O1 O2 for 2,
// Fp1 Fp2 O1 O2 for 4, all 19 for 19 (columns of EegInput).
const int *variantColumns(int nch);
const int8_t *variantOrder(int nch);

// Keeps the columns of a variant, sample-major.
std::vector<float> selectColumns(const EegInput &in, int nch);

}  // namespace tq::bench
