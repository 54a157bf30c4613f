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

// Opens TQNORM/<name> beside the library for binary reading; nullptr on failure.
std::FILE *openNormFile(const char *name);

// The file's last-write time as a UTC calendar date; false if it cannot be read.
bool normFileDate(const char *name, int *year, int *month);

}  // namespace tq::platform
