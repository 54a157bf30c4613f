// A whole normative database in memory (both eyes states, six measure files
// each) and its reading, writing and dating on disk.  The in-memory form, its
// encoding and the writer are inline here, so that every program that writes
// a database (the tools, every test, the fuzz seeds, the Windows checks) uses
// this one writer without linking the tool's code.
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

// A file read only when it is a regular file (a FIFO would block the reader,
// a device such as /dev/zero never end) of at most maxBytes.  size is the
// file's size; bytes stay empty when it is larger than maxBytes or when it
// was not read, and then problem says why: "missing", "not a regular file (a
// FIFO)", "unreadable (Permission denied)".
struct StoredFile {
    enum class Status { Read, Missing, NotRegular, Unreadable };
    Status status = Status::Read;
    std::vector<unsigned char> bytes;
    std::uintmax_t size = 0;
    std::string problem;
};
StoredFile readRegularFile(const std::filesystem::path &path, std::uintmax_t maxBytes);

// Reads all twelve files, each no further than its size in the format;
// throws std::runtime_error naming the first file that is missing, not a
// regular file, unreadable or of the wrong size.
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

// Eight hex digits for a temporary's name, different on every call.
inline std::string randomTag() {
    thread_local std::mt19937_64 next{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                      static_cast<std::uint64_t>(
                                          std::chrono::steady_clock::now().time_since_epoch().count())};
    char tag[9];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(next() & 0xffffffffu));
    return tag;
}

// A new file beside the one it stands in for, open for writing: created
// exclusively under a fresh name (".01155C.tmp-1f0c93a2"), so that nothing
// planted at a predictable name (a link, a FIFO) is ever opened or written
// through.
struct Temporary {
    fs::path path;
    int fd = -1;
};

inline Temporary createTemporary(const fs::path &dir, const std::string &prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        Temporary t{dir / (prefix + randomTag()), -1};
#ifdef _WIN32
        t.fd = _wopen(t.path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
#endif
        if (t.fd >= 0) return t;
        if (errno != EEXIST)
            throw std::runtime_error("cannot create a file in " + dir.string() + ": " + std::strerror(errno) +
                                     " (is the folder writable?); nothing written");
    }
    throw std::runtime_error("cannot create a file of a new name in " + dir.string() + "; nothing written");
}

// Writes bytes to a temporary and closes it; with stamp, dates it through the
// open file (never through a name someone could have swapped).  Removes it and
// throws, naming final, when anything fails.
inline void fillTemporary(Temporary &t, const void *data, std::size_t size, bool stamp, const fs::path &final) {
    const char *at = static_cast<const char *>(data);
    bool ok = true;
    int error = 0;
    for (std::size_t done = 0; ok && done < size;) {
        const std::size_t chunk = std::min<std::size_t>(size - done, std::size_t(1) << 30);
#ifdef _WIN32
        const auto n = _write(t.fd, at + done, static_cast<unsigned>(chunk));
#else
        const auto n = ::write(t.fd, at + done, chunk);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            ok = false;
            error = n < 0 ? errno : ENOSPC;
        }
    }
    auto fail = [&](int why) {
        if (ok) error = why;
        ok = false;
    };
#ifndef _WIN32
    if (ok && stamp) {
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(acceptedTime().time_since_epoch().count()), 0}};
        if (futimens(t.fd, times) != 0) fail(errno);
    }
    if (::close(t.fd) != 0) fail(errno);
#else
    if (_close(t.fd) != 0) fail(errno);
    if (ok && stamp) {
        std::error_code ec;
        fs::last_write_time(t.path, std::chrono::file_clock::from_sys(acceptedTime()), ec);
        if (ec) fail(ec.value());
    }
#endif
    t.fd = -1;
    if (ok) return;
    std::error_code ec;
    fs::remove(t.path, ec);
    throw std::runtime_error("cannot write " + final.string() + ": " + std::strerror(error) +
                             " (is the disk full?); nothing written");
}

// A hidden name prefix beside a database file: ".01155C.tmp-" and the like.
inline std::string besidePrefix(int file, const char *tag) {
    return std::string(".").append(fileNameOf(file)).append(tag).append("-");
}

// Keeps the file at target under a new hidden name beside it (returned): a
// hard link where the filesystem has them, a copy otherwise.  Throws when
// neither works (an immutable file cannot even be linked, and cannot be
// replaced either).
inline fs::path keepPrevious(const fs::path &target, const fs::path &dir, const std::string &prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path keep = dir / (prefix + randomTag());
        std::error_code ec;
        fs::create_hard_link(target, keep, ec);  // never follows a link at keep
        if (ec && ec != std::errc::file_exists) {
            ec.clear();
            fs::copy_file(target, keep, ec);  // refuses an existing keep
        }
        if (!ec) return keep;
        if (ec != std::errc::file_exists)
            throw std::runtime_error("cannot replace " + target.string() + ": " + ec.message() +
                                     " (is it read-only or immutable?); nothing written");
    }
    throw std::runtime_error("cannot keep " + target.string() + " aside under a new name; nothing written");
}

}  // namespace detail

// Writes bytes to path through an exclusively created temporary beside it and
// a rename, so that a failure (a full disk) leaves the earlier file as it was
// and a link at path is replaced, never written through.  path must be a
// regular file or absent.
inline void writeFileReplacing(const std::filesystem::path &path, const void *data, std::size_t size) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (fs::exists(st) && !fs::is_regular_file(st) && !fs::is_symlink(st))
        throw std::runtime_error(path.string() + " exists and is not a regular file: name a new file");
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string prefix = std::string(".").append(path.filename().string().substr(0, 200)).append(".partial-");
    detail::Temporary temp = detail::createTemporary(dir, prefix);
    detail::fillTemporary(temp, data, size, false, path);
    fs::rename(temp.path, path, ec);
    if (ec) {
        const std::string why = ec.message();
        fs::remove(temp.path, ec);
        throw std::runtime_error("cannot replace " + path.string() + ": " + why);
    }
}

// Writes all twelve files with the accepted date.  Every target must be a
// regular file or absent; each earlier file is kept aside (hard link or copy)
// and every new one written under a temporary name before any is renamed into
// place, and a rename that fails puts the earlier ones back, so a failure
// leaves the directory's earlier database as it was, never a mix of two.
// Temporaries and kept files are created exclusively under fresh names.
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
            if (existed[f]) previous[f] = keepPrevious(targets[f], dir, besidePrefix(f, ".previous"));
        }
        for (int f = 0; f < kFiles; ++f) {
            Temporary t = createTemporary(dir, besidePrefix(f, ".tmp"));
            temps[f] = t.path;
            const std::vector<unsigned char> bytes = encodeFile(db, f);
            fillTemporary(t, bytes.data(), bytes.size(), true, targets[f]);  // a rename keeps the date
        }
        for (int f = 0; f < kFiles; ++f) {
            std::error_code ec;
            fs::rename(temps[f], targets[f], ec);
            if (!ec) {
                temps[f].clear();
                continue;
            }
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
