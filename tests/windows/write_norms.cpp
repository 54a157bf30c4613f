// Writes a complete normative database (twelve files in <dir>/TQNORM) for the
// Windows tests, in the library's file format.  The values vary with eyes
// state, age group, row and column, so a file, group, row or column read from
// the wrong place changes the Z-scores.  Written by taliqor-norms' own
// writer; a copy keeps no date, so whoever copies the files stamps them.
//   write_norms <dir>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "../../tools/norms/database.h"
#include "norms/normFormat.h"

namespace {

using namespace tq::norms;

// Plausible mean and SD per measure file (index into kMeasureFileTable).
float normValue(int eyes, int file, int group, int row, int col, bool sd) {
    const float e = 0.03f * static_cast<float>(eyes), g = 0.01f * static_cast<float>(group);
    if (kMeasureFileTable[file].columns == 11 && col == kReservedColumn)
        return sd ? 1e-6f : 1e6f;  // never read: a Z-score built from it would stand out
    switch (file) {
    case 0:  // log10 absolute power
        return sd ? 0.2f + 0.01f * ((row * 3 + col) % 7) : 0.5f + 0.1f * ((row + col) % 5) + e + g;
    case 1:  // log10 relative power, percent
        return sd ? 0.15f + 0.01f * (col % 5) : 1.0f + 0.05f * ((row + 2 * col) % 6) - e + g;
    case 2:  // log10 power ratio
        return sd ? 0.2f + 0.01f * (row % 4) : -0.2f + 0.05f * ((row + col) % 9) + e - g;
    case 3:  // asymmetry
        return sd ? 8.0f + static_cast<float>((row + col) % 5) : 1.5f * static_cast<float>(row % 11 - 5) + 0.2f * col + e;
    case 4:  // coherence, percent
        return sd ? 10.0f + static_cast<float>(row % 3) : 40.0f + static_cast<float>(row % 20 + col) + g;
    default:  // phase, degrees
        return sd ? 15.0f + static_cast<float>(col % 4) : 30.0f + static_cast<float>(row % 40 + 2 * col) - g;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_norms <dir>\n");
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "TQNORM";
    try {
        tq::normtool::writeDatabase(folder, tq::normtool::databaseFrom(normValue));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "write_norms: %s\n", e.what());
        return 1;
    }
    return 0;
}
