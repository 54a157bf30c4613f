// Channel labels as recordings spell them, mapped to the 19 montage positions
// of the normative database (0 Fp1 .. 18 O2).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tq::cli {

constexpr int kSites = 19;

// The bare electrode name: "EEG T7-REF" -> "t7", "Fp1." -> "fp1".
std::string bareLabel(std::string_view label);

// Montage position 0..18 of a label, or -1 when it names no 10-20 site.
int montagePosition(std::string_view label);

// Position name as the database spells it (old temporal names).
std::string_view positionName(int position);

// The recording channels to score: their indices in the recording and their
// montage positions, in the order they will be fed to the library.  A site
// the recording lacks (allowed with missingSites) has signal -1.
struct ChannelPick {
    std::vector<int> signal;
    std::vector<int8_t> position;
};

// With wanted empty: all 19 sites, in position order, or an Error naming the
// sites the recording lacks (unless missingSites: those get signal -1, to be
// fed to the library with position -1).  Otherwise the wanted labels, in
// their order.
// Errors: a wanted label naming no site, a site named twice in wanted, a site
// missing from the recording, a site that two recording channels claim.
ChannelPick pickChannels(std::span<const std::string> recordingLabels, std::span<const std::string> wanted,
                         bool missingSites = false);

// Requires a scorable channel count: Error "name 2, 4 or 19 channels with
// --channels, not N" otherwise.  The one check of the commands that take --channels.
void requireVariantCount(std::size_t nch);

// "O1,O2" -> {"O1", "O2"}; empty items are an Error.
std::vector<std::string> splitList(std::string_view list);

}  // namespace tq::cli
