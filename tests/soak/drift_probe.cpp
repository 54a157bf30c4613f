// Measures how far the window's running sums drift from the exact sums of
// their rings over a long session of real EEG, with a 1000x burst in the
// middle followed by ordinary signal.  Prints the largest relative error of
// the sums and of the coherence they give, and fails when either exceeds its
// bound (defaults: 1e-12 for the sums, 1e-10 for coherence, a thousand times
// what restarting the sums at each ring wrap keeps them to).
//
//   drift_probe EDF... [--samples N] [--max-sum-error E] [--max-coherence-error E]
//
// Exit 77 (a skip for ctest) when a recording is missing.
#include <edflib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "session/SessionSlot.h"
#include "session_fixture.h"

namespace {

// Four channels of one recording, in microvolts: the first four EEG signals.
std::vector<float> readFour(const std::string &path, int &rate) {
    edf_hdr_struct hdr{};
    if (edfopen_file_readonly(path.c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS) != 0) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    rate = static_cast<int>(hdr.signalparam[0].smp_in_datarecord * 10000000LL / hdr.datarecord_duration);
    const long long n = hdr.signalparam[0].smp_in_file;
    std::vector<float> out(static_cast<std::size_t>(n) * 4);
    std::vector<double> buf(static_cast<std::size_t>(n));
    for (int c = 0; c < 4; ++c) {
        edfread_physical_samples(hdr.handle, c, static_cast<int>(n), buf.data());
        for (long long i = 0; i < n; ++i) out[static_cast<std::size_t>(i) * 4 + c] = static_cast<float>(buf[i]);
    }
    edfclose_file(hdr.handle);
    return out;
}

struct Worst {
    double sum = 0, coherence = 0;
};

// Compares every running sum with a long-double sum of its ring.
void compare(const tq::SessionSlot &s, Worst &w) {
    const int W = s.windowLength;
    // Sum over the W slots of a term each slot's I and Q give.
    auto exact = [W](auto term) {
        long double acc = 0;
        for (int r = 0; r < W; ++r) acc += term(r);
        return static_cast<double>(acc);
    };
    double pw[4][10];
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 10; ++k) {
            pw[c][k] = exact([&](int r) { return tq::ringPower(s, r, c, k); });
            w.sum = std::max(w.sum, std::fabs(s.powerSum[c][k] - pw[c][k]) / pw[c][k]);
        }
    int p = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j, ++p)
            for (int k = 0; k < 10; ++k) {
                const double co = exact([&](int r) { return tq::ringCoSpectrum(s, r, i, j, k); });
                const double qu = exact([&](int r) { return tq::ringQuadSpectrum(s, r, i, j, k); });
                const double scale = std::sqrt(pw[i][k] * pw[j][k]);
                w.sum = std::max(w.sum, std::fabs(s.coSpectrumSum[p][k] - co) / scale);
                w.sum = std::max(w.sum, std::fabs(s.quadSpectrumSum[p][k] - qu) / scale);
                const double cohExact = (co * co + qu * qu) / (pw[i][k] * pw[j][k]);
                const double c = s.coSpectrumSum[p][k], q = s.quadSpectrumSum[p][k];
                const double cohRun = (c * c + q * q) / (s.powerSum[i][k] * s.powerSum[j][k]);
                w.coherence = std::max(w.coherence, std::fabs(cohRun - cohExact) / std::max(cohExact, 1e-3));
            }
}

}  // namespace

int main(int argc, char **argv) {
    long long total = 10'000'000;
    double maxSum = 1e-12, maxCoherence = 1e-10;
    std::vector<std::string> files;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--samples") == 0 && a + 1 < argc)
            total = std::atoll(argv[++a]);
        else if (std::strcmp(argv[a], "--max-sum-error") == 0 && a + 1 < argc)
            maxSum = std::atof(argv[++a]);
        else if (std::strcmp(argv[a], "--max-coherence-error") == 0 && a + 1 < argc)
            maxCoherence = std::atof(argv[++a]);
        else
            files.push_back(argv[a]);
    }
    for (const std::string &f : files)
        if (std::FILE *probe = std::fopen(f.c_str(), "rb"))
            std::fclose(probe);
        else {
            std::printf("skipped: recording %s not found (the shared data folder is absent)\n", f.c_str());
            return 77;
        }
    if (files.empty()) {
        std::fprintf(stderr, "usage: drift_probe EDF... [--samples N]\n");
        return 2;
    }
    std::vector<float> data;
    int rate = 0;
    for (const std::string &f : files) {
        const std::vector<float> one = readFour(f, rate);
        data.insert(data.end(), one.begin(), one.end());
    }
    const std::size_t frames = data.size() / 4;

    tq::testing::IdentityDatabase db;
    db.SetUp();
    const int8_t order[4] = {0, 1, 2, 3};
    const int32_t h = Taliqor_4Ch_Initial(1, 0, order, rate, 30.0f, 0, 0);
    if (h < 1) {
        std::fprintf(stderr, "Initial failed: %d\n", h);
        return 1;
    }
    const tq::SessionSlot &s = *tq::Taliqor_Slot(h);
    tq::testing::Outputs out(4);
    const long long burstFrom = total / 2, burstTo = burstFrom + 10LL * rate;
    Worst before, after;
    for (long long n = 0; n < total; ++n) {
        float x[4];
        const float *src = &data[static_cast<std::size_t>(n % static_cast<long long>(frames)) * 4];
        const float gain = n >= burstFrom && n < burstTo ? 1000.0f : 1.0f;
        for (int c = 0; c < 4; ++c) x[c] = src[c] * gain;
        out.compute(h, x);
        // Check a little after each second once the burst has left the window.
        if (n % rate == 0 && n > rate) compare(s, n < burstFrom ? before : after);
    }
    std::printf("rate %d Hz, %lld samples, burst x1000 for 10 s at sample %lld\n", rate, total, burstFrom);
    std::printf("largest relative error of a running sum:  before burst %.3g, after %.3g\n", before.sum, after.sum);
    std::printf("largest relative error of a coherence:    before burst %.3g, after %.3g\n", before.coherence,
                after.coherence);
    Taliqor_4Ch_Final(h);
    db.TearDown();
    const double worstSum = std::max(before.sum, after.sum), worstCoh = std::max(before.coherence, after.coherence);
    if (!(worstSum <= maxSum) || !(worstCoh <= maxCoherence)) {
        std::printf("FAILED: bounds %.3g (sums) and %.3g (coherence)\n", maxSum, maxCoherence);
        return 1;
    }
    return 0;
}
