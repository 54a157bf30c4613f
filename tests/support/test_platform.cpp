#include "test_platform.h"

#include <cstring>

#include "norms/platform.h"
#include "support/heap.h"

namespace {
std::string &dirRef() {
    static std::string dir = TALIQOR_TEST_DEFAULT_LIBRARY_DIR;
    return dir;
}
}  // namespace

namespace tq::testplatform {
void setLibraryDir(const std::string &dir) { dirRef() = dir; }
const std::string &libraryDir() { return dirRef(); }
}  // namespace tq::testplatform

namespace tq::platform {
PathChar *moduleDirectory() {
    const std::string &dir = dirRef();
    auto *out = static_cast<char *>(heap_alloc(dir.size() + 1));
    if (out != nullptr) std::memcpy(out, dir.c_str(), dir.size() + 1);
    return out;
}
}  // namespace tq::platform
