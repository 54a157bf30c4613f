/*
 * Checks a folder of norm files and gathers the findings in one CheckReport. checkDirectory drives
 * the work: it reads BUILD first, then takes each database file in turn, tests its size, date and
 * hash, and decodes it into a shared NormDatabase, where checkValues looks at the numbers. After
 * that loop it compares the extra files with BUILD, because that result decides whether
 * provenance.json may supply recording counts. checkCoverage comes last and needs every file
 * decoded. The age helpers turn groups and year spans into the words these messages use.
 */
#include "check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <system_error>

#include "csv.h"
#include "support/bands.h"

namespace tq::normtool {

using namespace norms;
namespace fs = std::filesystem;

namespace {

// A broken file can have thousands of bad values; the first few say enough.
constexpr int kMaxProblemsPerFile = 10;

// NaN and infinity are spelled out because printf's wording for them varies between C libraries.
// Nine significant digits tell any two floats apart.
std::string describe(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    return text;
}

std::string eyesText(int eyesOpen) { return eyesOpen ? "eyes open" : "eyes closed"; }

// A builder's provenance.json is a few kilobytes per age group.
constexpr std::uintmax_t kMaxProvenanceBytes = std::uintmax_t(16) << 20;

// Recordings per (eyes, group) from a builder's provenance.json: its "groups"
// object names each group "age group G (ages ...), eyes closed|open" (or, as
// earlier builders did, "group G [lo,hi) eyes closed|open") with a
// "recordings" list first.  Empty when the file is absent; a warning when it
// is there but cannot be read.
std::map<std::pair<int, int>, int> recordingCounts(const fs::path &dir, CheckReport &report) {
    std::map<std::pair<int, int>, int> counts;
    const StoredFile file = readRegularFile(dir / "provenance.json", kMaxProvenanceBytes);
    if (file.status == StoredFile::Status::Missing) return counts;
    // The read stops at the limit while size is the file's full length, so a longer file shows up
    // as fewer bytes than size. Its problem text is then empty, which selects the "larger than 16
    // MB" wording.
    if (file.status != StoredFile::Status::Read || file.bytes.size() != file.size) {
        report.warnings.push_back("provenance.json is " +
                                  (file.problem.empty() ? "larger than " + std::to_string(kMaxProvenanceBytes >> 20) +
                                                              " MB"
                                                        : file.problem) +
                                  ": the recordings per group are not known");
        return counts;
    }
    const std::string text(file.bytes.begin(), file.bytes.end());
    // Static, so the pattern is compiled once, at first use. Capture 1 is the group number, 2 the
    // eyes state and 3 the list up to its first closing bracket. The optional "age " and the free
    // run before "eyes" let both wordings match; a group whose recordings do not come first is
    // passed over.
    static const std::regex group(
        R"re("(?:age )?group (\d+) [^"]*eyes (closed|open)"\s*:\s*\{\s*"recordings"\s*:\s*\[([^\]]*)\])re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), group); it != std::sregex_iterator(); ++it) {
        const std::string items = (*it)[3];
        // Each recording is one quoted string, so two quotes make one recording: "a", "b" holds 4
        // quotes and counts as 2. An empty list counts as 0, which still gets the warning about
        // few recordings.
        const auto quotes = std::count(items.begin(), items.end(), '"');
        counts[{(*it)[2] == "open" ? 1 : 0, std::stoi((*it)[1])}] = static_cast<int>(quotes / 2);
    }
    return counts;
}

// The folder's BUILD record, as far as check needs it.
struct BuildCheck {
    bool stamped = false;
    std::string stamp;
    std::map<std::string, std::string> listed;  // file name, SHA-256
};

// A missing record gives only a line and an unreadable one only a warning. In both cases stamped
// stays false, and checkDirectory then compares no hashes and does not call checkBuildExtras.
BuildCheck readBuild(const fs::path &dir, CheckReport &report) {
    BuildCheck build;
    const StoredBuild stored = readBuildRecord(dir);
    using Status = StoredBuild::Status;
    if (stored.status == Status::Missing) {
        report.lines.push_back("no BUILD record: which build each file comes from is not known (a database written "
                               "before builds were stamped, or copied without its BUILD)");
    } else if (stored.status != Status::Read) {
        report.warnings.push_back("BUILD: " + stored.why +
                                  ": which build each file comes from is not known; write the database again for a "
                                  "new record, or remove BUILD");
    } else {
        build.stamped = true;
        build.stamp = stored.record.stamp;
        for (const auto &[name, hash] : stored.record.files) build.listed[name] = hash;
        report.lines.push_back("build " + build.stamp +
                               (stored.record.by.empty() ? std::string() : ", written by " + stored.record.by));
    }
    return build;
}

