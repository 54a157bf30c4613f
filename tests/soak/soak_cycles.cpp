// Opens and closes sessions over and over through the shipped library, across
// the three variants, both slots and many sampling rates, and watches the
// process's resident memory: after a warm-up it must stay flat.
//
//   soak_cycles [--cycles N] [--max-growth-kb K]
//
// One cycle is one Initial and its Final.  Exit 0 when every call gave the
// expected code and the peak resident memory of the second half of the
// cycles exceeds that of the first half by at most K kB (default 1024): the
// allocator settles in the first half, a leak keeps growing through both.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "../../tools/host/variants.h"
#include "taliqor.h"

namespace {

long residentKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

const int8_t kOrder[19] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};

// A subject of another age (and eyes) for each variant.
int32_t initial(int nch, int32_t sr) {
    const float age = nch == 2 ? 30.0f : nch == 4 ? 12.0f : 60.0f;
    const int8_t eyes = nch == 4 ? 1 : 0;
    return tq::host::openSession(tq::host::kLinked, nch, 1, 0, kOrder, sr, age, eyes);
}

}  // namespace

int main(int argc, char **argv) {
    long cycles = 1'000'000, maxGrowthKb = 1024;
    for (int a = 1; a + 1 < argc; a += 2) {
        if (std::strcmp(argv[a], "--cycles") == 0) cycles = std::atol(argv[a + 1]);
        if (std::strcmp(argv[a], "--max-growth-kb") == 0) maxGrowthKb = std::atol(argv[a + 1]);
    }
    const auto start = std::chrono::steady_clock::now();
    long firstHalfKb = 0, secondHalfKb = 0, bad = 0;
    static constexpr int kVariants[3] = {2, 4, 19};
    for (long c = 0; c < cycles; c += 2) {
        // Two sessions at once, closed in alternating order, so both slots
        // serve every variant and the lower slot is reused while the upper is open.
        const int a = kVariants[(c / 2) % 3], b = kVariants[(c / 2 + 1 + (c / 6) % 2) % 3];
        // Rates spread over the whole range; 19 channels kept to lower rates,
        // whose rings are still megabytes.
        const int32_t srA = a == 19 ? 100 + static_cast<int32_t>(c % 64) : 100 + static_cast<int32_t>((c * 37) % 1949);
        const int32_t srB = b == 19 ? 100 : 2048 - static_cast<int32_t>((c * 53) % 1949);
        const int32_t h1 = initial(a, srA), h2 = initial(b, srB);
        if (h1 != 1 || h2 != 2) {
            std::fprintf(stderr, "cycle %ld: Initial gave %d and %d\n", c, h1, h2);
            ++bad;
        }
        const int32_t third = initial(2, 256);
        if (third != -3) ++bad;
        const bool upperFirst = (c / 2) % 2 == 1;
        const int32_t f1 = Taliqor_19Ch_Final(upperFirst ? 2 : 1), f2 = Taliqor_2Ch_Final(upperFirst ? 1 : 2);
        if (f1 != 1 || f2 != 1 || Taliqor_4Ch_Final(1) != -5) ++bad;
        if (bad > 10) break;

        if (c % 500 == 0) {
            long &peak = c < cycles / 2 ? firstHalfKb : secondHalfKb;
            peak = std::max(peak, residentKb());
        }
        if (cycles >= 100000 && (c + 2) % (cycles / 10) == 0) {
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("%ld cycles, %.0f s, resident %ld kB\n", c + 2, s, residentKb());
            std::fflush(stdout);
        }
    }
    secondHalfKb = std::max(secondHalfKb, residentKb());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld Initial/Final cycles in %.1f s; peak resident %ld kB in the first half, %ld kB in the "
                "second, growth %ld kB (allowed %ld)\n",
                cycles, seconds, firstHalfKb, secondHalfKb, secondHalfKb - firstHalfKb, maxGrowthKb);
    if (bad != 0) {
        std::printf("%ld calls gave an unexpected code\n", bad);
        return 1;
    }
    return secondHalfKb - firstHalfKb <= maxGrowthKb ? 0 : 1;
}
