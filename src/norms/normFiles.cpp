#include <cstring>
#include <ctime>

#include "../support/heap.h"
#include "platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tq::platform {

namespace {

#ifdef _WIN32
constexpr PathChar kSep = L'\\';
#else
constexpr PathChar kSep = '/';
#endif

std::size_t length(const PathChar *s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// <library directory>/TQNORM/<name>, sized to fit whatever the directory is.
PathChar *normPath(const char *name) {
    PathChar *dir = moduleDirectory();
    if (dir == nullptr) return nullptr;
    static constexpr char kFolder[] = "TQNORM";
    const std::size_t dirLen = length(dir), folderLen = sizeof kFolder - 1, nameLen = std::strlen(name);
    auto *path = static_cast<PathChar *>(heap_alloc((dirLen + folderLen + nameLen + 3) * sizeof(PathChar)));
    if (path != nullptr) {
        PathChar *p = path;
        for (std::size_t i = 0; i < dirLen; ++i) *p++ = dir[i];
        *p++ = kSep;
        for (std::size_t i = 0; i < folderLen; ++i) *p++ = static_cast<PathChar>(kFolder[i]);
        *p++ = kSep;
        for (std::size_t i = 0; i < nameLen; ++i) *p++ = static_cast<PathChar>(name[i]);
        *p = 0;
    }
    heap_free(dir);
    return path;
}

}  // namespace

#ifdef _WIN32
NormFile openNormFile(const char *name) {
    NormFile out;
    PathChar *path = normPath(name);
    if (path == nullptr) {
        out.noPath = true;
        return out;
    }
    // A directory does not open without backup semantics, so it is refused here.
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    heap_free(path);
    if (h == INVALID_HANDLE_VALUE) return out;
    FILETIME written;
    SYSTEMTIME utc;
    if (GetFileTime(h, nullptr, nullptr, &written) && FileTimeToSystemTime(&written, &utc)) {
        out.year = utc.wYear;
        out.month = utc.wMonth;
        out.dated = true;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return out;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return out;
    }
    out.file = _fdopen(fd, "rb");
    if (out.file == nullptr) _close(fd);  // closes the handle too
    return out;
}
#else
namespace {
bool utcDate(std::time_t t, int *year, int *month) {
    std::tm utc{};
    if (gmtime_r(&t, &utc) == nullptr) return false;
    *year = utc.tm_year + 1900;
    *month = utc.tm_mon + 1;
    return true;
}
}  // namespace

NormFile openNormFile(const char *name) {
    NormFile out;
    PathChar *path = normPath(name);
    if (path == nullptr) {
        out.noPath = true;
        return out;
    }
    // Only a name that is a regular file is opened at all: opening a FIFO
    // waits for a writer, and opening a device can act on it.
    struct stat named {};
    if (::stat(path, &named) == 0) {
        out.dated = utcDate(named.st_mtime, &out.year, &out.month);
        if (S_ISREG(named.st_mode)) {
            // Without waiting, in case another kind of file has taken the name
            // since; the opened file itself must be regular, and its own date
            // is the one that counts.
            const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat opened {};
            if (fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
                out.dated = utcDate(opened.st_mtime, &out.year, &out.month);
                out.file = ::fdopen(fd, "rb");
                if (out.file == nullptr) ::close(fd);
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    heap_free(path);
    return out;
}
#endif

}  // namespace tq::platform
