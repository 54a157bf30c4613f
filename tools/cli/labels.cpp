/*
 * Maps the many spellings of electrode labels to montage positions and picks the recording
 * channels to score. A label is first reduced to a bare lower-case name, then compared with the
 * database's names and four newer aliases. pickChannels uses that mapping for both the recording's
 * labels and the requested ones, so the two may be spelled differently and still meet.
 */
#include "labels.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "error.h"
#include "norms/normFormat.h"

namespace tq::cli {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char for
    // bytes above 127.
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
    // The size test comes first because the unsigned subtraction would wrap for a short string.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) || s.front() == '.')) s.remove_prefix(1);
    while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == '.')) s.remove_suffix(1);
    return s;
}

// New names of the four temporal sites that the 10-10 system renamed.
struct Alias {
    const char *name;
    int position;
};
constexpr Alias kNewNames[] = {{"t7", 7}, {"t8", 11}, {"p7", 12}, {"p8", 16}};

// Reference suffixes that say nothing about the site itself.
constexpr std::string_view kReferences[] = {"-ref", "-a1", "-a2", "-a1a2", "-le", "-re", "-m1", "-m2",
                                            "-avg", "-av",  "-ar",  "-cav"};

}  // namespace

// Removes at most one prefix and one reference suffix: "EEG Fp1-A1A2" becomes "fp1-a1a2", then
// "fp1". The view v points into the local s, so the result is copied out on return.
std::string bareLabel(std::string_view label) {
    std::string s = lower(trim(label));
    std::string_view v = s;
    for (std::string_view p : {"eeg ", "eeg-", "eeg_", "eeg:"})
        if (startsWith(v, p)) {
            v.remove_prefix(p.size());
            break;
        }
    v = trim(v);
    // A label that consists only of a suffix is kept, since removing it would leave nothing.
    for (std::string_view r : kReferences)
        if (v.size() > r.size() && endsWith(v, r)) {
            v.remove_suffix(r.size());
            break;
        }
    return std::string(trim(v));
}

// The whole bare name has to match, so a bipolar label such as "Fp1-F3" gives -1 rather than the
// position of its first electrode.
int montagePosition(std::string_view label) {
    const std::string bare = bareLabel(label);
    for (int p = 0; p < kSites; ++p)
        if (bare == lower(tq::norms::kPositionLabels[p])) return p;
    for (const Alias &a : kNewNames)
        if (bare == a.name) return a.position;
    return -1;
}

std::string_view positionName(int position) {
    return position >= 0 && position < kSites ? tq::norms::kPositionLabels[position] : "?";
}

ChannelPick pickChannels(std::span<const std::string> recordingLabels, std::span<const std::string> wanted,
                         bool missingSites) {
    // Which recording channel holds each site; two claimants is an error only
    // if that site is scored.
    std::array<int, kSites> holder;
    // Keeps the second claimant of a site for the error text; a third or later one is ignored, as
    // two are enough to refuse.
    std::array<int, kSites> rival;
    holder.fill(-1);
    rival.fill(-1);
    for (int i = 0; i < static_cast<int>(recordingLabels.size()); ++i) {
        const int p = montagePosition(recordingLabels[i]);
        if (p < 0) continue;
        if (holder[p] < 0)
            holder[p] = i;
        else if (rival[p] < 0)
            rival[p] = i;
    }

    std::vector<int> positions;
    // Tested before the list of missing sites, and even when missingSites is set, because a
    // recording without a single known site leaves nothing to score.
    if (wanted.empty() && std::all_of(holder.begin(), holder.end(), [](int h) { return h < 0; })) {
        std::string names;
        for (const std::string &label : recordingLabels) names += (names.empty() ? "" : ", ") + label;
        throw Error("no channel of the recording names one of the 19 sites of the 10-20 system (its channels: " +
                    names + ")");
    }
    if (wanted.empty()) {
        std::string missing;
        for (int p = 0; p < kSites; ++p) {
            // Missing sites are added too, so the pick has all 19 entries and index equals
            // position.
            positions.push_back(p);
            if (holder[p] < 0) missing += (missing.empty() ? "" : ", ") + std::string(positionName(p));
        }
        if (!missing.empty() && !missingSites)
            throw Error("the recording lacks " + missing +
                        " of the 19 sites; score the others with --allow-missing-norms (the missing sites' rows "
                        "are then marked \"no norms\"), or name 2 or 4 channels with --channels to score those alone");
    } else {
        for (const std::string &w : wanted) {
            const int p = montagePosition(w);
            if (p < 0) throw Error("unknown channel '" + w + "': not one of the 19 sites of the 10-20 system");
            // Compares positions, not spellings, so T3 and T7 in one list count as the same site
            // named twice.
            if (std::find(positions.begin(), positions.end(), p) != positions.end())
                throw Error("channel '" + w + "' is named twice in --channels");
            // missingSites has no effect here: a channel asked for by name has to exist.
            if (holder[p] < 0) throw Error("missing channel: the recording has no channel for " + w);
            positions.push_back(p);
        }
    }

    ChannelPick pick;
    for (int p : positions) {
        // A rival is recorded only once a holder exists, so neither index is -1 here. Checking
        // only the chosen positions lets a recording with a duplicate elsewhere still be scored.
        if (rival[p] >= 0)
            throw Error("duplicate channel: '" + recordingLabels[holder[p]] + "' and '" + recordingLabels[rival[p]] +
                        "' both name " + std::string(positionName(p)));
        pick.signal.push_back(holder[p]);  // -1 for a missing site
        pick.position.push_back(static_cast<int8_t>(p));
    }
    return pick;
}

// pickChannels does not check the count itself, so three wanted channels pass through it and are
// stopped only here.
void requireVariantCount(std::size_t nch) {
    if (nch != 2 && nch != 4 && nch != 19)  // the library's three variants
        throw Error("name 2, 4 or 19 channels with --channels, not " + std::to_string(nch));
}

std::vector<std::string> splitList(std::string_view list) {
    // The view shrinks as items are taken, so the full text is copied for the error message.
    const std::string whole(list);
    std::vector<std::string> out;
    while (true) {
        const auto comma = list.find(',');
        // Without a comma the position is npos and substr takes the rest. An empty list or a
        // trailing comma, as in "O1,", yields an empty item and so an Error.
        const std::string_view item = trim(list.substr(0, comma));
        if (item.empty()) throw Error("empty channel name in '" + whole + "'");
        out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace tq::cli
