// Directory of the file this code was loaded from (the shared library, not the
// host program and not the working directory).
#include <cstdlib>
#include <cstring>

#include "../support/heap.h"
#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tq::platform {

#ifdef _WIN32
PathChar *moduleDirectory() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&moduleDirectory), &self))
        return nullptr;
    // Long paths can exceed MAX_PATH: grow until the name fits.
    for (DWORD cap = 512; cap <= 65536; cap *= 2) {
        auto *buf = static_cast<wchar_t *>(heap_alloc(cap * sizeof(wchar_t)));
        if (buf == nullptr) return nullptr;
        const DWORD n = GetModuleFileNameW(self, buf, cap);
        if (n > 0 && n < cap) {
            wchar_t *cut = nullptr;
            for (wchar_t *p = buf; *p; ++p)
                if (*p == L'\\' || *p == L'/') cut = p;
            if (cut == nullptr) {
                heap_free(buf);
                return nullptr;
            }
            *cut = L'\0';
            return buf;
        }
        heap_free(buf);
        if (n == 0) return nullptr;
    }
    return nullptr;
}
#else
namespace {

// The directory as an absolute path, found once while the library is being
// loaded: the name the loader was given can be relative ("./libtaliqor.so"),
// and read later it would follow the host into whatever directory it has
// moved to since.
class LoadedFrom {
public:
    LoadedFrom() {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&moduleDirectory), &info) == 0 || info.dli_fname == nullptr) return;
        const char *file = info.dli_fname;
        const char *slash = std::strrchr(file, '/');
        if (slash == nullptr) {
            dir_ = realpath(".", nullptr);
            return;
        }
        const std::size_t len = slash == file ? 1 : static_cast<std::size_t>(slash - file);
        char *named = static_cast<char *>(std::malloc(len + 1));
        if (named == nullptr) return;
        std::memcpy(named, file, len);
        named[len] = '\0';
        dir_ = realpath(named, nullptr);
        // Resolving needs search permission on every parent; an absolute name
        // is good as it stands.
        if (dir_ == nullptr && named[0] == '/')
            dir_ = named;
        else
            std::free(named);
    }
    ~LoadedFrom() { std::free(dir_); }
    LoadedFrom(const LoadedFrom &) = delete;
    LoadedFrom &operator=(const LoadedFrom &) = delete;
    const char *dir() const { return dir_; }

private:
    char *dir_ = nullptr;  // malloc'd by realpath; nullptr when not found
};

const LoadedFrom g_loadedFrom;

}  // namespace

PathChar *moduleDirectory() {
    const char *dir = g_loadedFrom.dir();
    if (dir == nullptr) return nullptr;
    const std::size_t len = std::strlen(dir);
    auto *out = static_cast<char *>(heap_alloc(len + 1));
    if (out != nullptr) std::memcpy(out, dir, len + 1);
    return out;
}
#endif

}  // namespace tq::platform
