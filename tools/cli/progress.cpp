/*
 * Redraws one status line on standard error from the caller's running count, spacing the redraws
 * out in time, and blanks it at the end.
 */
#include "progress.h"

#include <cstdio>

#include <unistd.h>

namespace tq::cli {

Progress::Progress(long long total)
    : total_(total), terminal_(isatty(STDERR_FILENO) == 1), start_(Clock::now()), last_(start_) {}

void Progress::finish() {
    if (shown_) std::fprintf(stderr, "\r%70s\r", "");
    shown_ = false;
    // Updates after this return at once, so the bar cannot reappear.
    terminal_ = false;
}

void Progress::update(long long done) {
    if (!terminal_ || total_ <= 0) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    const int width = 40, filled = static_cast<int>(width * done / total_);
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Average pace so far: 30 of 120 done in 10 s leaves 10 * 90 / 30 = 30 s.
    const double left = done > 0 ? elapsed * double(total_ - done) / double(done) : 0.0;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%% %4.0fs left", filled, "########################################",
                 width - filled, "", static_cast<int>(100 * done / total_), left);
    std::fflush(stderr);
}

}  // namespace tq::cli
