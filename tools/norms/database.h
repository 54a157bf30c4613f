// A whole normative database in memory (both eyes states, six measure files
// each) and its reading, writing and dating on disk.  The in-memory form, its
// encoding and the writer are inline here, so that every program that writes
// a database (the tools, every test, the fuzz seeds, the Windows checks) uses
// this one writer without linking the tool's code.
#pragma once
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "norms/normFormat.h"

namespace tq::normtool {

constexpr int kEyesStates = 2;
constexpr int kFiles = kEyesStates * norms::kMeasureFiles;

inline const norms::MeasureFile &measureOf(int file) { return norms::kMeasureFileTable[file % norms::kMeasureFiles]; }

// File name of database file i (0..11: eyes state major, measure minor).
inline std::string fileNameOf(int file) {
    char name[7];
    norms::fileName(measureOf(file), file / norms::kMeasureFiles, name);
    return name;
}

namespace detail {
inline std::size_t valueCount(const norms::MeasureFile &m) { return static_cast<std::size_t>(norms::fileBytes(m) / 4); }
inline std::size_t valueIndex(const norms::MeasureFile &m, int group, bool sd, int row, int column) {
    return ((static_cast<std::size_t>(group) * 2 + (sd ? 1 : 0)) * m.rows + row) * m.columns + column;
}
}  // namespace detail

struct NormDatabase {
    // Per file: 22 groups of (mean block, SD block), rows x columns floats,
    // in file order and unscrambled.  Starts all zero (no norms anywhere).
    std::array<std::vector<float>, kFiles> values;

    NormDatabase() {
        for (int f = 0; f < kFiles; ++f) values[f].assign(detail::valueCount(measureOf(f)), 0.0f);
    }
    float &at(int eyes, int measure, int group, bool sd, int row, int column) {
        const int f = eyes * norms::kMeasureFiles + measure;
        return values[f][detail::valueIndex(measureOf(f), group, sd, row, column)];
    }
    float at(int eyes, int measure, int group, bool sd, int row, int column) const {
        const int f = eyes * norms::kMeasureFiles + measure;
        return values[f][detail::valueIndex(measureOf(f), group, sd, row, column)];
    }
    bool operator==(const NormDatabase &) const;
};

// A database of value(eyes, measure, group, row, column, sd) at every place.
template <class Value>
NormDatabase databaseFrom(const Value &value) {
    NormDatabase db;
    for (int eyes = 0; eyes < kEyesStates; ++eyes)
        for (int m = 0; m < norms::kMeasureFiles; ++m)
            for (int g = 0; g < norms::kAgeGroups; ++g)
                for (int sd = 0; sd < 2; ++sd)
                    for (int r = 0; r < norms::kMeasureFileTable[m].rows; ++r)
                        for (int c = 0; c < norms::kMeasureFileTable[m].columns; ++c)
                            db.at(eyes, m, g, sd == 1, r, c) = value(eyes, m, g, r, c, sd == 1);
    return db;
}

// Whether a row of a measure file (0..5) has norms in one age group and eyes
// state, by the library's own test: the SD of band 0 is not at or below 0 (a
// row left all zero has none; a NaN counts as present, as the library takes it).
bool rowHasNorms(const NormDatabase &db, int eyes, int measure, int group, int row);

// A file's bytes as stored (blocks scrambled) and back: little-endian
// whatever the host, so every writer gives the same bytes everywhere.
// decodeFile returns false when the byte count is not the file's full size.
inline std::vector<unsigned char> encodeFile(const NormDatabase &db, int file) {
    const norms::MeasureFile &m = measureOf(file);
    const std::vector<float> &v = db.values[file];
    std::vector<unsigned char> bytes(v.size() * 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto u = std::bit_cast<std::uint32_t>(v[i]);
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(u >> (8 * b));
    }
    const long block = norms::blockBytes(m);
    for (long start = 0; start < static_cast<long>(bytes.size()); start += block)
        norms::scrambleBytes(bytes.data() + start, block, false);
    return bytes;
}
bool decodeFile(const std::vector<unsigned char> &bytes, NormDatabase &db, int file);

// Reads all twelve files; throws std::runtime_error naming the first file
// that is missing, unreadable or of the wrong size.
NormDatabase readDatabase(const std::filesystem::path &dir);

// The accepted last-write time: 15 June 2002, 12:00 UTC.
inline std::chrono::sys_seconds acceptedTime() {
    using namespace std::chrono;
    const year_month_day day{year{norms::kAcceptedYear}, month{static_cast<unsigned>(norms::kAcceptedMonths[0])},
                             std::chrono::day{15}};
    return sys_days{day} + hours{12};
}

inline void stampFile(const std::filesystem::path &file) {
    std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(acceptedTime()));
}

