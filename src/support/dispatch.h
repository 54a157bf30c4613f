// The instruction sets the per-sample code is built for, the functions each
// build provides, and the one choice among them, made when a session opens.
//
// On x86-64 Linux, and on 64-bit Windows with a GCC whose assembler can turn
// aligned vector moves into unaligned ones, the per-sample code is compiled
// once more for AVX2 and for AVX-512 (TALIQOR_DISPATCH), each build in a
// file of its own with that set enabled; elsewhere only the baseline exists.
// Everything a build compiles lives in its namespace (tq::baseline,
// tq::avx2, tq::avx512), so that no function compiled with wide
// instructions can stand in, at link time, for one that baseline code calls;
// the test target_symbols checks the wide builds' object files for that.
#pragma once
#include <cstdint>

namespace tq {

struct DemodulatorState;
struct ScoreSources;
struct WindowRings;
struct Outputs;

// 8 doubles a vector (AVX-512 F, DQ, VL, BW, with FMA), 4 (AVX2), or the baseline
// instructions any processor of the architecture runs.
enum class Isa { baseline, avx2, avx512 };

bool isaAvailable(Isa isa);

// The widest available, found at the first call.
Isa bestIsa();

// The oscillators and cascades of one sample, after the pre-filter has set
// the state's filteredSample: inPhase and quadrature [nb][nch] receive the
// band values.
using DemodulateFn = void (*)(DemodulatorState &st, int32_t nch, int32_t nb, double **inPhase, double **quadrature,
                              const int32_t *orders);

// Everything after demodulation for one sample: rings, measures, Z-scores
// into the caller's arrays, ring advance.
using ScoreFn = void (*)(const ScoreSources &in, WindowRings &window, const Outputs &out);

// The entries each build defines, of the types above.
namespace baseline {
void demodulate(DemodulatorState &st, int32_t nch, int32_t nb, double **inPhase, double **quadrature,
                const int32_t *orders);                                   // two channels a vector (compDemod.cpp)
void score(const ScoreSources &in, WindowRings &window, const Outputs &out);  // two values a vector (measures.cpp)
}  // namespace baseline

#if defined(TALIQOR_DISPATCH)
namespace avx2 {
void demodulate(DemodulatorState &st, int32_t nch, int32_t nb, double **inPhase, double **quadrature,
                const int32_t *orders);                                   // four channels a vector (demodAvx2.cpp)
void score(const ScoreSources &in, WindowRings &window, const Outputs &out);  // scoreAvx2.cpp
}  // namespace avx2
namespace avx512 {
void demodulate(DemodulatorState &st, int32_t nch, int32_t nb, double **inPhase, double **quadrature,
                const int32_t *orders);                                   // eight channels a vector (demodAvx512.cpp)
void score(const ScoreSources &in, WindowRings &window, const Outputs &out);  // scoreAvx512.cpp
// q = n / d, eight lanes, as the scorer divides near silence; for its checks.
void divideNearSilence(const double *n, const double *d, double *q);         // scoreAvx512.cpp
}  // namespace avx512
#endif

// One build's per-sample functions.
struct Kernels {
    Isa isa;
    DemodulateFn demodulate;
    ScoreFn score;
};

// The functions of one build, for tests and benchmarks; isa must be available.
const Kernels &kernelsOf(Isa isa);

// What a session of nch channels runs, chosen once as it opens.  Measured:
// the widest scorer is the fastest everywhere; the demodulator's two lanes
// suit two channels best, and the widest build anything wider (AVX-512: four
// lanes for four channels, eight for 19).
struct SessionKernels {
    Isa demodulateIsa, scoreIsa;
    DemodulateFn demodulate;
    ScoreFn score;
};
SessionKernels chooseKernels(int32_t nch);

}  // namespace tq
