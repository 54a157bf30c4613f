// Consistency checks of a normative database: what the library needs to load
// it (all twelve files, full size, accepted date), that its files come from
// one build (the BUILD record written with them), and what makes its values
// usable (finite, SD above 0 in every row that has norms).
#pragma once
#include <filesystem>
#include <string>
#include <utility>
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

// The oldest age the library takes, in years (inclusive).
constexpr int kOldestAge = 200;

// Whole years in words: "ages 17 to under 20"; a span up to the oldest age
// the library takes (below 200, where 200 itself chooses the group of 199),
// "ages 45 to 200".
std::string agesText(int fromAge, int belowAge);

// The ages that choose an age group: [fromAge, belowAge) in whole years (and
// 200 itself for the group that 199 chooses).  The
// groups' ranges overlap and the library takes the last group whose range
// holds the age, so group 16, of range 17 to 25, is chosen for ages 17 to
// under 20 only; build-norms pools each recording into the group its age
// chooses, so these are also the ages a built group comes from.
std::pair<int, int> agesOfGroup(int group);

// An age group in words, the one wording of every tool: "age group 16 (ages
// 17 to under 20)", with the ages that choose it.
std::string ageGroupText(int group);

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
// recordings from dir's provenance.json when present and useProvenance) and
// warnings for groups built from few recordings or with partial norms.
void checkCoverage(const NormDatabase &db, const std::filesystem::path &dir, CheckReport &report,
                   bool useProvenance = true);

}  // namespace tq::normtool
