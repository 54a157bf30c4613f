// Runs one session over a whole recording the way a host does, one
// multichannel sample per ComputeOutput call, and reports the CPU time of the
// loop.  The side-by-side script (peer_compare.py) drives it.
//
//   bench_run INPUT.f32 NCH RATE [OUTPUT.f32 EVERY]
//
// INPUT.f32: float32 samples, sample-major (NCH values per sample).
// OUTPUT.f32: the six output arrays (zap zrp zpr zaa zco zpha) of every
// EVERY-th call, counted from 1, float32.  Prints "cpu_seconds <s> samples <n>".
// --hash: a 64-bit FNV-1a hash of the bytes of every call's six arrays
// instead, to compare two builds of the library over long inputs bit for bit
// ("outputs_fnv1a <hex>"); --isa runs the session on that scorer build
// (0 baseline, 1 AVX2, 2 AVX-512) instead of the one it chose.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "session.h"
#include "session/SessionSlot.h"

namespace {

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// 64-bit FNV-1a over raw bytes, continuing from h.
uint64_t fnv1a(uint64_t h, const void *data, std::size_t bytes) {
    const auto *p = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

}  // namespace

int main(int argc, char **argv) {
    const bool hash = (argc == 5 || argc == 7) && std::strcmp(argv[4], "--hash") == 0;
    const bool isaGiven = hash && argc == 7 && std::strcmp(argv[5], "--isa") == 0;
    if ((argc != 4 && argc != 6 && !hash) || (hash && argc == 7 && !isaGiven)) {
        std::fprintf(stderr, "usage: bench_run INPUT.f32 NCH RATE [OUTPUT.f32 EVERY | --hash [--isa 0|1|2]]\n");
        return 2;
    }
    const auto isa = static_cast<tq::Isa>(isaGiven ? std::atoi(argv[6]) : 0);
    if (isaGiven && (std::atoi(argv[6]) < 0 || std::atoi(argv[6]) > 2 || !tq::isaAvailable(isa))) {
        std::fprintf(stderr, "--isa %s: not a scorer build this processor runs (0 baseline, 1 AVX2, 2 AVX-512)\n",
                     argv[6]);
        return 2;
    }
    const int nch = std::atoi(argv[2]), rate = std::atoi(argv[3]);
    const long long every = argc == 6 ? std::atoll(argv[5]) : 0;
    uint64_t digest = 0xcbf29ce484222325ULL;
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    if (!in || (nch != 2 && nch != 4 && nch != 19)) {
        std::fprintf(stderr, "cannot read %s or bad channel count\n", argv[1]);
        return 2;
    }
    std::vector<float> samples(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    const long long n = static_cast<long long>(samples.size()) / nch;

    tq::bench::NormDir norms;
    tq::host::Frame out(nch);
    std::vector<float> kept;
    if (every > 0) kept.reserve(static_cast<std::size_t>(n / every + 1) * out.values().size());
    const int32_t h = tq::bench::openSession(nch, rate);
    if (h < 1) {
        std::fprintf(stderr, "Initial failed: %d\n", h);
        return 1;
    }
    if (isaGiven) tq::Taliqor_Slot(h)->score = tq::kernelsOf(isa).score;
    const double t0 = cpuSeconds();
    for (long long t = 0; t < n; ++t) {
        out.compute(tq::host::kLinked, h, samples.data() + t * nch);
        if (every > 0 && (t + 1) % every == 0) kept.insert(kept.end(), out.values().begin(), out.values().end());
        if (hash) digest = fnv1a(digest, out.values().data(), out.values().size() * sizeof(float));
    }
    const double t1 = cpuSeconds();
    tq::host::closeSession(tq::host::kLinked, nch, h);
    if (every > 0) {
        std::ofstream o(argv[4], std::ios::binary);
        o.write(reinterpret_cast<const char *>(kept.data()), static_cast<std::streamsize>(kept.size() * sizeof(float)));
    }
    std::printf("cpu_seconds %.6f samples %lld\n", t1 - t0, n);
    if (hash) std::printf("outputs_fnv1a %016llx\n", static_cast<unsigned long long>(digest));
    return 0;
}
