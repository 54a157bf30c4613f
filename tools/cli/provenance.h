// How many recordings the norms of one age group and eyes state were built
// from, as the norm builder recorded it in the database folder's
// provenance.json: its list "recordings" holds one object per recording
// pooled, with the whole numbers "group" (the age group) and "eyes" (0
// closed, 1 open).  Norms of a handful of people say little about a
// population, so every output that names the database says this count, and
// warns below kFewRecordings.  Python's taliqor.provenance reads the file
// the same way and words it the same.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tq::cli {

// A builder's provenance.json is a few kilobytes per age group.
inline constexpr std::uintmax_t kMaxProvenanceBytes = std::uintmax_t(16) << 20;

struct GroupRecordings {
    std::optional<int> count;  // empty: not known, and whyUnknown says why
    std::string whyUnknown;
    bool fault = false;  // provenance.json is there but cannot be used (whyUnknown names it and the fix)

    bool few() const;
    // One sentence for the summary, the sidecar and the live page.
    std::string text() const;
};

// The count for group (0..21) and eyesOpen in the database in folder.  A
// synthetic database, or a folder without provenance.json, gives an unknown
// count; so does a provenance.json that is no regular file (a FIFO, a
// device), is larger than kMaxProvenanceBytes or is malformed, which is then
// named with the fix.  Never throws for what the file holds.
GroupRecordings groupRecordings(const std::filesystem::path &folder, int group, int eyesOpen, bool synthetic);

// As the sidecar and the live page's /info give it: count (null when not
// known), few_below, few, fault and text.
nlohmann::ordered_json groupRecordingsJson(const GroupRecordings &g);

// The count from the text of a provenance.json (file: its name, for messages).
GroupRecordings groupRecordingsIn(std::string_view json, const std::filesystem::path &file, int group, int eyesOpen);

}  // namespace tq::cli
