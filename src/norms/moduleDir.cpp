// Directory of the file this code was loaded from (the shared library, not the
// host program and not the working directory).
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
PathChar *moduleDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&moduleDirectory), &info) == 0 || info.dli_fname == nullptr) return nullptr;
    const char *file = info.dli_fname;
    const char *slash = std::strrchr(file, '/');
    const std::size_t len = slash == nullptr ? 1 : static_cast<std::size_t>(slash - file);
    auto *dir = static_cast<char *>(heap_alloc(len + 1));
    if (dir == nullptr) return nullptr;
    if (slash == nullptr) {
        dir[0] = '.';
    } else {
        std::memcpy(dir, file, len);
        if (len == 0) dir[0] = '/';
    }
    dir[len == 0 ? 1 : len] = '\0';
    return dir;
}
#endif

}  // namespace tq::platform
