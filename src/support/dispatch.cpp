/*
 * Tests the processor once for the widest usable build, then hands a session its demodulator and
 * scorer from constant tables, which may come from different builds.
 */
#include "dispatch.h"

namespace tq {

bool isaAvailable(Isa isa) {
    switch (isa) {
        case Isa::baseline: return true;
#if defined(TALIQOR_DISPATCH)
        case Isa::avx2: return __builtin_cpu_supports("avx2");
        case Isa::avx512:
            // All five features must be present; with any missing, bestIsa falls back to AVX2 or
            // the baseline.
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("fma");
#endif
        default: return false;
    }
}

Isa bestIsa() {
    // Static initialisation runs once even when two threads open sessions together.
    static const Isa best = isaAvailable(Isa::avx512) ? Isa::avx512
                            : isaAvailable(Isa::avx2) ? Isa::avx2
                                                      : Isa::baseline;
    return best;
}

namespace {

constexpr Kernels kBaseline{Isa::baseline, baseline::demodulate, baseline::score};
#if defined(TALIQOR_DISPATCH)
constexpr Kernels kAvx2{Isa::avx2, avx2::demodulate, avx2::score};
constexpr Kernels kAvx512{Isa::avx512, avx512::demodulate, avx512::score};
#endif

}  // namespace

const Kernels &kernelsOf(Isa isa) {
    switch (isa) {
#if defined(TALIQOR_DISPATCH)
        case Isa::avx512: return kAvx512;
        case Isa::avx2: return kAvx2;
#endif
        // A set not compiled in also lands here, so the result's isa can differ from the one asked
        // for.
        default: return kBaseline;
    }
}

SessionKernels chooseKernels(int32_t nch) {
    const Isa scoreIsa = bestIsa();
    // On an AVX-512 processor, 2 channels pair the baseline demodulator with the AVX-512 scorer; 4
    // or 19 use AVX-512 for both.
    const Isa demodulateIsa = nch <= 2 ? Isa::baseline : scoreIsa;
    return {demodulateIsa, scoreIsa, kernelsOf(demodulateIsa).demodulate, kernelsOf(scoreIsa).score};
}

}  // namespace tq
