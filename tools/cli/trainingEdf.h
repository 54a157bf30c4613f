// The session's raw EEG as EDF+ (EDFlib): the scored channels in microvolts,
// with the plan's blocks and the reward periods as annotations.  Written
// under a temporary name created exclusively and renamed in place at close.
#pragma once
#include <span>
#include <string>
#include <vector>

namespace tq::cli {

class TrainingEdf {
public:
    // labels: one per scored channel; perSecond: room for so many annotations
    // a second (1 to 64).  Error naming the file when it cannot be created.
    TrainingEdf(const std::string &dir, const std::vector<std::string> &labels, int rate, int perSecond);
    ~TrainingEdf();  // removes the temporary unless closed
    TrainingEdf(const TrainingEdf &) = delete;
    TrainingEdf &operator=(const TrainingEdf &) = delete;

    // One sample per channel; written a second (one data record) at a time.
    void sample(std::span<const float> raw);
    // An annotation from sample onset lasting so many samples.
    void annotate(long long onset, long long duration, const std::string &text);
    // Pads the last second with zeros (an annotation marks where the signal
    // ends), writes the annotations and puts the file in place.  Returns how
    // many annotations found no room (EDF+ keeps perSecond per data record).
    long long close();

    // The range written: values beyond it are clipped to it.
    static constexpr double kMaxMicrovolts = 3276.7;

private:
    void writeRecord();
    long long tenthsOfMs(long long samples) const { return (samples * 10000 + rate_ / 2) / rate_; }

    std::string path_, temp_;
    int handle_ = -1, rate_ = 0, perSecond_ = 1;
    long long annotations_ = 0;
    std::size_t nch_ = 0;
    std::vector<double> record_;  // channel after channel, rate_ samples each
    long long filled_ = 0, samples_ = 0;
};

}  // namespace tq::cli
