// Units of EEG samples as recordings and streams spell them, and their factor
// to microvolts: one table for the EDF reader, the LSL reader and --unit.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tq::cli {

// Factor from a unit to microvolts, or nothing for a spelling that names no
// voltage.  Spaces and tabs around the unit are ignored.  Accepted:
//   V (1e6), mV (1e3), uV, µV, μV (1), nV (1e-3): the V in either case; the
//     prefixes u and n in either case; µ as the micro sign U+00B5 (or the
//     Latin-1 byte 0xB5 that some EDF writers put there) or the Greek mu
//     U+03BC; m in lower case only, since MV and Mv are megavolts;
//   volt, millivolt, microvolt, nanovolt, also with a plural s, in any case.
std::optional<double> microvoltsPerUnit(std::string_view unit);

// For messages: the spellings above, and why a refused unit was refused
// when the reason is not plain ("MV is megavolts; millivolts are mV").
extern const char *const kVoltageUnits;
std::string refusedUnitNote(std::string_view unit);

}  // namespace tq::cli
