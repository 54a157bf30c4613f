#include "test_platform.h"

#include <cstring>

#include "norms/platform.h"
#include "support/heap.h"

namespace {
// The folder the test build's library reports as its own (where it looks for TQNORM).
std::string &fakeLibraryDir() {
    static std::string dir = TALIQOR_TEST_DEFAULT_LIBRARY_DIR;
    return dir;
}
}  // namespace

namespace tq::testplatform {
void setLibraryDir(const std::string &dir) { fakeLibraryDir() = dir; }
const std::string &libraryDir() { return fakeLibraryDir(); }
}  // namespace tq::testplatform

namespace tq::platform {
PathChar *moduleDirectory() {
    const std::string &dir = fakeLibraryDir();
    auto *out = static_cast<char *>(heap_alloc(dir.size() + 1));
    if (out != nullptr) std::memcpy(out, dir.c_str(), dir.size() + 1);
    return out;
}
}  // namespace tq::platform
