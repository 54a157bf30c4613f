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

// Opens TQNORM/<name> beside the library for binary reading; nullptr on
// failure, with *noPath set when the path itself could not be built.
std::FILE *openNormFile(const char *name, bool *noPath);

enum class DateResult { Read, Unreadable, NoPath };

// The file's last-write time as a UTC calendar date.  Unreadable when the
// file system cannot tell (a missing file, say); NoPath when the path
// could not be built (no memory, or no library directory), which must not
// pass for an unreadable date.
DateResult normFileDate(const char *name, int *year, int *month);

}  // namespace tq::platform
