// The test builds find TQNORM under a directory the test chooses, standing in
// for the directory of the library's own file.
#pragma once
#include <string>

namespace tq::testplatform {
void setLibraryDir(const std::string &dir);
const std::string &libraryDir();
}  // namespace tq::testplatform
