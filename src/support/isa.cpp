/*
 * Finds the widest instruction set the running processor supports. bestIsa tries AVX-512, then
 * AVX2, then baseline through isaAvailable, and keeps the answer in a function-local static, so
 * the processor is queried at the first call only.
 */
#include "isa.h"

namespace tq {

bool isaAvailable(Isa isa) {
    switch (isa) {
        case Isa::baseline: return true;
#if defined(TALIQOR_DISPATCH)
        case Isa::avx2: return __builtin_cpu_supports("avx2");
        case Isa::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
#endif
        default: return false;
    }
}

Isa bestIsa() {
    static const Isa best = isaAvailable(Isa::avx512) ? Isa::avx512
                            : isaAvailable(Isa::avx2) ? Isa::avx2
                                                      : Isa::baseline;
    return best;
}

}  // namespace tq
