#include "coverage.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "error.h"
#include "labels.h"

namespace tq::cli {

namespace fs = std::filesystem;
using namespace tq::norms;
using tq::normtool::NormDatabase;

namespace {

// Measure files of the norms-present tests: absolute power governs a
// channel's three measures, asymmetry a pair's asymmetry and phase,
// coherence a pair's coherence.
constexpr int kAbsolutePower = 0, kAsymmetry = 3, kCoherence = 4;

std::string eyesText(int eyesOpen) { return eyesOpen ? "eyes open" : "eyes closed"; }

std::string dateText(const std::chrono::year_month_day &d) {
    char s[16];
    std::snprintf(s, sizeof s, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return s;
}

[[noreturn]] void refuse(const fs::path &dir, const std::string &why, const std::string &fix) {
    throw Error("the normative database in " + dir.string() + " cannot be used: " + why + "; " + fix);
}

}  // namespace

int Coverage::channelsWithout() const {
    int n = 0;
    for (bool c : channel) n += c ? 0 : 1;
    return n;
}

int Coverage::pairsWithout() const {
    int n = 0;
    for (int p = 0; p < pairs(); ++p) n += asymmetry[p] && coherence[p] ? 0 : 1;
    return n;
}

std::vector<bool> Coverage::rows() const {
    std::vector<bool> r;
    for (int m = 0; m < 3; ++m) r.insert(r.end(), channel.begin(), channel.end());
    r.insert(r.end(), asymmetry.begin(), asymmetry.end());
    r.insert(r.end(), coherence.begin(), coherence.end());
    r.insert(r.end(), asymmetry.begin(), asymmetry.end());
    return r;
}

std::string Coverage::coversText() const { return normtool::coveredAgesText(covers); }

std::string Coverage::subjectText(float age) const {
    char a[32];
    std::snprintf(a, sizeof a, "%g", static_cast<double>(age));
    return "age " + std::string(a) + " (age group " + std::to_string(kAgeGroupBounds[group].lower) + " to under " +
           std::to_string(kAgeGroupBounds[group].upper) + "), " + eyesText(eyesOpen);
}

std::string Coverage::missingText() const {
    std::vector<std::string> parts;
    const int nch = static_cast<int>(channel.size());
    if (channelsWithout() == nch && nch > 0)
        parts.push_back(nch == 1 ? "the channel" : "all " + std::to_string(nch) + " channels");
    else
        for (int c = 0; c < nch; ++c)
            if (!channel[c]) parts.push_back(positions[c] < 0 ? "channel " + std::to_string(c + 1) + " (no site)"
                                                              : std::string(positionName(positions[c])));
    if (const int p = pairsWithout(); p > 0)
        parts.push_back(p == pairs() ? (p == 1 ? "the pair" : "all " + std::to_string(p) + " pairs")
                                     : std::to_string(p) + " of " + std::to_string(pairs()) + " pairs");
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i)
        s += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return s;
}

std::string Coverage::refusal(float age) const {
    return "no norms for " + missingText() + " at " + subjectText(age) + " in the normative database " +
           database.string() + ", so their Z-scores would read 0.0 (\"exactly average\"). The database covers " +
           coversText() +
           ". Give an age and eyes state it covers, score against another database with --norms DIR, or score "
           "anyway with --allow-missing-norms (those rows are then marked \"no norms\")";
}

NormDatabase loadDatabase(const fs::path &dir, bool checkDates) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) refuse(dir, "no such folder", "name a folder holding the twelve database files");
    const std::string check = "taliqor-norms check " + dir.string() + " lists what is wrong";
    NormDatabase db;
    for (int f = 0; f < normtool::kFiles; ++f) {
        const std::string name = normtool::fileNameOf(f);
        const fs::path path = dir / name;
        const auto status = fs::status(path, ec);
        if (!fs::exists(status)) refuse(dir, name + " is missing", "a database holds twelve files; " + check);
        if (!fs::is_regular_file(status)) refuse(dir, name + " is not a regular file", check);
        const long expected = fileBytes(normtool::measureOf(f));
        const auto size = fs::file_size(path, ec);
        if (ec || static_cast<long>(size) != expected)
            refuse(dir, name + " has " + std::to_string(ec ? 0 : size) + " bytes, not " + std::to_string(expected) +
                            " (short or damaged)",
                   check);
        if (checkDates) {
            const auto date = normtool::lastWriteDateUtc(path);
            if (!normtool::dateAccepted(date))
                refuse(dir,
                       name + " is dated " + dateText(date) + " UTC, outside June and July " +
                           std::to_string(kAcceptedYear) + ", which the library refuses",
                       "date the files with: taliqor-norms stamp " + dir.string());
        }
        std::ifstream in(path, std::ios::binary);
        const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad() || !normtool::decodeFile(bytes, db, f)) refuse(dir, name + " cannot be read", check);
    }
    return db;
}

Coverage coverageOf(const NormDatabase &db, const fs::path &dir, float age, int eyesOpen,
                    std::span<const int8_t> positions) {
    Coverage c;
    c.database = dir;
    c.group = ageGroup(age);
    c.eyesOpen = eyesOpen;
    c.positions.assign(positions.begin(), positions.end());
    c.covers = normtool::coveredAges(db);
    std::error_code ec;
    c.synthetic = fs::exists(dir / normtool::kSyntheticMarker, ec);
    const auto has = [&](int measure, int row) { return normtool::rowHasNorms(db, eyesOpen, measure, c.group, row); };
    const int nch = static_cast<int>(positions.size());
    for (int i = 0; i < nch; ++i) c.channel.push_back(positions[i] >= 0 && has(kAbsolutePower, positions[i]));
    for (int i = 0; i < nch; ++i)
        for (int j = i + 1; j < nch; ++j) {
            const int a = positions[i], b = positions[j];
            const bool valid = a >= 0 && b >= 0 && a != b;
            const int row = valid ? pairRow(std::min(a, b), std::max(a, b)) : 0;
            c.asymmetry.push_back(valid && has(kAsymmetry, row));
            c.coherence.push_back(valid && has(kCoherence, row));
        }
    return c;
}

Coverage checkCoverage(const fs::path &dir, bool checkDates, float age, int eyesOpen,
                       std::span<const int8_t> positions) {
    return coverageOf(loadDatabase(dir, checkDates), dir, age, eyesOpen, positions);
}

}  // namespace tq::cli
