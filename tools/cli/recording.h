// A recording read through EDFlib: EDF, EDF+ and BDF, continuous.
#pragma once
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "labels.h"
#include "pipeline.h"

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

// A recording as the run's source: the channels named (all 19 sites when
// none are), read a second at a time.  Sites the recording lacks are scored
// (when allowed) as channels without a montage position, fed 0 uV: the
// library gives them and their pairs no norms.
class RecordingSource : public Source {
public:
    // Error when the recording cannot be read or its channels cannot be scored.
    RecordingSource(const std::string &path, const std::vector<std::string> &channels, bool allowMissingSites);
    const SourceInfo &info() const override { return info_; }
    // An interrupt ends the run, failed, between two seconds of the recording.
    Event next() override;

private:
    Recording rec_;
    SourceInfo info_;
    std::vector<int> slot_;  // where each read channel goes in the fed sample
    std::vector<float> chunk_, sample_;
    long long got_ = 0, next_ = 0;
    bool started_ = false;
};

}  // namespace tq::cli