// A builder's provenance.json and the other files written with a build: each
// still the one BUILD lists.  False when provenance.json is not the one
// written with the build (it would describe another database).
bool checkBuildExtras(const fs::path &dir, const BuildCheck &build, CheckReport &report) {
    constexpr std::uintmax_t kMaxExtraBytes = std::uintmax_t(16) << 20;
    bool provenanceOk = true;
    for (const auto &[name, hash] : build.listed) {
        if (detail::isDatabaseFileName(name)) continue;
        const StoredFile file = readRegularFile(dir / name, kMaxExtraBytes);
        // The order matters: a file is hashed only once it is known to be read to its full size.
        // One above the limit, or one that cannot be read, counts as different without a hash.
        const bool same = file.status == StoredFile::Status::Read && file.bytes.size() == file.size &&
                          sha256Hex(file.bytes.data(), file.bytes.size()) == hash;
        if (same) continue;
        if (name == "provenance.json") provenanceOk = false;
        report.warnings.push_back(
            name + (file.status == StoredFile::Status::Missing ? " was written with build " + build.stamp +
                                                                     " and is missing"
                                                               : " is not the one written with build " + build.stamp +
                                                                     " (changed or replaced since)") +
            (name == "provenance.json" ? ": the recordings per group are not known" : ""));
    }
    std::error_code ec;
    // The loop visits only names that BUILD lists, so an unlisted provenance.json needs its own
    // test. symlink_status does not follow links, so even a link to nothing counts as present;
    // when the status cannot be read, the file counts as absent.
    if (!build.listed.count("provenance.json") && fs::exists(fs::symlink_status(dir / "provenance.json", ec))) {
        provenanceOk = false;
        report.warnings.push_back("provenance.json was not written with build " + build.stamp +
                                  " (BUILD does not list it), so it describes another database: the recordings per "
                                  "group are not known; remove it, or build the database again");
    }
    return provenanceOk;
}

}  // namespace

std::string agesText(int fromAge, int belowAge) {
    return "ages " + std::to_string(fromAge) +
           (belowAge >= kOldestAge ? " to " + std::to_string(kOldestAge) : " to under " + std::to_string(belowAge));
}

// Tries each whole age from 0 to 199 and keeps the first that chooses the group and one past the
// last. For a group chosen at 17, 18 and 19, from stays 17 while below moves through 18 and 19 to
// 20. A group that no age chooses gives {-1, -1}, which ageGroupText tests for.
std::pair<int, int> agesOfGroup(int group) {
    // Group bounds are whole years, so each year [a, a+1) chooses one group,
    // and the years that choose a group are consecutive.
    int from = -1, below = -1;
    for (int a = 0; a < kOldestAge; ++a)
        if (ageGroup(static_cast<float>(a)) == group) {
            if (from < 0) from = a;
            below = a + 1;
        }
    return {from, below};
}

std::string ageGroupText(int group) {
    const auto [from, below] = agesOfGroup(group);
    return "age group " + std::to_string(group) +
           (from < 0 ? std::string(" (chosen for no age)") : " (" + agesText(from, below) + ")");
}

// Goes year by year, not group by group, so neighbouring years merge even when different groups
// supply them. Measure 0 decides alone: norms in another measure do not make an age covered.
std::vector<CoveredAges> coveredAges(const NormDatabase &db) {
    std::vector<CoveredAges> out;
    for (int eyes = 0; eyes < kEyesStates; ++eyes)
        // Group bounds are whole years, so each year [a, a+1) chooses one group;
        // 200 itself, the oldest age taken, chooses the group of 199.
        for (int a = 0; a < kOldestAge; ++a) {
            const int g = ageGroup(static_cast<float>(a));
            bool has = false;
            for (int r = 0; r < kPositions && !has; ++r) has = rowHasNorms(db, eyes, 0, g, r);
            if (!has) continue;
            // The last span grows only if it ends exactly at this year in the same eyes state. If
            // 15 to 19 have norms, 20 has none and 21 has them, the spans are [15, 20) and [21,
            // 22). Without the eyes test, a closed span ending at 20 would swallow an open one
            // starting there.
            if (!out.empty() && out.back().eyesOpen == eyes && out.back().belowAge == a)
                out.back().belowAge = a + 1;
            else
                out.push_back({eyes, a, a + 1});
        }
    return out;
}

// Relies on the spans of one eyes state standing together, as coveredAges returns them, since the
// state is named only where it changes. Two closed spans and one open span read "eyes closed: A,
// B; eyes open: C".
std::string coveredAgesText(const std::vector<CoveredAges> &covers) {
    if (covers.empty()) return "no age group or eyes state";
    std::string s;
    for (std::size_t i = 0; i < covers.size(); ++i) {
        const CoveredAges &c = covers[i];
        const bool sameEyes = i > 0 && covers[i - 1].eyesOpen == c.eyesOpen;
        s += i == 0 ? "" : sameEyes ? ", " : "; ";
        if (!sameEyes) s += eyesText(c.eyesOpen) + ": ";
        s += agesText(c.fromAge, c.belowAge);
    }
    return s;
}

