// What this machine can do at best, for the cost model's floors: the
// reciprocal throughput of the vector operations the per-sample path is made
// of (many independent chains, in cache), and the bandwidth of reading and
// overwriting one row of a ring as large as a 19-channel 2048/s session's,
// a new row each sample, with and without fetching the next rows ahead.
// Prints nanoseconds (CPU time); compile-time width: the file is built once
// per instruction set (machine_limits with the baseline, machine_limits_avx2).
//
//   machine_limits
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

#if defined(__AVX2__)
constexpr int kLanes = 4;
const char *const kWidth = "AVX2, 4 doubles";
#else
constexpr int kLanes = 2;
const char *const kWidth = "baseline, 2 doubles";
#endif
typedef double D __attribute__((vector_size(8 * kLanes)));
typedef float F __attribute__((vector_size(4 * kLanes)));

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

constexpr int kChains = 12, kRounds = 2'000'000;

// ns per vector operation, kChains independent chains.
template <class Op>
double throughput(Op op) {
    D x[kChains];
    for (int c = 0; c < kChains; ++c)
        for (int l = 0; l < kLanes; ++l) x[c][l] = 1.0 + 1e-3 * (c + l);
    const D k = x[3] * 0.999;
    const double t0 = cpuSeconds();
    for (int r = 0; r < kRounds; ++r) {
#pragma GCC unroll 12
        for (int c = 0; c < kChains; ++c) x[c] = op(x[c], k);
        asm volatile("" : : "r"(x) : "memory");
    }
    const double ns = (cpuSeconds() - t0) * 1e9 / (static_cast<double>(kRounds) * kChains);
    double keep = 0;
    for (int c = 0; c < kChains; ++c) keep += x[c][0];
    return keep == 12345.0 ? -ns : ns;
}

// One 19-channel 2048/s ring: W = 1024 rows of 3,610 doubles (cross-spectra
// and power), each sample reads and overwrites the next row.  ns a row.
double ringRow(int ahead) {
    constexpr std::size_t kRow = 3610, kW = 1024, kBytes = kRow * kW * sizeof(double);
    constexpr std::size_t kHuge = 2u << 20;
    auto *a = static_cast<double *>(std::aligned_alloc(kHuge, (kBytes + kHuge - 1) / kHuge * kHuge));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(a, kBytes, MADV_HUGEPAGE);
#endif
    std::memset(a, 0, kBytes);
    constexpr int kSamples = 8192;
    double sum = 0;
    const double t0 = cpuSeconds();
    for (int s = 0; s < kSamples; ++s) {
        double *row = a + (s % kW) * kRow;
        const double *next = a + ((s + ahead) % kW) * kRow;
        D acc = {};
        for (std::size_t e = 0; e + kLanes <= kRow; e += kLanes) {
            if (ahead > 0 && e % 8 == 0) __builtin_prefetch(next + e, 1, 0);
            D v;
            std::memcpy(&v, row + e, sizeof v);
            acc += v;
            v += 1.0;
            std::memcpy(row + e, &v, sizeof v);
        }
        sum += acc[0];
    }
    const double ns = (cpuSeconds() - t0) * 1e9 / kSamples;
    std::free(a);
    return sum < 0 ? -ns : ns;
}

}  // namespace

int main() {
    std::printf("vector operations (%s), ns per operation, reciprocal throughput:\n", kWidth);
    std::printf("  add       %6.3f\n", throughput([](D x, D k) { return x + k; }));
    std::printf("  multiply  %6.3f\n", throughput([](D x, D k) { return x * k; }));
    std::printf("  multiply and add, per operation %6.3f\n", throughput([](D x, D k) { return x * k + k; }) / 2);
    std::printf("  divide    %6.3f\n", throughput([](D x, D k) { return x / k; }));
    std::printf("  float round trip (double -> float -> double) %6.3f\n", throughput([](D x, D) {
                    return __builtin_convertvector(__builtin_convertvector(x, F), D);
                }));
    std::printf("ring row of 19 channels at 2048/s (3,610 doubles, 28.9 KB, read and overwritten), ns a row:\n");
    std::printf("  no prefetch              %8.1f\n", ringRow(0));
    std::printf("  next row fetched ahead   %8.1f\n", ringRow(1));
    std::printf("  4 rows ahead             %8.1f\n", ringRow(4));
    return 0;
}
