// The instruction sets the per-sample code is built for, and the run-time
// choice among them.  On x86-64 Linux, and on 64-bit Windows with a GCC whose
// assembler can turn aligned vector moves into unaligned ones, each
// vectorised unit is compiled once more for AVX2 and for AVX-512
// (TALIQOR_DISPATCH); elsewhere only the baseline build exists.
#pragma once

namespace tq {

// 8 doubles a vector (AVX-512 F, DQ, VL, BW), 4 (AVX2), or the baseline
// instructions any processor of the architecture runs.
enum class Isa { baseline, avx2, avx512 };

bool isaAvailable(Isa isa);

// The widest available, chosen at the first call.
Isa bestIsa();

}  // namespace tq
