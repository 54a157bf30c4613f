// What this machine can do at best, for the cost model's floors: the latency
// (one dependent chain) and the reciprocal throughput (many independent
// chains) of the vector operations the per-sample path is made of, in
// registers, and the bandwidth of reading and overwriting one row of a ring
// as large as a 19-channel 2048/s session's, a new row each sample, with and
// without fetching the next rows ahead.
// Prints nanoseconds (CPU time); compile-time width: the file is built once
// per instruction set (machine_limits with the baseline, machine_limits_avx2,
// machine_limits_avx512), like the library without fused multiply-add.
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

#if defined(__AVX512F__)
constexpr int kLanes = 8;
const char *const kWidth = "AVX-512, 8 doubles";
#elif defined(__AVX2__)
constexpr int kLanes = 4;
const char *const kWidth = "AVX2, 4 doubles";
#else
constexpr int kLanes = 2;
const char *const kWidth = "baseline, 2 doubles";
#endif
typedef double D __attribute__((vector_size(8 * kLanes)));
typedef float F __attribute__((vector_size(4 * kLanes)));

// Keeps v in a vector register and makes the compiler treat it as changed, so
// that no operation is folded, hoisted or merged across it; emits nothing.
// ("v" reaches every vector register AVX-512 has, "x" the 16 of SSE/AVX.)
#if defined(__AVX512F__)
#define KEEP_CONSTRAINT "+v"
#else
#define KEEP_CONSTRAINT "+x"
#endif
__attribute__((always_inline)) inline void keepInRegister(D &v) { asm volatile("" : KEEP_CONSTRAINT(v)); }

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Enough independent chains to fill the units (divide latency over its
// reciprocal throughput is below 12 on current x86), few enough that they and
// the operand fit the 16 registers of AVX2.  Operand 1 - 1e-6: over kRounds
// rounds every chain stays a normal number (x grows or shrinks by at most
// e^2), so no denormal slows a step.
constexpr int kChains = 12, kRounds = 2'000'000;

D operand() {
    D k;
    for (int l = 0; l < kLanes; ++l) k[l] = 1.0 - 1e-6;
    keepInRegister(k);
    return k;
}

// ns per operation of one chain where each step waits for the one before:
// the operation's latency.
template <class Op>
double latency(Op op) {
    D x;
    for (int l = 0; l < kLanes; ++l) x[l] = 1.0 + 1e-3 * l;
    const D k = operand();
    const double t0 = cpuSeconds();
    for (int r = 0; r < kRounds; ++r) {
        x = op(x, k);
        keepInRegister(x);
    }
    const double ns = (cpuSeconds() - t0) * 1e9 / kRounds;
    return x[0] == 12345.0 ? -ns : ns;
}

// One round of independent chains: each advances by one step and is kept in
// its own register.
template <class Op, class... V>
void advance(Op op, D k, V &...x) {
    ((x = op(x, k), keepInRegister(x)), ...);
}

// ns per operation with kChains independent chains: the reciprocal
// throughput.  The chains are twelve named values, not an array, so that the
// compiler keeps each in a register instead of storing and reloading it every
// round.
template <class Op>
double throughput(Op op) {
    D lanes;
    for (int l = 0; l < kLanes; ++l) lanes[l] = 1.0 + 1e-3 * l;
    const D s = lanes * 0 + 1e-3;
    D x0 = lanes, x1 = x0 + s, x2 = x1 + s, x3 = x2 + s, x4 = x3 + s, x5 = x4 + s;
    D x6 = x5 + s, x7 = x6 + s, x8 = x7 + s, x9 = x8 + s, x10 = x9 + s, x11 = x10 + s;
    const D k = operand();
    const double t0 = cpuSeconds();
    for (int r = 0; r < kRounds; ++r) advance(op, k, x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11);
    const double ns = (cpuSeconds() - t0) * 1e9 / (static_cast<double>(kRounds) * kChains);
    const D keep = x0 + x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9 + x10 + x11;
    return keep[0] == 12345.0 ? -ns : ns;
}

// One line of the table: the operation's latency and throughput, each divided
// by the operations one step holds.
template <class Op>
void report(const char *name, int opsPerStep, Op op) {
    std::printf("  %-44s %8.3f %12.3f\n", name, latency(op) / opsPerStep, throughput(op) / opsPerStep);
}

// One 19-channel 2048/s window: W = 1024 rows of 380 doubles (I and Q of 19
// channels in 10 bands), each sample reads and overwrites the next row.  ns a
// row.
double ringRow(int ahead) {
    constexpr std::size_t kRow = 380, kW = 1024, kBytes = kRow * kW * sizeof(double);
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
    std::printf("vector operations (%s), ns per operation:\n", kWidth);
    std::printf("  %-44s %8s %12s\n", "", "latency", "throughput");
    report("add", 1, [](D x, D k) { return x + k; });
    report("multiply", 1, [](D x, D k) { return x * k; });
    report("multiply then add (two operations, no FMA)", 2, [](D x, D k) { return x * k + k; });
    report("divide", 1, [](D x, D k) { return x / k; });
    report("float round trip (double -> float -> double)", 1,
           [](D x, D) { return __builtin_convertvector(__builtin_convertvector(x, F), D); });
    std::printf("  (latency: one chain, each step waiting for the last; throughput: %d independent chains)\n",
                kChains);
    std::printf("ring row of 19 channels at 2048/s (I and Q, 380 doubles, 3.0 KB, read and overwritten), ns a row:\n");
    std::printf("  no prefetch              %8.1f\n", ringRow(0));
    std::printf("  next row fetched ahead   %8.1f\n", ringRow(1));
    std::printf("  4 rows ahead             %8.1f\n", ringRow(4));
    return 0;
}
