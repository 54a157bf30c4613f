/*
 * Reads a database folder back from disk and judges what it finds there. Both readers go through
 * readRegularFile, which reports trouble in a status instead of throwing. readDatabase turns a bad
 * status or a wrong size into an exception and hands good bytes to decodeFile, while
 * readBuildRecord passes the text to parseBuildRecord and returns the outcome as a status. The
 * remaining functions compare databases and set or test file dates.
 */
#include "database.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tq::normtool {

using namespace norms;
namespace fs = std::filesystem;

// Bitwise, so that NaNs and signed zeros compare as stored.
bool NormDatabase::operator==(const NormDatabase &o) const {
    // The constructor sizes each vector from its file index alone, so both sides have equal
    // lengths. The memcmp length comes from the left side and relies on that.
    for (int f = 0; f < kFiles; ++f)
        if (std::memcmp(values[f].data(), o.values[f].data(), values[f].size() * 4) != 0) return false;
    return true;
}

bool rowHasNorms(const NormDatabase &db, int eyes, int measure, int group, int row) {
    // The negated form matters: a NaN fails every comparison, so it gives true here, where "> 0"
    // would give false.
    return !(db.at(eyes, measure, group, true, row, 0) <= 0.0f);
}

bool decodeFile(const std::vector<unsigned char> &stored, NormDatabase &db, int file) {
    const MeasureFile &m = measureOf(file);
    // Checked before db is touched, so a refusal leaves it unchanged. The loops below also rely on
    // it to stay within bytes.
    if (static_cast<long>(stored.size()) != fileBytes(m)) return false;
    std::vector<unsigned char> bytes = stored;
    const long block = blockBytes(m);
    // Blocks are unscrambled one by one, from the same starts encodeFile used. The work is done in
    // place, hence the copy of stored.
    for (long start = 0; start < static_cast<long>(bytes.size()); start += block)
        scrambleBytes(bytes.data() + start, block, true);
    std::vector<float> &v = db.values[file];
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t u = 0;
        // Lowest byte first: 00 00 80 3F becomes 0x3F800000, which is 1.0f. The cast comes before
        // the shift so that a high byte of 0x80 or more does not land in the sign bit of an int.
        for (int b = 0; b < 4; ++b) u |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
        v[i] = std::bit_cast<float>(u);
    }
    return true;
}

#ifndef _WIN32
const char *kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}
#endif

#ifndef _WIN32
// Opened without blocking (a FIFO's open would wait for a writer), then
// judged by what was opened, not by a name that could change in between.
StoredFile readRegularFile(const fs::path &path, std::uintmax_t maxBytes) {
    StoredFile out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A link whose target is gone also ends here, as open follows links.
        if (errno == ENOENT) {
            out.status = StoredFile::Status::Missing;
            out.problem = "missing";
        } else {
            out.status = StoredFile::Status::Unreadable;
            out.problem = std::string("unreadable (") + std::strerror(errno) + ")";
        }
        return out;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        out.status = StoredFile::Status::Unreadable;
        out.problem = std::string("unreadable (") + std::strerror(errno) + ")";
    } else if (!S_ISREG(st.st_mode)) {
        out.status = StoredFile::Status::NotRegular;
        out.problem = std::string("not a regular file (") + kindOf(st.st_mode) + ")";
    } else {
        out.size = static_cast<std::uintmax_t>(st.st_size);
        // A file over the limit keeps status Read with its true size and no bytes, so callers must
        // check the size themselves.
        if (out.size <= maxBytes) {
            out.bytes.resize(static_cast<std::size_t>(out.size));
            std::size_t done = 0;
            // One read may return less than asked, so the loop goes on from done. The buffer was
            // sized beforehand, so a file that grows meanwhile is not followed.
            while (done < out.bytes.size()) {
                const ssize_t n = ::read(fd, out.bytes.data() + done, out.bytes.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    out.status = StoredFile::Status::Unreadable;
                    out.problem = std::string("unreadable (") + std::strerror(errno) + ")";
                    break;
                }
                if (n == 0) break;  // shortened meanwhile: the size check below tells
                done += static_cast<std::size_t>(n);
            }
            // After an early end of file, bytes and size both tell what was really read, and
            // decodeFile then refuses the count.
            out.bytes.resize(done);
            out.size = done;
        }
    }
    ::close(fd);
    // Drops the part read before an error, so no caller can take it for content.
    if (out.status != StoredFile::Status::Read) out.bytes.clear();
    return out;
}
#else
StoredFile readRegularFile(const fs::path &path, std::uintmax_t maxBytes) {
    StoredFile out;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) {
        out.status = StoredFile::Status::Missing;
        out.problem = "missing";
        return out;
    }
    if (!fs::is_regular_file(st)) {
        out.status = StoredFile::Status::NotRegular;
        out.problem = fs::is_directory(st) ? "not a regular file (a directory)" : "not a regular file (a device)";
        return out;
    }
    out.size = fs::file_size(path, ec);
    if (ec) {
        out.status = StoredFile::Status::Unreadable;
        out.problem = "unreadable (" + ec.message() + ")";
    }
    if (ec || out.size > maxBytes) return out;
    std::ifstream in(path, std::ios::binary);
    out.bytes.resize(static_cast<std::size_t>(out.size));
    in.read(reinterpret_cast<char *>(out.bytes.data()), static_cast<std::streamsize>(out.bytes.size()));
    // A read that comes up short sets eofbit along with failbit. That case is let through and
    // shows in the size below; a failed open sets failbit alone and counts as unreadable.
    if (!in && !in.eof()) {
        out.status = StoredFile::Status::Unreadable;
        out.problem = "unreadable";
    }
    out.bytes.resize(static_cast<std::size_t>(in.gcount()));
    out.size = out.bytes.size();
    return out;
}
#endif

