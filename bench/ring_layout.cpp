// What the ring layout costs on its own: per sample, read and overwrite slot
// r of each row of one 19-channel 2048/s window (W = 1024), as the window
// update does.  The library's rings, I and Q (2 x 190 rows), slot-major; and
// for comparison rings of the 3,420 cross-spectra, stored as rows exactly W
// long, rows with spare values after W, and slot-major.  Prints microseconds a
// sample (CPU time).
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

constexpr int kW = 1024, kSamples = 16384;
constexpr int kSpectra = 2 * 171 * 10, kDemod = 2 * 19 * 10;  // rows of each kind

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Row e of `rows`, slot r lives at e * rowStep + r * slotStep.
double run(int rows, std::size_t rowStep, std::size_t slotStep) {
    const std::size_t bytes = (static_cast<std::size_t>(rows) * rowStep + kW * slotStep) * sizeof(double);
    const std::size_t huge = 2u << 20;
    auto *a = static_cast<double *>(std::aligned_alloc(huge, (bytes + huge - 1) / huge * huge));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(a, bytes, MADV_HUGEPAGE);  // 2 MB pages where Linux gives them: page walks weigh on no layout
#endif
    std::memset(a, 0, bytes);
    std::vector<double> old(static_cast<std::size_t>(rows));
    double keep = 0;
    const double t0 = cpuSeconds();
    for (int s = 0; s < kSamples; ++s) {
        double *p = a + static_cast<std::size_t>(s % kW) * slotStep;
        for (int e = 0; e < rows; ++e, p += rowStep) {
            old[static_cast<std::size_t>(e)] = *p;
            *p = s;
        }
        keep += old[static_cast<std::size_t>(s % rows)];
    }
    const double us = (cpuSeconds() - t0) / kSamples * 1e6;
    std::free(a);
    return keep >= 0 ? us : -us;
}

}  // namespace

int main() {
    std::printf("one 19-channel 2048/s window, read and overwrite one slot of every row per sample\n");
    std::printf("  I and Q, slot-major [W][380] (the library's):      %6.2f us/sample\n", run(kDemod, 1, kDemod));
    std::printf("  cross-spectra, rows exactly W long [3,420][W]:     %6.2f us/sample\n", run(kSpectra, kW, 1));
    std::printf("  cross-spectra, rows W + 16 long:                   %6.2f us/sample\n", run(kSpectra, kW + 16, 1));
    std::printf("  cross-spectra, slot-major [W][3,420]:              %6.2f us/sample\n",
                run(kSpectra, 1, kSpectra));
    return 0;
}
