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
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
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
#include "sha256.h"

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
#ifndef _WIN32
// What a file that is not a regular file is, for messages: "a FIFO", "a directory", "a device", "a socket".
const char *kindOf(mode_t mode);
#endif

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

// The record written into a database folder with its files: one build stamp
// shared by every file written together, and each file's SHA-256, so that
// check can tell a folder that mixes files of two builds.  The library never
// opens it; the twelve files keep their format, size and date.  A folder
// without it (written before builds were stamped, or copied without it) is
// unstamped, not wrong.
constexpr const char *kBuildRecord = "BUILD";

struct BuildRecord {
    std::string stamp;  // "20250102T030405Z-1f0c93a2": the time of writing (UTC) and a random tag
    std::string by;     // the program that wrote it
    std::vector<std::pair<std::string, std::string>> files;  // name, SHA-256 as 64 hex digits
};

inline std::string formatBuildRecord(const BuildRecord &r) {
    std::string text =
        "# taliqor normative database: the files written together as one build, each with its SHA-256.\n"
        "# taliqor-norms check names any file that does not match (a folder mixing two databases).\n";
    text += "stamp " + r.stamp + "\n";
    text += "by " + r.by + "\n";
    for (const auto &[name, hash] : r.files) text += "file " + name + " " + hash + "\n";
    return text;
}

// Reads a build record; false, with why naming the line, when text is none.
bool parseBuildRecord(const std::string &text, BuildRecord &record, std::string &why);

// What a write puts into the folder besides the twelve files, and what of
// the earlier folder it leaves behind.
struct DatabaseWrite {
    // Written with the database and listed in BUILD (a SYNTHETIC.txt marker,
    // a builder's provenance.json): name, content.
    std::vector<std::pair<std::string, std::string>> files;
    // Entries of the earlier folder not carried into the new one (a marker
    // that no longer holds).
    std::vector<std::string> leaveOut;
    std::string by = "taliqor-norms";
};

struct WrittenDatabase {
    std::string stamp;
    std::filesystem::path leftover;  // the earlier folder, when it could not be removed
    std::string leftoverWhy;
};

namespace detail {

// "20250102T030405Z-" and a random tag.
inline std::string buildStamp() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ-", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text + randomTag();
}

// A test hook: TALIQOR_NORMS_TEST_FAULT lists steps of the folder swap
// ("before-swap", "after-swap", "set-aside") at which the writing process
// kills itself, as a power cut or SIGKILL would stop it ("kill-after-swap"),
// or sends itself SIGTERM ("term-after-swap"); "no-exchange" takes the path
// of systems without an atomic exchange.
inline bool testFault(const char *step) {
    const char *faults = std::getenv("TALIQOR_NORMS_TEST_FAULT");
    return faults != nullptr && std::strstr(faults, step) != nullptr;
}

inline void faultAt(const std::string &step) {
#ifndef _WIN32
    if (testFault(("kill-" + step).c_str())) ::kill(::getpid(), SIGKILL);
    if (testFault(("term-" + step).c_str())) ::kill(::getpid(), SIGTERM);
#else
    (void)step;
#endif
}

// A new folder beside others, readable by its owner only until it is
// complete, created exclusively under a fresh name.
inline fs::path createPrivateFolder(const fs::path &parent, const std::string &prefix, const std::string &why) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path folder = parent / (prefix + randomTag());
#ifdef _WIN32
        std::error_code ec;
        if (fs::create_directory(folder, ec)) return folder;
        if (!ec) continue;  // the name is taken
        const std::string reason = ec.message();
#else
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno == EEXIST) continue;
        const std::string reason = std::strerror(errno);
#endif
        throw std::runtime_error("cannot create a folder in " + parent.string() + ": " + reason + " (" + why +
                                 "); nothing written");
    }
    throw std::runtime_error("cannot create a folder of a new name in " + parent.string() + "; nothing written");
}

// A file of the new folder, created exclusively (never through anything
// planted at its name) and filled; with stamp, dated the accepted date.
inline void writeNewFile(const fs::path &path, const void *data, std::size_t size, bool stamp,
                         const fs::path &shown) {
    Temporary t{path, -1};
#ifdef _WIN32
    t.fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    t.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
#endif
    if (t.fd < 0)
        throw std::runtime_error("cannot write " + shown.string() + ": " + std::strerror(errno) + "; nothing written");
    fillTemporary(t, data, size, stamp, shown);
}

#ifndef _WIN32
inline const char *entryKind(const fs::file_status &st) {
    switch (st.type()) {
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block:
    case fs::file_type::character: return "a device";
    default: return "neither a file, a folder nor a link";
    }
}
#endif