void checkCoverage(const NormDatabase &db, const fs::path &dir, CheckReport &report, bool useProvenance) {
    const auto counts = useProvenance ? recordingCounts(dir, report) : std::map<std::pair<int, int>, int>{};
    report.lines.push_back("coverage, per age group and eyes state with norms (of " + std::to_string(kPositions) +
                           " channels and " + std::to_string(kPositionPairs) + " pairs):");
    int groups = 0;
    for (int eyes = 0; eyes < kEyesStates; ++eyes)
        for (int g = 0; g < kAgeGroups; ++g) {
            int channels = 0, pairs = 0;
            for (int r = 0; r < kPositions; ++r) channels += rowHasNorms(db, eyes, 0, g, r) ? 1 : 0;
            // A pair counts only when measures 3 and 4 both have norms for it; with just one of
            // them it is counted as lacking. Channels are judged by measure 0 alone.
            for (int r = 0; r < kPositionPairs; ++r)
                pairs += rowHasNorms(db, eyes, 3, g, r) && rowHasNorms(db, eyes, 4, g, r) ? 1 : 0;
            if (channels == 0 && pairs == 0) continue;
            ++groups;
            const std::string name = ageGroupText(g) + ", " + eyesText(eyes);
            const auto n = counts.find({eyes, g});
            report.lines.push_back("  " + name + ": " + std::to_string(channels) + " channels, " +
                                   std::to_string(pairs) + " pairs" +
                                   (n == counts.end() ? "" : ", " + std::to_string(n->second) + " recordings"));
            if (channels < kPositions || pairs < kPositionPairs)
                report.warnings.push_back(name + ": norms for " + std::to_string(channels) + " of " +
                                          std::to_string(kPositions) + " channels and " + std::to_string(pairs) +
                                          " of " + std::to_string(kPositionPairs) +
                                          " pairs; the others are refused (or read 0.0 when allowed)");
            if (n != counts.end() && n->second < kFewRecordings)
                report.warnings.push_back(name + ": built from " + std::to_string(n->second) +
                                          " recordings, fewer than " + std::to_string(kFewRecordings) +
                                          "; its means and SDs are rough");
        }
    report.lines.push_back("  covers " + coveredAgesText(coveredAges(db)));
    // The closing note about provenance.json is for a file that is really absent. One that is
    // there but unreadable already has its warning from recordingCounts, and one ruled out by
    // useProvenance has its warning from checkBuildExtras.
    if (groups == 0)
        report.warnings.push_back("no age group or eyes state has norms: every session would be refused");
    else if (std::error_code ec;
             useProvenance && counts.empty() && !fs::exists(fs::symlink_status(dir / "provenance.json", ec)))
        report.lines.push_back("  (no provenance.json: the recordings per group are not known)");
}

// The file number packs eyes state and measure: with six measures per state, file 8 is eyes 1,
// measure 2. The file must already be decoded into db.
void checkValues(const NormDatabase &db, int file, CheckReport &report) {
    const int eyes = file / kMeasureFiles, measure = file % kMeasureFiles;
    const MeasureFile &m = measureOf(file);
    const std::string name = fileNameOf(file);
    int found = 0, reservedNonZero = 0;
    for (int g = 0; g < kAgeGroups; ++g)
        for (int r = 0; r < m.rows; ++r) {
            if (m.columns == 11 && (db.at(eyes, measure, g, false, r, kReservedColumn) != 0.0f ||
                                    db.at(eyes, measure, g, true, r, kReservedColumn) != 0.0f))
                ++reservedNonZero;
            // NaN compares unequal to 0, so a row that holds nothing but NaN still counts as given
            // and is reported below instead of passing as a row without norms.
            bool given = false;
            for (int k = 0; k < kBands && !given; ++k)
                given = db.at(eyes, measure, g, false, r, columnOf(m, k)) != 0.0f ||
                        db.at(eyes, measure, g, true, r, columnOf(m, k)) != 0.0f;
            if (!given) continue;
            for (int k = 0; k < kBands; ++k) {
                const float mean = db.at(eyes, measure, g, false, r, columnOf(m, k));
                const float sd = db.at(eyes, measure, g, true, r, columnOf(m, k));
                std::string what;
                // Each band gives at most one message, with the mean tested first, so a bad mean
                // hides a bad SD beside it. The last test sees only finite SDs and catches 0 and
                // negative ones.
                if (!std::isfinite(mean)) what = "mean is " + describe(mean);
                else if (!std::isfinite(sd)) what = "SD is " + describe(sd);
                else if (!(sd > 0.0f)) what = "SD is " + describe(sd) + ", not above 0";
                if (what.empty()) continue;
                // found rises for every bad value, also past the limit, so that the rest can be
                // summed up after the loops: 13 bad values give 10 messages and then "3 more bad
                // values".
                if (++found <= kMaxProblemsPerFile)
                    report.problems.push_back(name + " " + ageGroupText(g) + " " +
                                              rowLabel(r, m.rows == kPositionPairs) +
                                              " band " + std::to_string(k) + ": " + what);
            }
        }
    if (found > kMaxProblemsPerFile)
        report.problems.push_back(name + ": " + std::to_string(found - kMaxProblemsPerFile) + " more bad values");
    if (reservedNonZero > 0)
        report.warnings.push_back(name + ": column 8 is not 0 in " + std::to_string(reservedNonZero) +
                                  " rows (the library never reads it)");
}

