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

// Ages that choose an age group with norms, in one eyes state: [fromAge, belowAge).
struct CoveredAges {
    int eyesOpen;
    int fromAge, belowAge;
};

// Ages and eyes states of db whose age group has norms (any channel row of
// the absolute power file), merged into spans, eyes closed first.
std::vector<CoveredAges> coveredAges(const NormDatabase &db);

// "eyes closed: ages 15 to under 30; eyes open: ..." or "no age group or eyes state".
std::string coveredAgesText(const std::vector<CoveredAges> &covers);

// A group built from fewer recordings than this gets a warning.
constexpr int kFewRecordings = 10;

// Coverage lines (per age group and eyes state with norms: channels, pairs,
// recordings from dir's provenance.json when present) and warnings for
// groups built from few recordings or with partial norms.
void checkCoverage(const NormDatabase &db, const std::filesystem::path &dir, CheckReport &report);

}  // namespace tq::normtool
