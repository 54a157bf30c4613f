// What the live view adds to the scoring loop: LiveView::push() per sample,
// beside ComputeOutput per sample, in one run (19 channels).  Run inside a loopback-only namespace, since the view
// listens on 127.0.0.1:
//   unshare -n sh -c 'ip link set lo up; bench_view_push'
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "session.h"
#include "view.h"

namespace {

constexpr int kChannels = 19;

// A second of a noisy 10 Hz rhythm, in microvolts, channel-interleaved.
std::vector<float> signal(int rate) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 5.0f);
    std::vector<float> s(static_cast<std::size_t>(rate) * kChannels);
    for (int t = 0; t < rate; ++t)
        for (int c = 0; c < kChannels; ++c)
            s[t * kChannels + c] = 20.0f * std::sin(6.2831853f * 10.0f * t / rate + c) + noise(rng);
    return s;
}

tq::cli::ViewInfo viewInfo(int rate) {
    tq::cli::ViewInfo info;
    info.streamName = "bench";
    info.rate = rate;
    for (int p = 0; p < kChannels; ++p) info.positions.push_back(static_cast<int8_t>(p));
    info.layout = {kChannels, kChannels * (kChannels - 1) / 2};
    info.rowHasNorms.assign(info.layout.rows(), 1);
    return info;
}

void BM_ComputeOutput(benchmark::State &state) {
    const int rate = static_cast<int>(state.range(0));
    const tq::bench::NormDir norms;
    const auto s = signal(rate);
    tq::host::Frame out(kChannels);
    const int32_t h = tq::bench::openSession(kChannels, rate);
    if (h < 1) return state.SkipWithError("Initial failed");
    long long t = 0;
    for (; t < rate; ++t) out.compute(tq::host::kLinked, h, s.data() + (t % rate) * kChannels);
    for (auto _ : state) {
        benchmark::DoNotOptimize(out.compute(tq::host::kLinked, h, s.data() + (t % rate) * kChannels));
        ++t;
    }
    tq::host::closeSession(tq::host::kLinked, kChannels, h);
    state.SetItemsProcessed(state.iterations());
}

void BM_Push(benchmark::State &state) {
    const int rate = static_cast<int>(state.range(0));
    const tq::bench::NormDir norms;
    const auto s = signal(rate);
    tq::host::Frame out(kChannels);
    const int32_t h = tq::bench::openSession(kChannels, rate);
    if (h < 1) return state.SkipWithError("Initial failed");
    // A few real frames, pushed round and round: the loop's frame is fresh
    // in the cache, as the command's is right after ComputeOutput.
    std::vector<std::vector<float>> frames;
    for (int t = 0; t < rate + 8; ++t) {
        out.compute(tq::host::kLinked, h, s.data() + (t % rate) * kChannels);
        if (t >= rate) frames.push_back(out.values());
    }
    tq::host::closeSession(tq::host::kLinked, kChannels, h);
    tq::cli::LiveView view("127.0.0.1:18099", viewInfo(rate));
    std::size_t t = 0;
    for (auto _ : state) {
        view.push(frames[t % frames.size()], double(t) / rate, 0.001);
        ++t;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ComputeOutput)->Arg(256)->Arg(2048)->ArgName("rate");
BENCHMARK(BM_Push)->Arg(256)->Arg(2048)->ArgName("rate");

}  // namespace

BENCHMARK_MAIN();
