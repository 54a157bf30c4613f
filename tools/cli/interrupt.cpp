#include "interrupt.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <signal.h>

namespace tq::cli {

namespace {
volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) { interrupted = 1; }
}  // namespace

void installInterruptHandler() {
    // No SA_RESTART: a blocking read or write of the stream returns EINTR.
    // Every signal whose default would end the run without cleaning up ends
    // it the same way as Ctrl-C (SIGPIPE: a closed reader of standard output).
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ})
        sigaction(sig, &sa, nullptr);
}

bool wasInterrupted() { return interrupted != 0; }

void sleepUnlessInterrupted(double seconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(std::max(0.0, seconds)));
    for (Clock::time_point now = Clock::now(); !wasInterrupted() && now < until; now = Clock::now())
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
}

}  // namespace tq::cli
