/*
 * Finds one LSL stream for reading and describes another for sending Z-scores. On the reading
 * side, a query is narrowed to a single stream or ends in an Error, and a stream's description is
 * turned into label and unit lists indexed by channel. On the sending side, the description of the
 * Z-score stream is built with its labels, norms and subject, and the flags of a sample are folded
 * into the value for its artifact channel. The functions share no state; only the search blocks,
 * and it watches for an interrupt.
 */
#include "lslio.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "error.h"
#include "interrupt.h"
#include "labels.h"
#include "units.h"

namespace tq::cli {
namespace {

// LSL's irregular rate is the number 0, so without the test it would read as "0/s".
std::string rateText(double rate) {
    if (rate == lsl::IRREGULAR_RATE) return "an irregular rate";
    char s[32];
    std::snprintf(s, sizeof s, "%g/s", rate);
    return s;
}

}  // namespace

std::string describeStream(const lsl::stream_info &info) {
    return "name '" + info.name() + "' (type " + info.type() + ", " + std::to_string(info.channel_count()) +
           " channels at " + rateText(info.nominal_srate()) + ", source_id '" + info.source_id() + "', host " +
           info.hostname() + ")";
}

// Returns exactly one match or throws. With a single match the second look runs its full 1.5 s,
// because it waits for two, so a call can outlast the timeout by about that much.
lsl::stream_info resolveOne(const std::string &query, double timeout) {
    std::vector<lsl::stream_info> found;
    const double start = lsl::local_clock();
    try {
        // In short looks, so that an interrupt is honoured at once.
        while (found.empty() && !wasInterrupted()) {
            // A timeout of 1.2 s gives looks of about 0.5, 0.5 and 0.2 s.
            const double left = timeout - (lsl::local_clock() - start);
            if (left <= 0) break;
            found = lsl::resolve_stream(query, 1, std::min(left, 0.5));
        }
        // A second look: another stream answering a moment later still counts.
        if (!found.empty() && !wasInterrupted()) found = lsl::resolve_stream(query, 2, 1.5);
    } catch (const std::exception &e) {
        throw Error("cannot look for LSL streams matching " + query + ": " + e.what() +
                    " (write the query as an LSL predicate, e.g. type='EEG' or name='Cap 1')");
    }
    // Tested before the empty result, since an interrupt also leaves the loop with nothing found.
    if (wasInterrupted()) throw Error("interrupted while looking for an LSL stream matching " + query);
    // The second look replaces the first result, so a stream that vanished in between ends here
    // too.
    if (found.empty()) {
        char wait[32];
        std::snprintf(wait, sizeof wait, "%.3g", lsl::local_clock() - start);
        throw Error("no LSL stream matches " + query + " (waited " + wait +
                    " s); check that the source is streaming on this network, or wait longer with --resolve-timeout");
    }
    if (found.size() > 1) {
        std::string list;
        for (const auto &f : found) list += "\n  " + describeStream(f);
        throw Error("more than one LSL stream matches " + query + ":" + list +
                    "\nname one with a narrower query, e.g. source_id='" + found[0].source_id() + "'");
    }
    return found[0];
}

// Both lists get one entry per stream channel, so a channel number indexes them directly. The info
// must carry its full description, which a merely resolved one lacks.
ChannelDescription channelDescription(const lsl::stream_info &info) {
    ChannelDescription d;
    // desc() is not const, hence the copy.
    lsl::stream_info copy = info;
    lsl::xml_element ch = copy.desc().child("channels").child("channel");
    for (int c = 0; c < info.channel_count(); ++c) {
        d.labels.push_back(ch.empty() ? "" : ch.child_value("label"));
        d.units.push_back(ch.empty() ? "" : ch.child_value("unit"));
        // With 4 channels but 3 described, the last label and unit stay empty; surplus
        // descriptions are ignored.
        if (!ch.empty()) ch = ch.next_sibling("channel");
    }
    return d;
}

// Flags 1, 4 and 4 give 5; no flags give 0. A float holds every 8-bit mask exactly.
float zscoreArtifactValue(std::span<const uint8_t> flags) {
    unsigned kinds = 0;
    for (uint8_t f : flags) kinds |= f;
    return static_cast<float>(kinds);
}

std::optional<double> microvoltsPer(const std::string &unit) { return microvoltsPerUnit(unit); }

lsl::stream_info zscoreInfo(const ZScoreSource &s, const FrameLayout &layout, const std::vector<int8_t> &positions,
                            const std::vector<bool> &rowHasNorms) {
    // Never type EEG: recorders and viewers that expect microvolts must not take it.
    lsl::stream_info info(s.name, "ZScore", static_cast<int32_t>(layout.floats() + 1), s.rate, lsl::cf_float32,
                          "taliqor-zscore:" + s.inputSourceId + ":" + s.name);
    lsl::xml_element desc = info.desc();
    lsl::xml_element channels = desc.append_child("channels");
    std::size_t index = 0;
    for (const std::string &label : zscoreLabels(layout, positions)) {
        // Labels must come row by row, kColumns to a row, for this division to find the right
        // norms entry.
        const std::size_t row = index++ / kColumns;
        lsl::xml_element ch = channels.append_child("channel");
        ch.append_child_value("label", label);
        ch.append_child_value("unit", "z");
        ch.append_child_value("type", "ZScore");
        // A row beyond the end of rowHasNorms counts as having norms.
        ch.append_child_value("norms", row < rowHasNorms.size() && !rowHasNorms[row] ? "0" : "1");
    }
    // Appended after the Z-scores, so it describes the last channel, the extra one in the channel
    // count.
    lsl::xml_element artifact = channels.append_child("channel");
    artifact.append_child_value("label", kArtifactChannel);
    artifact.append_child_value("unit", "bitmask");
    artifact.append_child_value("type", "Artifact");
    lsl::xml_element subject = desc.append_child("subject");
    char age[32];
    std::snprintf(age, sizeof age, "%g", double(s.subject.age));
    subject.append_child_value("age", age);
    subject.append_child_value("eyes", s.subject.eyesOpen ? "open" : "closed");
    desc.append_child_value("hardware", std::to_string(s.subject.hardware));
    desc.append_child_value("norms", s.normsProvenance);
    lsl::xml_element input = desc.append_child("input");
    input.append_child_value("name", s.inputName);
    input.append_child_value("source_id", s.inputSourceId);
    desc.append_child_value("layout",
                            "one channel per Z-score: measure/site-or-pair/band; then 'artifact': the bits of the "
                            "artifact kinds flagged at the sample (amplitude 1, flat 2, step 4, muscle 8, eye 16, "
                            "hum 32), 0 when clean");
    return info;
}

}  // namespace tq::cli
