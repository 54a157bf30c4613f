/*
 * Finds how many recordings the norms of one age group and eyes state were built from, and words
 * the answer as text and JSON. groupRecordings decides whether the folder's provenance.json can be
 * used, checking it against the build record when one was read, and groupRecordingsIn counts the
 * matching entries. When there is no count, the result carries a reason instead, and its fault
 * flag tells a bad or mismatched file from one that is simply absent or a synthetic database.
 */
#include "provenance.h"

#include <algorithm>
#include <cstdint>

#include "database.h"
#include "sha256.h"
#include "zreading.h"

namespace tq::cli {

namespace {

const char *const kFix = "put back the provenance.json the database was built with, or remove it";

GroupRecordings unknown(std::string why, bool fault) { return {std::nullopt, std::move(why), fault}; }

GroupRecordings faulty(const std::filesystem::path &file, const std::string &problem) {
    return unknown(file.string() + " " + problem + "; " + kFix, true);
}

// Whether j[key] is a whole number held as one (not 18.0, not "18", not true),
// and whether it is want.
bool wholeNumber(const nlohmann::json &j, const char *key, int want, bool &equal) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    // The parser holds non-negative integers as unsigned, and each kind is compared in its own
    // type. Read as signed, 18446744073709551615 would wrap to -1 and equal a want of -1. equal is
    // written only when the result is true.
    equal = it->is_number_unsigned() ? want >= 0 && it->get<std::uint64_t>() == static_cast<std::uint64_t>(want)
                                     : it->get<std::int64_t>() == want;
    return true;
}

}  // namespace

// An unknown count is not few; callers tell the two apart by count itself.
bool GroupRecordings::few() const { return count && *count < kFewRecordings; }

std::string GroupRecordings::text() const {
    const std::string norms = "norms of this age group and eyes state";
    if (!count) return "How many recordings the " + norms + " were built from is not known: " + whyUnknown + ".";
    const std::string built = norms + " were built from " + std::to_string(*count) +
                              (*count == 1 ? " recording" : " recordings") + " (provenance.json)";
    if (!few()) return "The " + built + ".";
    return "Warning: the " + built + ", fewer than " + std::to_string(kFewRecordings) +
           ": too few people to tell where this subject's population lies; read these Z-scores with great care.";
}

nlohmann::ordered_json groupRecordingsJson(const GroupRecordings &g) {
    using Json = nlohmann::ordered_json;
    // Unknown is written as null, which keeps 0 for a file that lists no recording of this group
    // and eyes state.
    return {{"count", g.count ? Json(*g.count) : Json(nullptr)},
            {"few_below", kFewRecordings},
            {"few", g.few()},
            {"fault", g.fault},
            {"text", g.text()}};
}

GroupRecordings groupRecordingsIn(std::string_view json, const std::filesystem::path &file, int group, int eyesOpen) {
    // The false turns parse exceptions off; bad input comes back as a discarded value instead.
    const nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded()) return faulty(file, "is not valid JSON");
    const char *shape = "has no list \"recordings\" of objects with the whole numbers \"group\" and \"eyes\"";
    if (!j.is_object() || !j.contains("recordings") || !j["recordings"].is_array()) return faulty(file, shape);
    int count = 0;
    for (const nlohmann::json &r : j["recordings"]) {
        bool inGroup = false, eyes = false;
        // Every entry must have the right shape, even one of another group, so a single malformed
        // entry refuses the file rather than lowering the count. For group 3 and eyes 1, the
        // entries (3,1), (3,0) and (4,1) count 1.
        if (!r.is_object() || !wholeNumber(r, "group", group, inGroup) || !wholeNumber(r, "eyes", eyesOpen, eyes))
            return faulty(file, shape);
        count += inGroup && eyes ? 1 : 0;
    }
    return {count, "", false};
}

GroupRecordings groupRecordings(const std::filesystem::path &folder, int group, int eyesOpen, bool synthetic) {
    if (synthetic) return unknown("the database is synthetic, made from a model rather than from recordings", false);
    const std::filesystem::path file = folder / "provenance.json";
    using normtool::StoredFile;
    const StoredFile stored = normtool::readRegularFile(file, kMaxProvenanceBytes);
    if (stored.status == StoredFile::Status::Missing)
        return unknown("its folder holds no provenance.json (python3 -m taliqor build-norms writes one beside the "
                       "database it builds)",
                       false);
    if (stored.status != StoredFile::Status::Read) return faulty(file, "is " + stored.problem);
    if (stored.size > kMaxProvenanceBytes)
        return faulty(file, "is larger than " + std::to_string(kMaxProvenanceBytes >> 20) + " MB");
    // A database written since provenance.json was (taliqor-norms pack into a
    // built folder carries it over) is not what it describes.
    const normtool::StoredBuild build = normtool::readBuildRecord(folder);
    // Without a readable build record there is nothing to compare with, and the file is taken as
    // it stands.
    if (build.status == normtool::StoredBuild::Status::Read) {
        const auto &files = build.record.files;
        const auto listed =
            std::find_if(files.begin(), files.end(), [](const auto &f) { return f.first == "provenance.json"; });
        // The hash is taken over the same bytes that are parsed below, so the file checked and the
        // file counted cannot differ.
        if (listed == files.end() || listed->second != normtool::sha256Hex(stored.bytes.data(), stored.bytes.size()))
            return unknown(file.string() + " was not written with the database's build " + build.record.stamp +
                               " (" +
                               (listed == files.end() ? "BUILD does not list it" : "its SHA-256 differs from BUILD's") +
                               "), so it describes another database; write the database and its provenance.json "
                               "together (python3 -m taliqor build-norms), or remove provenance.json",
                           true);
    }
    // A view into stored.bytes, not a copy; stored outlives the call that parses it.
    const std::string_view text(reinterpret_cast<const char *>(stored.bytes.data()), stored.bytes.size());
    return groupRecordingsIn(text, file, group, eyesOpen);
}

}  // namespace tq::cli