// Carries an entry of the earlier database folder into the new one without
// following links: a file as a hard link (the same file, so nothing is
// copied and a writer appending to it goes on; a copy where links fail), a
// link as a link, a folder entry by entry, a FIFO as a new FIFO.
inline void carryEntry(const fs::path &from, const fs::path &to, const fs::path &shown) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(from, ec);
    if (ec) throw std::runtime_error("cannot read " + shown.string() + ": " + ec.message() + "; nothing written");
    if (fs::is_symlink(st)) {
        fs::copy_symlink(from, to, ec);
    } else if (fs::is_regular_file(st)) {
        fs::create_hard_link(from, to, ec);
        if (ec) {
            ec.clear();
            fs::copy_file(from, to, ec);
            std::error_code dated;
            if (!ec) fs::last_write_time(to, fs::last_write_time(from, dated), dated);
        }
    } else if (fs::is_directory(st)) {
        fs::create_directory(to, from, ec);  // with from's permissions
        if (!ec)
            for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
                carryEntry(it->path(), to / it->path().filename(), shown / it->path().filename());
#ifndef _WIN32
    } else if (fs::is_fifo(st)) {
        if (::mkfifo(to.c_str(), static_cast<mode_t>(st.permissions()) & 07777) != 0)
            ec = std::error_code(errno, std::generic_category());
    } else {
        throw std::runtime_error(shown.string() + " is " + entryKind(st) +
                                 ": a database folder is replaced whole, its other entries carried into the new "
                                 "one, and this one cannot be; move it out of the folder first; nothing written");
#endif
    }
    if (ec)
        throw std::runtime_error("cannot carry " + shown.string() + " into the new database folder: " + ec.message() +
                                 "; nothing written");
}

// Swaps two folders in one step (Linux renameat2): true when done; false
// with ec clear when this system or filesystem has no such exchange.
inline bool exchangeFolders(const fs::path &a, const fs::path &b, std::error_code &ec) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (testFault("no-exchange")) return false;
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
        ec = std::error_code(errno, std::generic_category());
    return false;
#else
    (void)a;
    (void)b;
    (void)ec;
    return false;
#endif
}

inline bool isDatabaseFileName(const std::string &name) {
    for (int f = 0; f < kFiles; ++f)
        if (name == fileNameOf(f)) return true;
    return name == kBuildRecord;
}

}  // namespace detail

