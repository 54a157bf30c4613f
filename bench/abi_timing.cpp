// Times ComputeOutput through the C ABI alone, the way a host calls it, so
// that the same source measures libtaliqor.so on Linux and taliqor.dll under
// Wine or Windows (scripts/windows-bench.sh builds and runs both).
//
//   abi_timing <channels> <seconds> [rate]
//
// Opens a session of 2, 4 or 19 channels (default rate 2048/s) over the
// TQNORM beside the library, feeds one second of a synthetic signal (10 Hz
// alpha, 5.5 Hz theta and noise, different on every channel) so that
// coherence is computed on every call, then times <seconds> of that signal,
// one call a sample.  Prints one line:
//   channels N rate R calls C cpu_us_per_call X wall_us_per_call Y finite F/T
// CPU time is the process's (user + system); F of the last call's T outputs
// are numbers.  The signal is made by this program's own generator, so both
// builds get the same samples whatever their C runtime.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../tools/host/variants.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <ctime>
#endif

namespace {

double cpuSeconds() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
    const auto ticks = [](const FILETIME &f) {
        return static_cast<double>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    };
    return 1e-7 * (ticks(kernel) + ticks(user));  // 100 ns units
#else
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
#endif
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Noise of standard deviation about 5 uV: the sum of four uniform values from
// a 64-bit xorshift generator, identical on every platform.
class Noise {
public:
    float next() {
        double sum = 0.0;
        for (int k = 0; k < 4; ++k) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            sum += static_cast<double>(state_ >> 11) * 0x1.0p-53 - 0.5;
        }
        return static_cast<float>(5.0 * std::sqrt(3.0) * sum);
    }

private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// Ten seconds of signal, sample-major; the timed calls go round it.
std::vector<float> syntheticSignal(int nch, int rate) {
    constexpr double kTwoPi = 6.283185307179586;
    const std::size_t n = static_cast<std::size_t>(10) * static_cast<std::size_t>(rate);
    std::vector<float> samples(n * static_cast<std::size_t>(nch));
    Noise noise;
    for (std::size_t t = 0; t < n; ++t)
        for (int ch = 0; ch < nch; ++ch) {
            const double s = static_cast<double>(t) / rate;
            samples[t * static_cast<std::size_t>(nch) + static_cast<std::size_t>(ch)] =
                static_cast<float>(20.0 * std::sin(kTwoPi * 10.0 * s + 0.3 * ch) +
                                   8.0 * std::sin(kTwoPi * 5.5 * s + 0.1 * ch)) +
                noise.next();
        }
    return samples;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: abi_timing <channels: 2, 4 or 19> <seconds of signal to time> [rate, default 2048]\n");
        return 2;
    }
    const int nch = std::atoi(argv[1]);
    const double seconds = std::atof(argv[2]);
    const int rate = argc == 4 ? std::atoi(argv[3]) : 2048;
    if (!tq::host::isVariant(nch) || !(seconds > 0.0) || rate < 100 || rate > 2048) {
        std::fprintf(stderr, "abi_timing: give 2, 4 or 19 channels, a positive number of seconds and a rate of 100 to 2048\n");
        return 2;
    }
    const std::vector<float> signal = syntheticSignal(nch, rate);
    const std::size_t loop = signal.size() / static_cast<std::size_t>(nch);
    const long long calls = std::llround(seconds * rate);

    const tq::host::EntryPoints &lib = tq::host::kLinked;
    const std::int32_t h = tq::host::openSession(lib, nch, 1, 0, tq::host::benchMontage(nch), rate, 30.0f, 0);
    if (h < 1) {
        std::fprintf(stderr, "abi_timing: Initial returned %d (-30: put TQNORM beside the library)\n", static_cast<int>(h));
        return 1;
    }
    tq::host::Frame out(nch);
    std::size_t t = 0;
    auto feed = [&](long long n) {
        std::int32_t worst = TALIQOR_OK;
        for (long long k = 0; k < n; ++k) {
            const std::int32_t r = out.compute(lib, h, signal.data() + t * static_cast<std::size_t>(nch));
            if (r != TALIQOR_OK) worst = r;
            if (++t == loop) t = 0;
        }
        return worst;
    };
    std::int32_t result = feed(rate);  // one second: every later call computes coherence
    const double cpu0 = cpuSeconds(), wall0 = wallSeconds();
    if (result == TALIQOR_OK) result = feed(calls);
    const double cpu = cpuSeconds() - cpu0, wall = wallSeconds() - wall0;
    tq::host::closeSession(lib, nch, h);
    if (result != TALIQOR_OK) {
        std::fprintf(stderr, "abi_timing: ComputeOutput returned %d\n", static_cast<int>(result));
        return 1;
    }
    std::size_t finite = 0;
    for (float v : out.values()) finite += std::isfinite(v) ? 1 : 0;
    std::printf("channels %d rate %d calls %lld cpu_us_per_call %.3f wall_us_per_call %.3f finite %zu/%zu\n", nch, rate,
                calls, 1e6 * cpu / static_cast<double>(calls), 1e6 * wall / static_cast<double>(calls), finite,
                out.values().size());
    return 0;
}