CheckReport checkDirectory(const fs::path &dir) {
    CheckReport report;
    std::error_code ec;
    report.synthetic = fs::exists(dir / kSyntheticMarker, ec);
    if (!fs::is_directory(dir, ec)) {
        report.problems.push_back(dir.string() + " is not a directory");
        return report;
    }
    const BuildCheck build = readBuild(dir, report);
    NormDatabase db;
    int decoded = 0, foreign = 0;
    for (int f = 0; f < kFiles; ++f) {
        const std::string name = fileNameOf(f);
        const fs::path path = dir / name;
        const long expected = fileBytes(measureOf(f));
        // Read no further than the format's size: a longer file is reported by its size.
        const StoredFile file = readRegularFile(path, static_cast<std::uintmax_t>(expected));
        if (file.status != StoredFile::Status::Read) {
            report.problems.push_back(name + ": " + file.problem);
            report.lines.push_back(name + "  " + file.problem);
            continue;
        }
        std::string line = name;
        line += "  " + std::to_string(file.size) + " bytes";
        const bool sizeOk = file.size == static_cast<std::uintmax_t>(expected);
        if (!sizeOk)
            report.problems.push_back(name + ": " + std::to_string(file.size) + " bytes, expected " +
                                      std::to_string(expected));

        const auto date = lastWriteDateUtc(path);
        char dateText[16];
        std::snprintf(dateText, sizeof dateText, "%04d-%02u-%02u", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
        line += std::string("  written ") + dateText + " UTC";
        if (!dateAccepted(date))
            report.problems.push_back(name + ": last-write date " + dateText + " UTC lies outside June and July " +
                                      std::to_string(kAcceptedYear) +
                                      ", so the library refuses it (taliqor-norms stamp sets it)");

        // A file of the wrong size is not hashed: its size is already a problem, and of a longer
        // file only the first expected bytes were read. Without a readable BUILD there is nothing
        // to compare with.
        if (sizeOk && build.stamped) {
            const auto listed = build.listed.find(name);
            if (listed == build.listed.end() || sha256Hex(file.bytes.data(), file.bytes.size()) != listed->second) {
                ++foreign;
                line += "  of another build";
                report.problems.push_back(name + ": not the file build " + build.stamp + " wrote (" +
                                          (listed == build.listed.end() ? "BUILD does not list it"
                                                                        : "its SHA-256 differs from BUILD's") +
                                          ")");
            }
        }
        // Decoding needs the full size. A file with a refused date or from another build is still
        // decoded, so that one run reports its bad values too.
        if (sizeOk) {
            decodeFile(file.bytes, db, f);
            ++decoded;
            // The file may already have problems for its date or build, so only the growth during
            // checkValues tells whether its values are bad. A warning about column 8 leaves the
            // line at "values ok".
            const std::size_t before = report.problems.size();
            checkValues(db, f, report);
            line += report.problems.size() == before ? "  values ok" : "  bad values";
        }
        report.lines.push_back(line);
    }
    if (foreign > 0)
        report.problems.push_back("a mixed database: " + std::to_string(foreign) + " of the " +
                                  std::to_string(kFiles) + " files are not those of build " + build.stamp +
                                  " that BUILD records; write the whole database again (taliqor-norms pack or "
                                  "synth, or python3 -m taliqor build-norms), which replaces the folder as a whole");
    // Without a stamp there is no list to compare with, and provenance.json is taken as it stands.
    // With one, the extra files are checked even when some database files failed.
    const bool useProvenance = !build.stamped || checkBuildExtras(dir, build, report);
    // Rows of a file that was not decoded would look like rows without norms and make the coverage
    // wrong. Bad values do not hold it back.
    if (decoded == kFiles) checkCoverage(db, dir, report, useProvenance);
    return report;
}

}  // namespace tq::normtool
