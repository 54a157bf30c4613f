// Lab Streaming Layer on the command's side: finding one stream, reading its
// channel labels and units, and describing the Z-score stream the command
// publishes.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <lsl_cpp.h>

#include "commands.h"
#include "session.h"
#include "zscoreLabels.h"  // the Z-score stream's channel labels

namespace tq::cli {

// The one stream that matches an LSL predicate (`type='EEG'`); its
// description comes with an inlet's info().  Error when none answers within
// timeout seconds, or when more than one does (the message lists them all).
// An interrupt (SIGINT, SIGTERM) ends the wait within half a second.
lsl::stream_info resolveOne(const std::string &query, double timeout);

// "name 'Cap 1' (type EEG, 19 channels at 500/s, source_id 'x', host h)".
std::string describeStream(const lsl::stream_info &info);

// Channel labels and units from desc/channels/channel; an empty entry where
// the description gives none.
struct ChannelDescription {
    std::vector<std::string> labels, units;
};
ChannelDescription channelDescription(const lsl::stream_info &info);

// Factor from a unit to microvolts ("V" 1e6, "millivolts" 1e3, "uV" 1), or
// nothing for a unit that names no voltage: the table of units.h, which the
// EDF reader and --unit use too.
std::optional<double> microvoltsPer(const std::string &unit);

// What the ZScore stream says about itself besides its labels.
struct ZScoreSource {
    std::string name;  // of the ZScore stream
    double rate = 0;   // of the ZScore stream
    SubjectOptions subject;
    std::string normsProvenance;
    std::string inputName, inputSourceId;
};
// rowHasNorms: per frame row, whether the database has norms for it; each
// channel's description says so (norms 1 or 0: a 0 channel reads 0.0, which
// is not a Z-score).  After the frame's values, one more channel: the
// artifact kinds flagged at the sample (zscoreArtifactValue).
// The ZScore stream's last channel, "artifact": the bits of the kinds any
// scored channel holds at the sample (artifacts.h: amplitude 1, flat 2, step
// 4, muscle 8, eye 16, hum 32), 0 for a clean sample.
constexpr const char *kArtifactChannel = "artifact";
float zscoreArtifactValue(std::span<const uint8_t> flags);

lsl::stream_info zscoreInfo(const ZScoreSource &source, const FrameLayout &layout,
                            const std::vector<int8_t> &positions, const std::vector<bool> &rowHasNorms);

}  // namespace tq::cli
