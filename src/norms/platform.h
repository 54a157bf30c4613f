// The little the library needs from the operating system: the directory of
// its own file, and opening and dating the database files in TQNORM beside it.
#pragma once
#include <cstdio>

namespace tq::platform {

#ifdef _WIN32
using PathChar = wchar_t;
#else
using PathChar = char;
#endif

// Heap block (tq::heap_alloc) with the directory holding the library's own
// file, without a trailing separator; nullptr when it cannot be found.
PathChar *moduleDirectory();

// One database file, TQNORM/<name> beside the library, as the loader finds it.
struct NormFile {
    std::FILE *file = nullptr;  // open for binary reading, or nullptr
    bool noPath = false;        // the path could not be built (no memory, no library directory)
    bool dated = false;         // year and month hold its last-write date (UTC)
    int year = 0, month = 0;
};

// Opens TQNORM/<name> for binary reading, only when it is a regular file, and
// without ever waiting: a FIFO or device in its place is refused (file
// nullptr), not opened for reading.  The date is read whenever the file
// exists, whatever its kind, and for an opened file it is that file's own.
NormFile openNormFile(const char *name);

}  // namespace tq::platform