NormDatabase readDatabase(const fs::path &dir) {
    NormDatabase db;
    for (int f = 0; f < kFiles; ++f) {
        const fs::path path = dir / fileNameOf(f);
        const auto expected = static_cast<std::uintmax_t>(fileBytes(measureOf(f)));
        const StoredFile file = readRegularFile(path, expected);
        using Status = StoredFile::Status;
        // The status tests come before decodeFile, or a missing file would be reported as one of 0
        // bytes.
        if (file.status == Status::Missing) throw std::runtime_error("cannot open " + path.string() + ": no such file");
        if (file.status == Status::NotRegular)
            throw std::runtime_error(path.string() + " is " + file.problem +
                                     ": a database holds twelve plain files; write them again (taliqor-norms pack "
                                     "or synth)");
        if (file.status == Status::Unreadable)
            throw std::runtime_error("cannot read " + path.string() + ": " + file.problem);
        if (!decodeFile(file.bytes, db, f))
            throw std::runtime_error(path.string() + " has " + std::to_string(file.size) + " bytes, expected " +
                                     std::to_string(expected));
    }
    return db;
}

namespace {

// Upper-case digits are refused.
bool isHexDigest(const std::string &s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

bool parseBuildRecord(const std::string &text, BuildRecord &record, std::string &why) {
    // Clears what an earlier parse left. After a false return, record may still hold the lines
    // taken before the bad one.
    record = BuildRecord{};
    std::size_t start = 0;
    // Blank and comment lines count too, so the number in why matches the line in the text.
    for (int line = 1; start < text.size(); ++line) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(start, end - start);
        start = end + 1;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.empty() || l[0] == '#') continue;
        // Without a space the whole line is the key and the value is empty. A bare "stamp"
        // therefore falls through to the last branch and is refused.
        const std::size_t space = l.find(' ');
        const std::string key = l.substr(0, space), value = space == std::string::npos ? "" : l.substr(space + 1);
        if (key == "stamp" && !value.empty()) {
            record.stamp = value;
        } else if (key == "by") {
            record.by = value;
        } else if (key == "file") {
            // Split at the last space, so a name may contain spaces: "my notes.json" followed by a
            // digest keeps its full name. A gap of 0 would mean an empty name.
            const std::size_t gap = value.rfind(' ');
            if (gap == std::string::npos || gap == 0 || !isHexDigest(value.substr(gap + 1))) {
                why = "line " + std::to_string(line) + " is not \"file NAME SHA-256\"";
                return false;
            }
            record.files.emplace_back(value.substr(0, gap), value.substr(gap + 1));
        } else {
            why = "line " + std::to_string(line) + " is not a line of a build record";
            return false;
        }
    }
    if (record.stamp.empty()) {
        why = "it has no stamp line";
        return false;
    }
    return true;
}

StoredBuild readBuildRecord(const fs::path &dir) {
    constexpr std::uintmax_t kMaxBytes = 64 << 10;  // a dozen lines
    StoredBuild out;
    const StoredFile file = readRegularFile(dir / kBuildRecord, kMaxBytes);
    // An absent record is a normal result, and out already starts as Missing.
    if (file.status == StoredFile::Status::Missing) return out;
    if (file.status != StoredFile::Status::Read) {
        out.status = StoredBuild::Status::Unreadable;
        out.why = file.problem;
    } else if (file.size > kMaxBytes) {
        // Tested before parsing, because an oversized file arrives with empty bytes and would
        // otherwise be reported as having no stamp line.
        out.status = StoredBuild::Status::Malformed;
        out.why = "larger than 64 KB";
    } else if (!parseBuildRecord(std::string(file.bytes.begin(), file.bytes.end()), out.record, out.why)) {
        out.status = StoredBuild::Status::Malformed;
    } else {
        out.status = StoredBuild::Status::Read;
    }
    return out;
}

// Stops at the first absent file; those before it in file order already have their new date.
void stampDatabase(const fs::path &dir) {
    for (int f = 0; f < kFiles; ++f) {
        const fs::path path = dir / fileNameOf(f);
        if (!fs::is_regular_file(path)) throw std::runtime_error("missing " + path.string());
        stampFile(path);
    }
}

std::chrono::year_month_day lastWriteDateUtc(const fs::path &file) {
    using namespace std::chrono;
    const auto t = file_clock::to_sys(fs::last_write_time(file));
    // floor rounds towards the past, so a time late on 31 December 1969 stays on that day, where
    // truncation would give 1 January 1970.
    return year_month_day{floor<days>(t)};
}

bool dateAccepted(const std::chrono::year_month_day &date) {
    const int y = static_cast<int>(date.year());
    const int m = static_cast<int>(static_cast<unsigned>(date.month()));
    // The day of the month is not tested. A date set by stampFile passes, as it is built from the
    // same year and the first of these months.
    return y == kAcceptedYear && (m == kAcceptedMonths[0] || m == kAcceptedMonths[1]);
}

}  // namespace tq::normtool
