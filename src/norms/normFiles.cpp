#include <cstring>
#include <ctime>

#include "../support/heap.h"
#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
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

std::FILE *openNormFile(const char *name, bool *noPath) {
    PathChar *path = normPath(name);
    *noPath = path == nullptr;
    if (path == nullptr) return nullptr;
#ifdef _WIN32
    std::FILE *f = _wfopen(path, L"rb");
#else
    std::FILE *f = std::fopen(path, "rb");
#endif
    heap_free(path);
    return f;
}

DateResult normFileDate(const char *name, int *year, int *month) {
    PathChar *path = normPath(name);
    if (path == nullptr) return DateResult::NoPath;
    bool ok = false;
#ifdef _WIN32
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        FILETIME written;
        SYSTEMTIME utc;
        if (GetFileTime(h, nullptr, nullptr, &written) && FileTimeToSystemTime(&written, &utc)) {
            *year = utc.wYear;
            *month = utc.wMonth;
            ok = true;
        }
        CloseHandle(h);
    }
#else
    struct stat st {};
    if (::stat(path, &st) == 0) {
        std::tm utc{};
        const std::time_t t = st.st_mtime;
        if (gmtime_r(&t, &utc) != nullptr) {
            *year = utc.tm_year + 1900;
            *month = utc.tm_mon + 1;
            ok = true;
        }
    }
#endif
    heap_free(path);
    return ok ? DateResult::Read : DateResult::Unreadable;
}

}  // namespace tq::platform
