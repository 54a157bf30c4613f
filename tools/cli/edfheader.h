// Checks on what an EDF, EDF+ or BDF header says, kept apart from the file
// reading so that they can be exercised on any header values.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq::cli {

// Factor from a channel's physical dimension to microvolts, by the one table
// of units (units.h).  Error naming the channel for anything else.
double microvoltsPer(std::string_view dimension, std::string_view label);

// Samples per second from samples per data record and the record duration in
// EDFlib's 100 ns units.  Error unless it is a whole number from 100 to 2048.
int wholeRate(long long samplesPerRecord, long long recordDuration100ns, std::string_view label);

// The rate check on its own, for rates given on the command line.
void checkRate(long long rate);

// Header fields that EDF+ and BDF+ require blank in an annotation signal but
// that some writers fill (transducer, prefilter: "HP:0Hz LP:0Hz N:0Hz" in
// every PhysioNet eegmmidb file).  EDFlib refuses such files.  Takes the
// whole header (256 + 256 per signal bytes, or less) and returns the byte
// ranges {offset, length} to blank; none when the header is not EDF+/BDF+.
std::vector<std::pair<std::size_t, std::size_t>> strayAnnotationFields(std::string_view header);

// What an EDFlib open error code means.
std::string edfOpenError(int code);

}  // namespace tq::cli
