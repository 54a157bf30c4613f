// Writes small EDF+ or BDF+ recordings for the command's tests.  Samples are
// whole microvolts and the digital step is exactly 1 uV (or 0.001 mV), so the
// values a reader gets back are known exactly.
#pragma once
#include <string>
#include <vector>

namespace tq::clitest {

struct Channel {
    std::string label;
    std::string unit = "uV";         // "uV" or "mV"
    std::vector<int> microvolts;     // whole uV per sample
};

// samplesPerRecord and recordDuration (in units of 10 us) fix the rate.
void writeEdf(const std::string &path, const std::vector<Channel> &channels, bool bdf = false,
              int samplesPerRecord = 0, int recordDuration = 100000);

}  // namespace tq::clitest
