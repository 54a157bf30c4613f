// A recording read through EDFlib: EDF, EDF+ and BDF, continuous.
#pragma once
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "labels.h"

struct edf_hdr_struct;

namespace tq::cli {

class Recording {
public:
    explicit Recording(const std::string &path);  // Error if it cannot be opened
    ~Recording();
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    const std::vector<std::string> &labels() const { return labels_; }

    // Fixes the channels to read: all must share one whole rate from 100 to
    // 2048 Hz and a voltage unit.  Returns that rate.
    int select(const ChannelPick &pick);

    long long samples() const { return samples_; }  // per selected channel

    // Reads up to frames.size()/nch samples, interleaved, in microvolts.
    // Returns how many; 0 at the end.  Error on a read failure.
    long long read(std::span<float> frames);

private:
    std::unique_ptr<edf_hdr_struct> hdr_;
    int handle_ = -1;
    std::vector<std::string> labels_;
    std::vector<int> signal_;
    std::vector<double> scale_;
    std::vector<double> buffer_;
    long long samples_ = 0, done_ = 0;
};

}  // namespace tq::cli
