// End-to-end lag of `taliqor live`: from the push of an EEG sample into a
// Lab Streaming Layer outlet to the arrival of its Z sample on the ZScore
// stream that live publishes.  This program is both ends: it publishes 19
// channels of synthetic EEG, one sample per push at the nominal rate,
// stamped with the push time, runs live on them, and reads the ZScore
// stream, whose samples carry their EEG sample's stamp.
//   lsl_lag TALIQOR RATE SECONDS
// Prints one line: rate, Z samples measured, median, 99th percentile and
// largest lag in milliseconds.  Run it through scripts/lsl-lag.sh, which
// keeps the traffic on the loopback device.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <lsl_cpp.h>

namespace {

constexpr int kChannels = 19;
const char *const kLabels[kChannels] = {"Fp1", "Fp2", "F7", "F3", "Fz", "F4", "F8", "T7", "C3", "Cz",
                                        "C4",  "T8",  "P7", "P3", "Pz", "P4", "P8", "O1", "O2"};

pid_t startLive(const char *taliqor, const std::string &source, const std::string &zscores) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string query = "name='" + source + "'";
        execl(taliqor, taliqor, "live", "--from-lsl", query.c_str(), "--to-lsl", zscores.c_str(), "--age", "18",
              "--eyes", "closed", "--resolve-timeout", "20", "--source-wait", "0", static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

double percentile(std::vector<double> v, double p) {
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(p * v.size())) - 1);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: lsl_lag TALIQOR RATE SECONDS\n");
        return 2;
    }
    const int rate = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    const std::string source = "lag-eeg-" + std::to_string(getpid()), zname = "lag-z-" + std::to_string(getpid());

    lsl::stream_info info(source, "EEG", kChannels, rate, lsl::cf_float32, source);
    lsl::xml_element chans = info.desc().append_child("channels");
    for (const char *l : kLabels) {
        lsl::xml_element c = chans.append_child("channel");
        c.append_child_value("label", l);
        c.append_child_value("unit", "microvolts");
    }
    lsl::stream_outlet eeg(info);
    const pid_t live = startLive(argv[1], source, zname);

    const auto found = lsl::resolve_stream("name='" + zname + "'", 1, 30.0);
    if (found.empty() || !eeg.wait_for_consumers(30.0)) {
        std::fprintf(stderr, "lsl_lag: taliqor live did not start\n");
        kill(live, SIGKILL);
        return 1;
    }
    lsl::stream_inlet zin(found[0], 360, 0, false);
    zin.open_stream(10.0);

    // The first second warms the session and the connections up.
    const long total = std::lround(seconds * rate), warm = rate;
    std::vector<double> lags;
    lags.reserve(static_cast<std::size_t>(total));
    std::atomic<bool> pushing = true;
    std::thread reader([&] {
        std::vector<float> z(static_cast<std::size_t>(zin.get_channel_count()));
        long got = 0;
        while (got < total) {
            const double ts = zin.pull_sample(z, pushing ? 5.0 : 2.0);
            if (ts == 0.0) break;
            const double now = lsl::local_clock();
            if (got++ >= warm) lags.push_back(now - ts);
        }
    });

    std::vector<float> sample(kChannels);
    const double start = lsl::local_clock() + 0.1;
    for (long i = 0; i < total; ++i) {
        const double due = start + double(i) / rate;
        const double wait = due - lsl::local_clock();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        const double t = double(i) / rate;
        for (int c = 0; c < kChannels; ++c)
            sample[c] = float(25 * std::sin(2 * std::numbers::pi * (9 + 0.3 * c) * t) +
                              8 * std::sin(2 * std::numbers::pi * 6 * t + c));
        eeg.push_sample(sample.data(), lsl::local_clock());
    }
    pushing = false;
    reader.join();
    kill(live, SIGINT);
    waitpid(live, nullptr, 0);

    if (lags.empty()) {
        std::fprintf(stderr, "lsl_lag: no Z samples arrived\n");
        return 1;
    }
    std::printf("%d/s  %zu Z samples  median %.2f ms  p99 %.2f ms  max %.2f ms\n", rate, lags.size(),
                1e3 * percentile(lags, 0.5), 1e3 * percentile(lags, 0.99),
                1e3 * *std::max_element(lags.begin(), lags.end()));
    return lags.size() + warm == static_cast<std::size_t>(total) ? 0 : 1;
}
