// Consistency checks of a normative database: what the library needs to load
// it (all twelve files, full size, accepted date) and what makes its values
// usable (finite, SD above 0 in every row that has norms).
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "database.h"

namespace tq::normtool {

struct CheckReport {
    std::vector<std::string> lines;     // one per file, for people
    std::vector<std::string> problems;  // each makes the database unusable
    std::vector<std::string> warnings;  // harmless to the library, worth knowing
    bool synthetic = false;             // the directory carries the synthetic marker
};

// Value checks of one file (0..11).  A row with any non-zero value in the
// columns the library reads is a row with norms: all its means and SDs must be
// finite and its SDs above 0.  Column 8 of the 11-column files should be 0.
void checkValues(const NormDatabase &db, int file, CheckReport &report);

CheckReport checkDirectory(const std::filesystem::path &dir);

}  // namespace tq::normtool
