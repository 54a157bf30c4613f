// An LSL EEG stream as the source of a run (pipeline.h): every sample the
// inlet delivers is handed on, in order, with its time stamp.
//
// Continuity is judged from the samples' time stamps, never from how long
// the loop waited: samples that arrive late but with time stamps one period
// apart belong to the same session.  A step in the time stamps is a gap: it
// is said, recorded, and a new session starts after it (the filters must not
// join two stretches of signal), as it does when a source that was gone is
// read again through a new connection.
#pragma once
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <lsl_cpp.h>

#include "labels.h"
#include "commands.h"
#include "pipeline.h"

namespace tq::cli {

// "2.5 s": a duration in messages.
std::string seconds(double s);

// What is read from a stream's description: which of its channels are
// scored, in what order, and each one's factor to microvolts.
struct StreamLayout {
    lsl::stream_info info;  // with its description
    std::vector<std::string> labels;  // of every stream channel
    std::vector<std::string> units;   // of every scored channel, as stated (or --unit)
    ChannelPick pick;
    std::vector<double> microvolts;  // per scored channel
    int rate = 0;
};

// A stretch of samples scored by one session, and why it began.
struct Segment {
    long long firstSample = 0, samples = 0;
    double firstTime = std::numeric_limits<double>::quiet_NaN();
    double lastTime = std::numeric_limits<double>::quiet_NaN();
    std::string startedBy;
    std::vector<std::string> labels, units;  // of the scored channels
    int rate = 0;
};

// A step in the time stamps between two scored samples.
struct Gap {
    long long beforeSample = 0;  // the first sample after the gap
    double lastTime = 0, nextTime = 0;
    long long missing = 0;  // samples the step leaves room for (negative: time went back)
};

class LiveSource : public Source {
public:
    // Resolves the stream and reads its description: Error when none or more
    // than one answers, or when it cannot be scored (rate, labels, units).
    explicit LiveSource(const LslSourceOptions &options);
    ~LiveSource() override;
    const SourceInfo &info() const override;
    Event next() override;

    // The stream as read now (a returning source may have a new map or unit).
    const StreamLayout &layout() const;
    const std::vector<Segment> &segments() const;
    const std::vector<Gap> &gaps() const;

private:
    class Reader;
    std::unique_ptr<Reader> reader_;
};

}  // namespace tq::cli
