// The window's sample count over a session longer than its 32-bit counter
// could count (2^31 samples, 12 days at 2048 Hz), without running that long:
//  1. in a real session the count stops at the window length W and stays
//     there however long the session runs (checked over --samples samples);
//  2. a session whose count is put at the edge (INT32_MAX - 3, as if it had
//     counted every sample of 12 days) gives, sample for sample, bit for bit
//     the outputs of a twin session in the other slot whose count is W, and
//     its count neither overflows nor drops below W.
//
//   soak_count [--samples N]
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "session/SessionSlot.h"
#include "session_fixture.h"

namespace {

void sampleAt(long n, float *eeg) {
    for (int c = 0; c < 4; ++c)
        eeg[c] = static_cast<float>(30.0 * std::sin(0.05 * n * (c + 1)) + 8.0 * std::sin(0.9 * n + c));
}

bool sameBits(const tq::testing::Outputs &a, const tq::testing::Outputs &b) {
    auto eq = [](const std::vector<float> &x, const std::vector<float> &y) {
        return std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
    };
    return eq(a.zap, b.zap) && eq(a.zrp, b.zrp) && eq(a.zpr, b.zpr) && eq(a.zaa, b.zaa) && eq(a.zco, b.zco) &&
           eq(a.zpha, b.zpha);
}

}  // namespace

int main(int argc, char **argv) {
    long samples = 5'000'000;
    if (argc == 3 && std::strcmp(argv[1], "--samples") == 0) samples = std::atol(argv[2]);
    tq::testing::IdentityDatabase db;
    db.SetUp();
    int failures = 0;
    auto check = [&](bool ok, const char *what) {
        if (!ok) {
            std::fprintf(stderr, "FAILED: %s\n", what);
            ++failures;
        }
    };

    // 1. The count of a long real session.
    const int8_t order[4] = {0, 1, 17, 18};
    const int32_t h = Taliqor_4Ch_Initial(1, 0, order, 2048, 30.0f, 0, 0);
    check(h == 1, "Initial");
    tq::SessionSlot &s = *tq::Taliqor_Slot(1);
    tq::testing::Outputs out(4);
    float eeg[4];
    int32_t highest = 0;
    for (long n = 0; n < samples; ++n) {
        sampleAt(n, eeg);
        out.compute(h, eeg);
        if (s.sampleCount > highest) highest = s.sampleCount;
        if (n + 1 >= s.windowLength && s.sampleCount != s.windowLength) {
            check(false, "count left W once it reached it");
            break;
        }
    }
    std::printf("%ld samples at W = %d: highest count %d\n", samples, s.windowLength, highest);
    check(highest == s.windowLength, "count held at W");

    // 2. Twins: slot 2 opened alike and fed the same samples, then slot 1's
    // count pushed to the edge of its type.
    const int32_t h2 = Taliqor_4Ch_Initial(1, 0, order, 2048, 30.0f, 0, 0);
    check(h2 == 2, "second Initial");
    Taliqor_4Ch_Final(1);
    check(Taliqor_4Ch_Initial(1, 0, order, 2048, 30.0f, 0, 0) == 1, "reopen slot 1");
    tq::SessionSlot &t = *tq::Taliqor_Slot(2);
    tq::testing::Outputs a(4), b(4);
    const long twinSamples = 3L * s.windowLength + 7;
    for (long n = 0; n < twinSamples; ++n) {
        sampleAt(n, eeg);
        a.compute(1, eeg);
        b.compute(2, eeg);
        if (n == s.windowLength + 5) s.sampleCount = INT32_MAX - 3;
        if (n > s.windowLength + 5) {
            check(s.sampleCount >= s.windowLength, "edge count dropped below W");
            check(t.sampleCount == t.windowLength, "twin count not W");
        }
        if (!sameBits(a, b)) {
            std::fprintf(stderr, "sample %ld differs\n", n);
            check(false, "twins differ");
            break;
        }
    }
    std::printf("count set to INT32_MAX - 3 after %d samples; after %ld samples it reads %d, twin %d; outputs %s\n",
                s.windowLength + 6, twinSamples, s.sampleCount, t.sampleCount, failures ? "differ" : "identical");
    Taliqor_4Ch_Final(1);
    Taliqor_4Ch_Final(2);
    db.TearDown();
    return failures == 0 ? 0 : 1;
}