// Replaces the database in dir as a whole, or not at all.  The twelve files
// (dated as the library wants), how.files and a BUILD record listing every
// one of them with one stamp are written into a fresh folder beside dir,
// created exclusively; every other entry of the earlier folder is carried
// over (see carryEntry) except how.leaveOut; then the two folders are
// exchanged in one step, so that at every instant dir holds one whole
// database, and the earlier folder is removed.  Where the system has no
// atomic exchange, the earlier folder is set aside and the new one moved in:
// for that moment dir is absent, never mixed.
//
// dir may be a link to a folder: the folder it names is replaced and the
// link kept, so a reader going through the link sees one database or the
// other.  Nothing planted in dir is written through: no file of it is
// opened for writing.  A failure before the exchange leaves dir as it was
// and removes the new folder.
inline WrittenDatabase writeDatabase(const std::filesystem::path &dir, const NormDatabase &db,
                                     const DatabaseWrite &how = {}) {
    namespace fs = std::filesystem;
    using namespace detail;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(dir, ec);
    const bool existed = fs::exists(st);
    fs::path target;
    if (existed) {
        target = fs::canonical(dir, ec);
        if (ec)
            throw std::runtime_error(dir.string() + " is a link to nothing (" + ec.message() +
                                     "): point it at a folder, or name another; nothing written");
        if (!fs::is_directory(target))
            throw std::runtime_error(dir.string() +
                                     " is not a folder: name a folder for the database; nothing written");
    } else {
        target = fs::absolute(dir).lexically_normal();
        if (!target.has_filename()) target = target.parent_path();
    }
    const fs::path parent = target.parent_path();
    if (!existed) {
        fs::create_directories(parent, ec);
        if (ec)
            throw std::runtime_error("cannot create " + parent.string() + ": " + ec.message() + "; nothing written");
    }
    // What stands at a database file's name is replaced, never carried: a
    // folder or a FIFO there is no database file and may be someone's.
    for (int f = 0; existed && f <= kFiles; ++f) {
        const std::string file = f < kFiles ? fileNameOf(f) : kBuildRecord;
        const fs::file_status entry = fs::symlink_status(target / file, ec);
        if (fs::exists(entry) && !fs::is_regular_file(entry))
            throw std::runtime_error((dir / file).string() +
                                     " is not a regular file: remove it or choose another directory; nothing written");
    }
    const std::string name = target.filename().string();
    auto excluded = [&](const std::string &entry) {
        if (isDatabaseFileName(entry)) return true;
        for (const auto &f : how.files)
            if (f.first == entry) return true;
        return std::find(how.leaveOut.begin(), how.leaveOut.end(), entry) != how.leaveOut.end();
    };
    for (const auto &f : how.files)
        if (isDatabaseFileName(f.first) || f.first.empty() || f.first.find_first_of("/\\") != std::string::npos)
            throw std::invalid_argument("writeDatabase: " + f.first + " cannot be written beside the database");

    const fs::path fresh =
        createPrivateFolder(parent, "." + name.substr(0, 200) + ".new-",
                            "a database is replaced whole through a new folder beside it: make the folder "
                            "writable, or write the database elsewhere");
    WrittenDatabase out;
    out.stamp = buildStamp();
    try {
        BuildRecord record{out.stamp, how.by, {}};
        for (int f = 0; f < kFiles; ++f) {
            const std::vector<unsigned char> bytes = encodeFile(db, f);
            writeNewFile(fresh / fileNameOf(f), bytes.data(), bytes.size(), true, dir / fileNameOf(f));
            record.files.emplace_back(fileNameOf(f), sha256Hex(bytes.data(), bytes.size()));
        }
        for (const auto &[file, content] : how.files) {
            writeNewFile(fresh / file, content.data(), content.size(), false, dir / file);
            record.files.emplace_back(file, sha256Hex(content.data(), content.size()));
        }
        if (existed)
            for (fs::directory_iterator it(target), end; it != end; ++it) {
                const fs::path entry = it->path().filename();
                if (!excluded(entry.string())) carryEntry(it->path(), fresh / entry, dir / entry);
            }
        const std::string text = formatBuildRecord(record);
        writeNewFile(fresh / kBuildRecord, text.data(), text.size(), false, dir / kBuildRecord);
#ifndef _WIN32
        const mode_t mask = ::umask(0);
        ::umask(mask);
        fs::permissions(fresh, existed ? fs::status(target).permissions() : fs::perms(0777 & ~mask));
#endif
    } catch (const fs::filesystem_error &e) {
        fs::remove_all(fresh, ec);
        throw std::runtime_error(std::string("cannot write the database into ") + dir.string() + ": " +
                                 e.code().message() + "; nothing written");
    } catch (...) {
        fs::remove_all(fresh, ec);
        throw;
    }
    faultAt("before-swap");

    auto giveUp = [&](const std::string &why) {
        fs::remove_all(fresh, ec);
        throw std::runtime_error("cannot replace " + dir.string() + ": " + why + "; nothing written");
    };
    if (!existed) {
        fs::rename(fresh, target, ec);
        if (ec) giveUp(ec.message());
        return out;
    }
    fs::path earlier;
    if (exchangeFolders(fresh, target, ec)) {
        earlier = fresh;  // the earlier database now lies under the new folder's name
        faultAt("after-swap");
    } else if (ec) {
        giveUp(ec.message());
    } else {
        // No atomic exchange here: the earlier folder steps aside, then the new one moves in.
        for (int attempt = 0; attempt < 100 && earlier.empty(); ++attempt) {
            // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, falsely)
            // on a literal joined to a temporary string.
            std::string leaf = ".";
            leaf += name.substr(0, 200);
            leaf += ".old-";
            leaf += randomTag();
            const fs::path aside = parent / leaf;
            if (!fs::exists(fs::symlink_status(aside, ec))) earlier = aside;
        }
        if (earlier.empty()) giveUp("no free name beside it");
        fs::rename(target, earlier, ec);
        if (ec) giveUp(ec.message());
        faultAt("set-aside");
        fs::rename(fresh, target, ec);
        if (ec) {
            const std::string why = ec.message();
            std::error_code back;
            fs::rename(earlier, target, back);
            fs::remove_all(fresh, ec);
            throw std::runtime_error("cannot replace " + dir.string() + ": " + why +
                                     (back ? "; the earlier database is in " + earlier.string() +
                                                 ": rename it back to " + dir.string()
                                           : "; nothing written"));
        }
    }
    // Entries added to the earlier folder while the new one was being written.
    for (fs::directory_iterator it(earlier, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path().filename();
        std::error_code moved;
        if (!excluded(entry.string()) && !fs::exists(fs::symlink_status(target / entry, moved)))
            fs::rename(it->path(), target / entry, moved);
    }
    fs::permissions(earlier, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(earlier, ec);
    if (ec) {
        out.leftover = earlier;
        out.leftoverWhy = ec.message();
    }
    return out;
}

// Reads a folder's BUILD record when it has one: Missing when it has none,
// Read with record filled, or Unreadable / Malformed with why.
struct StoredBuild {
    enum class Status { Missing, Read, Unreadable, Malformed };
    Status status = Status::Missing;
    BuildRecord record;
    std::string why;
};
StoredBuild readBuildRecord(const std::filesystem::path &dir);

void stampDatabase(const std::filesystem::path &dir);  // throws if a file is missing
std::chrono::year_month_day lastWriteDateUtc(const std::filesystem::path &file);
bool dateAccepted(const std::chrono::year_month_day &date);

// Marks a directory as holding a synthetic database (a text file the loader
// never opens).
constexpr const char *kSyntheticMarker = "SYNTHETIC.txt";

}  // namespace tq::normtool
