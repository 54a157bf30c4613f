// Google Benchmark suite for the session entry points, plus a per-call
// latency profile.
//
//   bench_taliqor [benchmark flags]        ComputeOutput, Initial, Final
//   bench_taliqor --latency [seconds]      19 channels at 2048/s, per call
//   bench_taliqor --memory                 heap and resident size of one session
//   bench_taliqor --silence [rate [seconds [blocks]]]   zeros after seconds of them against EEG
//   bench_taliqor --stages ISA [seconds [silence]]   the per-sample stages, for a profiler
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "demod/compDemod.h"
#include "eeg_input.h"
#include "measures/measures.h"
#include "scorer_rows.h"
#include "session.h"
#include "session/SessionSlot.h"

namespace {

using tq::bench::EegInput;

// Recordings are resampled once per rate and kept for the whole run.
const EegInput &input(int rate) {
    static std::map<int, std::unique_ptr<EegInput>> cache;
    auto &slot = cache[rate];
    if (!slot) slot = std::make_unique<EegInput>(tq::bench::loadEeg(rate));
    return *slot;
}

struct Feed {
    std::vector<float> samples;
    long long n;
    Feed(int nch, int rate) : samples(tq::bench::selectColumns(input(rate), nch)), n(input(rate).count()) {}
    const float *at(long long t, int nch) const { return samples.data() + (t % n) * nch; }
};

// Opens a session and feeds it `t` samples; the handle, or 0 after marking
// the benchmark skipped.
int32_t openFed(benchmark::State &state, int nch, int rate, const Feed &feed, tq::host::Frame &out,
                long long t) {
    const int32_t h = tq::bench::openSession(nch, rate);
    if (h < 1) {
        state.SkipWithError("Initial failed");
        return 0;
    }
    for (long long i = 0; i < t; ++i) out.compute(tq::host::kLinked, h, feed.at(i, nch));
    return h;
}

void BM_ComputeOutput(benchmark::State &state) {
    const int nch = static_cast<int>(state.range(0)), rate = static_cast<int>(state.range(1));
    const Feed feed(nch, rate);
    tq::host::Frame out(nch);
    // Past the first window, so every call also forms coherence.
    long long t = rate;
    const int32_t h = openFed(state, nch, rate, feed, out, t);
    if (h == 0) return;
    for (auto _ : state) {
        benchmark::DoNotOptimize(out.compute(tq::host::kLinked, h, feed.at(t, nch)));
        benchmark::ClobberMemory();
        ++t;
    }
    tq::host::closeSession(tq::host::kLinked, nch, h);
    state.SetItemsProcessed(state.iterations());
    // Samples per CPU second over samples per second of signal.
    state.counters["xRealTime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / rate, benchmark::Counter::kIsRate);
    state.SetLabel(input(rate).synthetic ? "SYNTHETIC input" : input(rate).source);
}

void BM_Initial(benchmark::State &state) {
    const int nch = static_cast<int>(state.range(0)), rate = static_cast<int>(state.range(1));
    for (auto _ : state) {
        const int32_t h = tq::bench::openSession(nch, rate);
        state.PauseTiming();
        if (h < 1) state.SkipWithError("Initial failed");
        tq::host::closeSession(tq::host::kLinked, nch, h);
        state.ResumeTiming();
    }
}

void BM_Final(benchmark::State &state) {
    const int nch = static_cast<int>(state.range(0)), rate = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        const int32_t h = tq::bench::openSession(nch, rate);
        if (h < 1) state.SkipWithError("Initial failed");
        state.ResumeTiming();
        benchmark::DoNotOptimize(tq::host::closeSession(tq::host::kLinked, nch, h));
    }
}

void configs(benchmark::internal::Benchmark *b) {
    for (int nch : {2, 4, 19})
        for (int rate : {256, 500, 1024, 2048}) b->Args({nch, rate});
    b->ArgNames({"nch", "rate"});
}

// The two vectorised stages of one 2048/s sample through each build this
// processor runs (0 baseline, 1 AVX2, 2 AVX-512), side by side in one run:
// the cascades of all bands (pre-filter excluded) and the scorer.
void BM_Build(benchmark::State &state) {
    const auto isa = static_cast<tq::Isa>(state.range(0));
    const bool demod = state.range(1) == 0;
    if (!tq::isaAvailable(isa)) {
        state.SkipWithError("this processor lacks the instruction set");
        return;
    }
    const int nch = static_cast<int>(state.range(2)), rate = 2048;
    const Feed feed(nch, rate);
    tq::host::Frame out(nch);
    long long t = rate;
    const int32_t h = openFed(state, nch, rate, feed, out, t);
    if (h == 0) return;
    tq::SessionSlot &s = *tq::Taliqor_Slot(h);
    const tq::Outputs o = tq::testing::scorerRows(out);
    for (auto _ : state) {
        if (demod) {
            const float *x = feed.at(t, nch);
            for (int ch = 0; ch < nch; ++ch) s.demod.filteredSample[ch] = x[ch];
            tq::demodulateWith(isa, &s.demod, nch, tq::kBands, s.inPhase, s.quadrature,
                               tq::kBandColumns.lowPassOrder);
        } else {
            tq::scoreSampleWith(isa, s, nch, o);
        }
        benchmark::ClobberMemory();
        ++t;
    }
    tq::host::closeSession(tq::host::kLinked, nch, h);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(demod ? "cascades" : "scorer");
}

// A flat line: `silence` seconds of exact zeros on every channel, then the
// timed calls, which continue the silence (then = 0) or return to EEG
// (then = 1).  150 s takes the band powers down through the subnormals to
// zero; by 600 s the filters' own memories have settled into subnormal
// values that never die out.  silence 0 is plain EEG, the yardstick: compare
// the cases of one run with each other.
void BM_FlatLine(benchmark::State &state) {
    const int nch = static_cast<int>(state.range(0)), rate = static_cast<int>(state.range(1));
    const long long silence = state.range(2);
    const bool eegAfter = state.range(3) == 1;
    const Feed feed(nch, rate);
    const std::vector<float> zeros(static_cast<std::size_t>(nch), 0.0f);
    tq::host::Frame out(nch);
    long long t = rate;
    const int32_t h = openFed(state, nch, rate, feed, out, t);
    if (h == 0) return;
    for (long long i = 0; i < silence * rate; ++i) out.compute(tq::host::kLinked, h, zeros.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(out.compute(tq::host::kLinked, h, eegAfter ? feed.at(t, nch) : zeros.data()));
        benchmark::ClobberMemory();
        ++t;
    }
    tq::host::closeSession(tq::host::kLinked, nch, h);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(silence == 0 ? "EEG" : eegAfter ? "EEG after the zeros" : "zeros");
}

BENCHMARK(BM_ComputeOutput)->Apply(configs);
BENCHMARK(BM_FlatLine)
    ->Args({19, 2048, 0, 1})
    ->Args({19, 2048, 150, 0})
    ->Args({19, 2048, 150, 1})
    ->Args({19, 256, 0, 1})
    ->Args({19, 256, 150, 0})
    ->Args({19, 256, 600, 0})
    ->ArgNames({"nch", "rate", "silence", "then"});
BENCHMARK(BM_Build)->ArgsProduct({{0, 1, 2}, {0, 1}, {2, 4, 19}})->ArgNames({"isa", "stage", "nch"});
BENCHMARK(BM_Initial)->Apply(configs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Final)->Apply(configs)->Unit(benchmark::kMicrosecond);

// Times every call of a 19-channel 2048/s session over `seconds` of signal
// after a ten-second warm-up; also counts heap calls made inside the loop.
int latency(double seconds) {
    const int nch = 19, rate = 2048;
    const Feed feed(nch, rate);
    tq::host::Frame out(nch);
    const int32_t h = tq::bench::openSession(nch, rate);
    if (h < 1) {
        std::fprintf(stderr, "Initial failed: %d\n", h);
        return 1;
    }
    long long t = 0;
    for (; t < 10LL * rate; ++t) out.compute(tq::host::kLinked, h, feed.at(t, nch));
    const long long calls = static_cast<long long>(seconds * rate);
    std::vector<double> ns(static_cast<std::size_t>(calls));
    using Clock = std::chrono::steady_clock;
    tq::bench::marker();  // brackets the loop for an strace check
    const long long heapBefore = tq::bench::heapCalls();
    for (long long c = 0; c < calls; ++c, ++t) {
        const auto a = Clock::now();
        out.compute(tq::host::kLinked, h, feed.at(t, nch));
        const auto b = Clock::now();
        ns[static_cast<std::size_t>(c)] = std::chrono::duration<double, std::nano>(b - a).count();
    }
    const long long heapDuring = tq::bench::heapCalls() - heapBefore;
    tq::bench::marker();
    tq::host::closeSession(tq::host::kLinked, nch, h);
    double mean = 0;
    for (double v : ns) mean += v;
    mean /= static_cast<double>(calls);
    std::sort(ns.begin(), ns.end());
    auto pct = [&](double q) { return ns[static_cast<std::size_t>(q * static_cast<double>(calls - 1))] / 1000.0; };
    std::printf("latency 19 channels, 2048/s, %lld calls (%.0f s of signal) after 10 s warm-up, input %s\n", calls,
                seconds, input(rate).synthetic ? "SYNTHETIC" : input(rate).source.c_str());
    std::printf("  mean %.2f us  median %.2f us  p90 %.2f us  p95 %.2f us  p98 %.2f us  p99 %.2f us  p99.9 %.2f us  "
                "max %.2f us\n",
                mean / 1000.0, pct(0.5), pct(0.9), pct(0.95), pct(0.98), pct(0.99), pct(0.999), ns.back() / 1000.0);
    std::printf("  heap calls (malloc/calloc/realloc/free/new/delete) inside the loop: %lld\n", heapDuring);
    return heapDuring == 0 ? 0 : 1;
}

// The per-sample stages of a 19-channel 2048/s session for a profiler: one
// second of EEG through ComputeOutput (so that every later call forms
// coherence), then `seconds` of it through the pre-filter and demodulator
// (cd_sb) and the scorer build `isa` inside runStages, where callgrind's
// --toggle-collect finds them (bench/tools/stage_costs.py).  With `silence`
// seconds, the session hears ten seconds of EEG, as --silence's does, then
// that many seconds of zeros, and the profiled stages get zeros too (`zeros`,
// else nullptr): the cost of a flat line after signal.
__attribute__((noinline)) void runStages(tq::Isa isa, tq::SessionSlot &s, const Feed &feed, const tq::Outputs &o,
                                         long long from, long long calls, const float *zeros) {
    static constexpr tq::BandColumns kCols = tq::kBandColumns;
    for (long long t = from; t < from + calls; ++t) {
        tq::cd_sb(&s.demod, tq::kModeSample, 19, tq::kBands, zeros != nullptr ? zeros : feed.at(t, 19), s.inPhase,
                  s.quadrature, nullptr, nullptr, 0, kCols.lowPassOrder);
        tq::scoreSampleWith(isa, s, 19, o);
    }
}

// Asks a `perf record --control fifo:CTL,ACK` that started with its events
// off to turn them on or off ("enable" / "disable"), when stage_costs.py
// names its fifos in TALIQOR_PERF_CTL and TALIQOR_PERF_ACK, and waits for the
// answer, so that a profile holds runStages alone.
void perfControl(const char *command) {
    const char *ctl = std::getenv("TALIQOR_PERF_CTL"), *ack = std::getenv("TALIQOR_PERF_ACK");
    if (ctl == nullptr || ack == nullptr) return;
    if (FILE *c = std::fopen(ctl, "w")) {
        std::fprintf(c, "%s\n", command);
        std::fclose(c);
    }
    if (FILE *a = std::fopen(ack, "r")) {
        char reply[16];
        if (std::fgets(reply, sizeof reply, a) == nullptr) std::fprintf(stderr, "perf gave no answer on %s\n", ack);
        std::fclose(a);
    }
}

int stages(int isaCode, double seconds, double silence) {
    const auto isa = static_cast<tq::Isa>(isaCode);
    if (!tq::isaAvailable(isa)) {
        std::fprintf(stderr, "--stages: this processor lacks instruction set %d\n", isaCode);
        return 1;
    }
    const int nch = 19, rate = 2048;
    const Feed feed(nch, rate);
    tq::host::Frame out(nch);
    const int32_t h = tq::bench::openSession(nch, rate);
    if (h < 1) return 1;
    const auto quiet = static_cast<long long>(silence * rate), lead = (quiet > 0 ? 10LL : 1LL) * rate;
    for (long long t = 0; t < lead; ++t) out.compute(tq::host::kLinked, h, feed.at(t, nch));
    const std::vector<float> zeros(static_cast<std::size_t>(nch), 0.0f);
    for (long long t = 0; t < quiet; ++t) out.compute(tq::host::kLinked, h, zeros.data());
    perfControl("enable");
    runStages(isa, *tq::Taliqor_Slot(h), feed, tq::testing::scorerRows(out), lead + quiet,
              static_cast<long long>(seconds * rate), quiet > 0 ? zeros.data() : nullptr);
    perfControl("disable");
    tq::host::closeSession(tq::host::kLinked, nch, h);
    return 0;
}

// Resident memory of the process, in bytes (Linux).
double residentBytes() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// What one session of nch channels at `rate` takes: the heap blocks it holds
// once open (counted by alloc_counter) and what it adds to the resident size
// of the process after four seconds of signal (every ring row written).  The
// resident figure means something for the process's first session only:
// later ones reuse the pages of those closed before.
int memory(int nch, int rate, bool first) {
    const Feed feed(nch, rate);
    tq::host::Frame out(nch);
    const double before = residentBytes();
    const long long heapBefore = tq::bench::heapBytes();
    const int32_t h = tq::bench::openSession(nch, rate);
    if (h < 1) return 1;
    const long long heap = tq::bench::heapBytes() - heapBefore;
    for (long long t = 0; t < 4LL * rate; ++t) out.compute(tq::host::kLinked, h, feed.at(t, nch));
    const double after = residentBytes();
    tq::host::closeSession(tq::host::kLinked, nch, h);
    std::printf("memory of one %d-channel %d/s session: heap %.3f MB", nch, rate, static_cast<double>(heap) / 1e6);
    if (first) std::printf(", %.2f MB resident", (after - before) / 1e6);
    std::printf("\n");
    return 0;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Zeros after `silence` seconds of them against EEG, in one process: two
// 19-channel sessions at `rate`, one fed EEG, the other zeros, called in
// alternating blocks of 1,000 calls, so that a load that comes and goes
// weighs on both alike.  Prints both costs a call and their ratio, over all
// blocks and as the median (and range) of the blocks' ratios.
int silenceRatio(int rate, double silence, int blocks) {
    const int nch = 19, block = 1000;
    const Feed feed(nch, rate);
    const std::vector<float> zeros(static_cast<std::size_t>(nch), 0.0f);
    tq::host::Frame out(nch);
    const int32_t eeg = tq::bench::openSession(nch, rate), quiet = tq::bench::openSession(nch, rate);
    if (eeg < 1 || quiet < 1) return 1;
    // Both hear ten seconds of EEG first: zeros from the start would leave
    // every filter at exact zero, which is not what a silence after signal is.
    long long t = 0;
    for (; t < 10LL * rate; ++t) {
        out.compute(tq::host::kLinked, eeg, feed.at(t, nch));
        out.compute(tq::host::kLinked, quiet, feed.at(t, nch));
    }
    for (long long i = 0; i < static_cast<long long>(silence * rate); ++i)
        out.compute(tq::host::kLinked, quiet, zeros.data());
    double eegTotal = 0, quietTotal = 0;
    std::vector<double> ratios;
    for (int b = 0; b < blocks; ++b) {
        double t0 = threadSeconds();
        for (int i = 0; i < block; ++i, ++t) out.compute(tq::host::kLinked, eeg, feed.at(t, nch));
        const double e = threadSeconds() - t0;
        t0 = threadSeconds();
        for (int i = 0; i < block; ++i) out.compute(tq::host::kLinked, quiet, zeros.data());
        const double q = threadSeconds() - t0;
        eegTotal += e, quietTotal += q;
        ratios.push_back(q / e);
    }
    tq::host::closeSession(tq::host::kLinked, nch, eeg);
    tq::host::closeSession(tq::host::kLinked, nch, quiet);
    std::sort(ratios.begin(), ratios.end());
    const double calls = static_cast<double>(blocks) * block;
    std::printf("19 channels at %d/s: EEG %.2f us a call, zeros after %.0f s of them %.2f us; ratio %.3f "
                "(blocks of %d: median %.3f, %.3f..%.3f)\n",
                rate, 1e6 * eegTotal / calls, silence, 1e6 * quietTotal / calls, quietTotal / eegTotal, block,
                ratios[ratios.size() / 2], ratios.front(), ratios.back());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--memory") == 0) {
        tq::bench::NormDir norms;
        return memory(19, 2048, true) | memory(19, 256, false);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--latency") == 0) {
        tq::bench::NormDir norms;
        return latency(argc >= 3 ? std::atof(argv[2]) : 60.0);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--silence") == 0) {
        tq::bench::NormDir norms;
        return silenceRatio(argc >= 3 ? std::atoi(argv[2]) : 2048, argc >= 4 ? std::atof(argv[3]) : 150.0,
                            argc >= 5 ? std::atoi(argv[4]) : 60);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--stages") == 0) {
        tq::bench::NormDir norms;
        return stages(argc >= 3 ? std::atoi(argv[2]) : 0, argc >= 4 ? std::atof(argv[3]) : 1.0,
                      argc >= 5 ? std::atof(argv[4]) : 0.0);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tq::bench::NormDir norms;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
