// A whole normative database in memory (both eyes states, six measure files
// each) and its reading, writing and dating on disk.
#pragma once
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "norms/normFormat.h"

namespace tq::normtool {

constexpr int kEyesStates = 2;
constexpr int kFiles = kEyesStates * norms::kMeasureFiles;

// File name of database file i (0..11: eyes state major, measure minor).
std::string fileNameOf(int file);
inline const norms::MeasureFile &measureOf(int file) { return norms::kMeasureFileTable[file % norms::kMeasureFiles]; }

struct NormDatabase {
    // Per file: 22 groups of (mean block, SD block), rows x columns floats,
    // in file order and unscrambled.  Starts all zero (no norms anywhere).
    std::array<std::vector<float>, kFiles> values;

    NormDatabase();
    float &at(int eyes, int measure, int group, bool sd, int row, int column);
    float at(int eyes, int measure, int group, bool sd, int row, int column) const;
    bool operator==(const NormDatabase &) const;
};

// Whether a row of a measure file (0..5) has norms in one age group and eyes
// state, by the library's own test: the SD of band 0 is not at or below 0 (a
// row left all zero has none; a NaN counts as present, as the library takes it).
bool rowHasNorms(const NormDatabase &db, int eyes, int measure, int group, int row);

// A file's bytes as stored (blocks scrambled) and back.  decodeFile returns
// false when the byte count is not the file's full size.
std::vector<unsigned char> encodeFile(const NormDatabase &db, int file);
bool decodeFile(const std::vector<unsigned char> &bytes, NormDatabase &db, int file);

// Reads all twelve files; throws std::runtime_error naming the first file
// that is missing, unreadable or of the wrong size.
NormDatabase readDatabase(const std::filesystem::path &dir);

// Writes all twelve files with the accepted date.  Every target must be a
// regular file or absent; each earlier file is kept aside (hard link or copy)
// and every new one written under a temporary name before any is renamed into
// place, and a rename that fails puts the earlier ones back, so a failure
// leaves the directory's earlier database as it was, never a mix of two.
void writeDatabase(const std::filesystem::path &dir, const NormDatabase &db);

// The accepted last-write time: 15 June 2002, 12:00 UTC.
std::chrono::sys_seconds acceptedTime();
void stampFile(const std::filesystem::path &file);
void stampDatabase(const std::filesystem::path &dir);  // throws if a file is missing
std::chrono::year_month_day lastWriteDateUtc(const std::filesystem::path &file);
bool dateAccepted(const std::chrono::year_month_day &date);

// Marks a directory as holding a synthetic database (a text file the loader
// never opens).
constexpr const char *kSyntheticMarker = "SYNTHETIC.txt";

}  // namespace tq::normtool
