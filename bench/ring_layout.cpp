// What the ring layout costs on its own: per sample, read and overwrite slot
// r of each of the 3,420 cross-spectrum rows of one 19-channel 2048/s ring
// (W = 1024), as the window update does, for rows exactly W long, rows with
// spare values after W, and slot-major storage (the library's layout).
// Prints microseconds a sample (CPU time).
//
//   ring_layout
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

constexpr int kW = 1024, kRows = 171 * 10, kSamples = 16384;

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Row e, slot r lives at e * rowStep + r * slotStep.
double run(std::size_t rowStep, std::size_t slotStep) {
    const std::size_t bytes = (static_cast<std::size_t>(kRows) * 2 * rowStep + kW * slotStep) * sizeof(double);
    const std::size_t huge = 2u << 20;
    auto *a = static_cast<double *>(std::aligned_alloc(huge, (bytes + huge - 1) / huge * huge));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(a, bytes, MADV_HUGEPAGE);  // as the library asks for its rings
#endif
    std::memset(a, 0, bytes);
    std::vector<double> old(2 * kRows);
    double keep = 0;
    const double t0 = cpuSeconds();
    for (int s = 0; s < kSamples; ++s) {
        double *p = a + static_cast<std::size_t>(s % kW) * slotStep;
        for (int e = 0; e < 2 * kRows; ++e, p += rowStep) {
            old[static_cast<std::size_t>(e)] = *p;
            *p = s;
        }
        keep += old[static_cast<std::size_t>(s % kRows)];
    }
    const double us = (cpuSeconds() - t0) / kSamples * 1e6;
    std::free(a);
    return keep >= 0 ? us : -us;
}

}  // namespace

int main() {
    std::printf("co- and quad-spectrum rows of 19 channels at 2048/s, read and overwrite one slot each per sample\n");
    std::printf("  rows exactly W long [rows][W]:      %6.2f us/sample\n", run(kW, 1));
    std::printf("  rows W + 16 long (the library's):   %6.2f us/sample\n", run(kW + 16, 1));
    std::printf("  slot-major [W][rows]:               %6.2f us/sample\n", run(1, 2 * kRows));
    return 0;
}
