// A progress bar on standard error, shown only on a terminal and only once a
// run has taken more than a second.
#pragma once
#include <chrono>

namespace tq::cli {

class Progress {
public:
    explicit Progress(long long total);
    ~Progress() { finish(); }
    void update(long long done);
    void finish();  // clears the bar, before anything else is printed

private:
    using Clock = std::chrono::steady_clock;
    long long total_;
    bool terminal_, shown_ = false;
    Clock::time_point start_, last_;
};

}  // namespace tq::cli
