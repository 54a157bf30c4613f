/*
 * Puts a normative database on disk for a test: makeTempDir gives the folder, writeDatabase fills
 * it from a value function, and removeTree deletes it.
 */
#include "normdb.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include <utime.h>

#include "../../tools/norms/database.h"
#include "norms/normFormat.h"

namespace tq::testdb {

using namespace tq::norms;

void setFileDate(const std::string &path, int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    // Reads the fields as UTC, so the machine's time zone cannot shift the date.
    const std::time_t when = timegm(&t);
    utimbuf times{when, when};
    if (utime(path.c_str(), &times) != 0) throw std::runtime_error("utime failed: " + path);
}

std::string writeDatabase(const std::string &dir, const ValueFn &value) {
    const std::string folder = dir + "/TQNORM";
    normtool::writeDatabase(folder, normtool::databaseFrom(value));
    return folder;
}

std::string makeTempDir(const std::string &tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("taliqor-" + tag + "-XXXXXX")).string();
    // mkdtemp overwrites the six X's in place, so pattern then holds the created path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void removeTree(const std::string &dir) {
    std::error_code ec;
    // With ec passed, a failed removal is ignored instead of throwing.
    std::filesystem::remove_all(dir, ec);
}

float identityNorms(int, int, int, int, int, bool isSd) { return isSd ? 1.0f : 0.0f; }

}  // namespace tq::testdb
