// Normative databases for tests, written by taliqor-norms' own writer
// (tools/norms/database.h): each block scrambled in file order with the
// writer's exchange order, the files dated inside the accepted months.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace tq::testdb {

// value(eyesStatus, fileIndex 0..5, group, row, column, isSd)
using ValueFn = std::function<float(int, int, int, int, int, bool)>;

// Creates <dir>/TQNORM with all twelve files; returns the TQNORM path.
std::string writeDatabase(const std::string &dir, const ValueFn &value);

// Sets a file's last-write time to the given UTC date (noon).
void setFileDate(const std::string &path, int year, int month, int day);

// A fresh empty directory under the system's temporary directory.
std::string makeTempDir(const std::string &tag);
void removeTree(const std::string &dir);

// Every mean 0 and SD 1: channel Z is log10 of the measure, pair Z the measure.
float identityNorms(int, int, int, int, int, bool isSd);

}  // namespace tq::testdb