namespace detail {
namespace fs = std::filesystem;

// A hidden name beside a database file: ".01155C.tmp" and the like.
inline fs::path besideName(const fs::path &dir, int file, const char *tag) {
    return dir / std::string(".").append(fileNameOf(file)).append(tag);
}

inline void writeFileBytes(const fs::path &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Keeps the file at target under the name keep: a hard link where the
// filesystem has them, a copy otherwise.  Throws when neither works (an
// immutable file cannot even be linked, and cannot be replaced either).
inline void keepPrevious(const fs::path &target, const fs::path &keep) {
    std::error_code ec;
    fs::remove(keep, ec);
    fs::create_hard_link(target, keep, ec);
    if (ec) fs::copy_file(target, keep, ec);
    if (ec)
        throw std::runtime_error("cannot replace " + target.string() + ": " + ec.message() +
                                 " (is it read-only or immutable?); nothing written");
}

}  // namespace detail

// Writes all twelve files with the accepted date.  Every target must be a
// regular file or absent; each earlier file is kept aside (hard link or copy)
// and every new one written under a temporary name before any is renamed into
// place, and a rename that fails puts the earlier ones back, so a failure
// leaves the directory's earlier database as it was, never a mix of two.
inline void writeDatabase(const std::filesystem::path &dir, const NormDatabase &db) {
    namespace fs = std::filesystem;
    using namespace detail;
    fs::create_directories(dir);
    std::array<fs::path, kFiles> targets, temps, previous;
    std::array<bool, kFiles> existed{};
    auto cleanUp = [&] {
        std::error_code ec;
        for (int f = 0; f < kFiles; ++f) {
            if (!temps[f].empty()) fs::remove(temps[f], ec);
            if (!previous[f].empty()) fs::remove(previous[f], ec);
        }
    };
    try {
        // Every target first: a regular file or nothing, and kept aside so
        // that a failure part way puts the earlier database back whole.
        for (int f = 0; f < kFiles; ++f) {
            targets[f] = dir / fileNameOf(f);
            const fs::file_status st = fs::symlink_status(targets[f]);
            existed[f] = fs::exists(st);
            if (existed[f] && !fs::is_regular_file(st))
                throw std::runtime_error(targets[f].string() +
                                         " is not a regular file: remove it or choose another directory; nothing "
                                         "written");
            if (existed[f]) {
                previous[f] = besideName(dir, f, ".previous");
                keepPrevious(targets[f], previous[f]);
            }
        }
        for (int f = 0; f < kFiles; ++f) {
            temps[f] = besideName(dir, f, ".tmp");
            writeFileBytes(temps[f], encodeFile(db, f));
            stampFile(temps[f]);  // a rename keeps the date
        }
        for (int f = 0; f < kFiles; ++f) {
            std::error_code ec;
            fs::rename(temps[f], targets[f], ec);
            if (!ec) continue;
            std::string stranded;
            for (int g = 0; g < f; ++g) {
                std::error_code back;
                if (existed[g])
                    fs::rename(previous[g], targets[g], back);
                else
                    fs::remove(targets[g], back);
                if (back && existed[g]) stranded.append(" ").append(previous[g].string());
                if (existed[g]) previous[g].clear();  // moved back, or kept for the user
            }
            throw std::runtime_error("cannot replace " + targets[f].string() + ": " + ec.message() +
                                     (stranded.empty() ? "; the earlier database in " + dir.string() +
                                                             " is left as it was"
                                                       : "; the earlier files are kept as" + stranded));
        }
    } catch (...) {
        cleanUp();
        throw;
    }
    cleanUp();
}

void stampDatabase(const std::filesystem::path &dir);  // throws if a file is missing
std::chrono::year_month_day lastWriteDateUtc(const std::filesystem::path &file);
bool dateAccepted(const std::chrono::year_month_day &date);

// Marks a directory as holding a synthetic database (a text file the loader
// never opens).
constexpr const char *kSyntheticMarker = "SYNTHETIC.txt";

}  // namespace tq::normtool
