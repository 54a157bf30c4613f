/*
 * Loads a folder of normative database files into memory, keeping for each file both the raw bytes
 * and the decoded values. readStoredDatabase opens the folder once and has readFile fetch each
 * file through that handle, checking type, size and, on request, date before any byte is read. The
 * first problem ends the load with an Error that says what is wrong and what to do.
 * storedDatabaseOf works the other way and encodes values held in memory into the same bytes. In
 * both cases image lends out pointers to those bytes.
 */
#include "storedDatabase.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"

namespace tq::cli {

namespace fs = std::filesystem;
using namespace tq::norms;

namespace {

[[noreturn]] void refuse(const fs::path &dir, const std::string &why, const std::string &fix) {
    throw Error("the normative database in " + dir.string() + " cannot be used: " + why + "; " + fix);
}

// Pads with zeros, as in 2001-06-05: ten characters and the terminator, which fit the 16 of the
// buffer.
std::string dateText(const std::chrono::year_month_day &d) {
    char s[16];
    std::snprintf(s, sizeof s, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return s;
}

std::chrono::year_month_day utcDate(const struct stat &st) {
    using namespace std::chrono;
    // floor rounds towards the past, so a time before 1970 also falls on its own day: -1 second
    // gives 1969-12-31. The day is counted in UTC, so the local time zone does not change which
    // dates are accepted.
    return year_month_day{floor<days>(sys_seconds{seconds{st.st_mtime}})};
}

// Owns one descriptor and closes it on every way out, including when refuse throws. A negative
// value is allowed and means the open failed; copying is barred because two owners would close the
// same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// One file of the folder, read through the folder's handle: a regular file
// (never waiting on a FIFO or reading a device) of exactly expected bytes.
std::vector<unsigned char> readFile(int dirFd, const fs::path &dir, const std::string &name, long expected,
                                    bool checkDates) {
    const std::string check = "taliqor-norms check " + dir.string() + " lists what is wrong";
    // O_NONBLOCK lets the open of a FIFO return at once, so that the type check below can turn it
    // away.
    const Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) refuse(dir, name + " is missing", "a database holds twelve files; " + check);
        refuse(dir, name + " cannot be opened (" + std::strerror(errno) + ")", check);
    }
    // Asks the open descriptor and not the name, so the checks hold for the very file that is
    // read, even if the name is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) refuse(dir, name + " cannot be read (" + std::strerror(errno) + ")", check);
    if (!S_ISREG(st.st_mode))
        refuse(dir, name + " is not a regular file (" + normtool::kindOf(st.st_mode) + ")", check);
    if (st.st_size != expected)
        refuse(dir,
               name + " has " + std::to_string(st.st_size) + " bytes, not " + std::to_string(expected) +
                   " (short or damaged)",
               check);
    if (checkDates && !normtool::dateAccepted(utcDate(st)))
        refuse(dir,
               name + " is dated " + dateText(utcDate(st)) + " UTC, outside June and July " +
                   std::to_string(kAcceptedYear) + ", which the library refuses",
               "date the files with: taliqor-norms stamp " + dir.string());
    std::vector<unsigned char> bytes(static_cast<std::size_t>(expected));
    std::size_t done = 0;
    // A read may return less than was asked, so it goes on from done. Reaching the end early means
    // the file shrank after its size was checked; bytes added after that check are not read.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse(dir, name + " cannot be read (" + std::strerror(errno) + ")", check);
        if (n == 0) refuse(dir, name + " was shortened while it was read", "read it again once it is written");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace

// The pointers lead into this object's own bytes, so the image is valid only while the
// StoredDatabase lives and its bytes are not changed.
NormImage StoredDatabase::image() const {
    NormImage image;
    for (int f = 0; f < normtool::kFiles; ++f) {
        image.bytes[f] = bytes[f].data();
        image.size[f] = bytes[f].size();
    }
    return image;
}

StoredDatabase readStoredDatabase(const fs::path &dir, bool checkDates) {
    // image() fills a NormImage with a loop over normtool::kFiles, which would run past its arrays
    // or leave entries unset if the two counts differed.
    static_assert(NormImage::kFiles == normtool::kFiles);
    const Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            refuse(dir, errno == ENOENT ? "no such folder" : "not a folder",
                   "name a folder holding the twelve database files");
        refuse(dir, std::string("the folder cannot be opened (") + std::strerror(errno) + ")",
               "check its permissions");
    }
    StoredDatabase db;
    db.folder = dir;
    for (int f = 0; f < normtool::kFiles; ++f) {
        const std::string name = normtool::fileNameOf(f);
        db.bytes[f] = readFile(dirFd.get(), dir, name, fileBytes(normtool::measureOf(f)), checkDates);
        if (!normtool::decodeFile(db.bytes[f], db.values, f))
            refuse(dir, name + " cannot be decoded", "taliqor-norms check " + dir.string() + " lists what is wrong");
    }
    struct stat marker {};
    // Only the marker's presence counts, not its content; if it cannot be looked up, the database
    // is taken as not synthetic.
    db.synthetic = ::fstatat(dirFd.get(), normtool::kSyntheticMarker, &marker, 0) == 0;
    return db;
}

// Encodes each file so that image() works without a folder on disk; folder is left unset.
StoredDatabase storedDatabaseOf(const normtool::NormDatabase &values) {
    StoredDatabase db;
    db.values = values;
    for (int f = 0; f < normtool::kFiles; ++f) db.bytes[f] = normtool::encodeFile(values, f);
    return db;
}

}  // namespace tq::cli
