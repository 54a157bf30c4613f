#include "check.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "csv.h"

namespace tq::normtool {

using namespace norms;
namespace fs = std::filesystem;

namespace {

// A broken file can have thousands of bad values; the first few say enough.
constexpr int kMaxProblemsPerFile = 10;

std::string groupText(int g) {
    return "group " + std::to_string(g) + " (ages " + std::to_string(kAgeGroupBounds[g].lower) + "-" +
           std::to_string(kAgeGroupBounds[g].upper) + ")";
}

std::string describe(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    return text;
}

}  // namespace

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
            bool given = false;
            for (int k = 0; k < 10 && !given; ++k)
                given = db.at(eyes, measure, g, false, r, columnOf(m, k)) != 0.0f ||
                        db.at(eyes, measure, g, true, r, columnOf(m, k)) != 0.0f;
            if (!given) continue;
            for (int k = 0; k < 10; ++k) {
                const float mean = db.at(eyes, measure, g, false, r, columnOf(m, k));
                const float sd = db.at(eyes, measure, g, true, r, columnOf(m, k));
                std::string what;
                if (!std::isfinite(mean)) what = "mean is " + describe(mean);
                else if (!std::isfinite(sd)) what = "SD is " + describe(sd);
                else if (!(sd > 0.0f)) what = "SD is " + describe(sd) + ", not above 0";
                if (what.empty()) continue;
                if (++found <= kMaxProblemsPerFile)
                    report.problems.push_back(name + " " + groupText(g) + " " + rowLabel(r, m.rows == kPositionPairs) +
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
    NormDatabase db;
    for (int f = 0; f < kFiles; ++f) {
        const std::string name = fileNameOf(f);
        const fs::path path = dir / name;
        const long expected = fileBytes(measureOf(f));
        if (!fs::is_regular_file(path, ec)) {
            report.problems.push_back(name + ": missing");
            report.lines.push_back(name + "  missing");
            continue;
        }
        std::string line = name;
        std::ifstream in(path, std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            report.problems.push_back(name + ": cannot be read");
            report.lines.push_back(name + "  unreadable");
            continue;
        }
        line += "  " + std::to_string(bytes.size()) + " bytes";
        const bool sizeOk = static_cast<long>(bytes.size()) == expected;
        if (!sizeOk)
            report.problems.push_back(name + ": " + std::to_string(bytes.size()) + " bytes, expected " +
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

        if (sizeOk) {
            decodeFile(bytes, db, f);
            const std::size_t before = report.problems.size();
            checkValues(db, f, report);
            line += report.problems.size() == before ? "  values ok" : "  bad values";
        }
        report.lines.push_back(line);
    }
    return report;
}

}  // namespace tq::normtool
