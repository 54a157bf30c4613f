/*
 * Turns raw EDF and BDF header values into things a reader can act on: a scale to microvolts, a
 * whole sampling rate, byte ranges to blank and readable error text. The functions share no state
 * and can be called in any order. Unit and rate values that do not pass throw an Error, while the
 * annotation scan answers a header it cannot parse with an empty list.
 */
#include "edfheader.h"

#include <cmath>
#include <cstdio>
#include <edflib.h>

#include "error.h"
#include "units.h"

namespace tq::cli {
namespace {

constexpr long long kMinRate = 100, kMaxRate = 2048;

}  // namespace

double microvoltsPer(std::string_view dimension, std::string_view label) {
    if (const auto factor = microvoltsPerUnit(dimension)) return *factor;
    throw Error("channel '" + std::string(label) + "' is in '" + std::string(dimension) + "', not a voltage (" +
                kVoltageUnits + refusedUnitNote(dimension) + "); correct the physical dimension in the header");
}

void checkRate(long long rate) {
    if (rate < kMinRate || rate > kMaxRate)
        throw Error("sampling rate " + std::to_string(rate) + " Hz lies outside 100 to 2048 Hz");
}

int wholeRate(long long samplesPerRecord, long long recordDuration100ns, std::string_view label) {
    // Turning away a zero duration here keeps the remainder and division below from dividing by
    // zero.
    if (samplesPerRecord <= 0 || recordDuration100ns <= 0)
        throw Error("channel '" + std::string(label) + "' has no samples or its data records no duration");
    // Multiplying before dividing keeps the test in exact integers. 50 samples in a record of
    // 5000000 units scale to 500000000, which divides evenly to 100 Hz; 1001 samples in 100000000
    // units leave a remainder (100.1 Hz) and are refused.
    const long long scaled = samplesPerRecord * EDFLIB_TIME_DIMENSION;
    if (scaled % recordDuration100ns != 0) {
        char rate[64];
        std::snprintf(rate, sizeof rate, "%.6g", static_cast<double>(scaled) / static_cast<double>(recordDuration100ns));
        throw Error("channel '" + std::string(label) + "' is sampled at " + rate +
                    " Hz, not a whole number of samples per second");
    }
    const long long rate = scaled / recordDuration100ns;
    if (rate < kMinRate || rate > kMaxRate)
        throw Error("channel '" + std::string(label) + "' is sampled at " + std::to_string(rate) +
                    " Hz, outside 100 to 2048 Hz");
    return static_cast<int>(rate);
}

std::vector<std::pair<std::size_t, std::size_t>> strayAnnotationFields(std::string_view header) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // The fixed part of the header is 256 bytes; without all of it the substr calls at 192 and 252
    // could throw or read a cut field.
    if (header.size() < 256) return ranges;
    const std::string_view kind = header.substr(192, 5);
    if (kind != "EDF+C" && kind != "EDF+D" && kind != "BDF+C" && kind != "BDF+D") return ranges;
    int ns = 0;
    // The signal count is left-aligned and padded with spaces, so "23  " gives 23. A field that
    // starts with a space leaves 0, which the next check rejects.
    for (char c : header.substr(252, 4)) {
        if (c == ' ') break;
        if (c < '0' || c > '9') return ranges;
        ns = ns * 10 + (c - '0');
    }
    // Each signal has 256 header bytes, so this length puts every offset computed below inside the
    // header.
    if (ns <= 0 || header.size() < 256 + 256 * static_cast<std::size_t>(ns)) return ranges;
    const std::size_t n = static_cast<std::size_t>(ns);
    for (std::size_t k = 0; k < n; ++k) {
        const std::string_view label = header.substr(256 + 16 * k, 16);
        if (label != "EDF Annotations " && label != "BDF Annotations ") continue;
        // Header fields are grouped by kind, not by signal: all labels (16 bytes each), then all
        // transducers (80 each), with the prefilters starting 136 bytes per signal in. For n = 3
        // and k = 2 the offsets are 464 and 824.
        const std::size_t fields[2] = {256 + 16 * n + 80 * k, 256 + 136 * n + 80 * k};  // transducer, prefilter
        for (std::size_t at : fields)
            if (header.substr(at, 80).find_first_not_of(' ') != std::string_view::npos) ranges.emplace_back(at, 80);
    }
    return ranges;
}

std::string edfOpenError(int code) {
    switch (code) {
        case EDFLIB_MALLOC_ERROR: return "out of memory while reading the header";
        case EDFLIB_NO_SUCH_FILE_OR_DIRECTORY: return "no such file or it cannot be opened";
        case EDFLIB_FILE_CONTAINS_FORMAT_ERRORS:
            return "not a valid EDF, EDF+ or BDF file (malformed header, or the file is truncated)";
        case EDFLIB_MAXFILES_REACHED: return "too many files open";
        case EDFLIB_FILE_READ_ERROR: return "too short for an EDF, EDF+ or BDF file, or unreadable";
        case EDFLIB_FILE_ALREADY_OPENED: return "the file is already open";
        case EDFLIB_FILETYPE_ERROR: return "not an EDF, EDF+ or BDF file";
        case EDFLIB_NUMBER_OF_SIGNALS_INVALID: return "the header gives an invalid number of channels";
        case EDFLIB_FILE_IS_DISCONTINUOUS: return "discontinuous EDF+D/BDF+D recordings are not supported";
        case EDFLIB_INVALID_READ_ANNOTS_VALUE: return "internal error reading annotations";
        case EDFLIB_ARCH_ERROR: return "EDFlib does not support this machine";
        // A code not listed keeps its number in the text, so it can still be looked up.
        default: return "unreadable (EDFlib error " + std::to_string(code) + ")";
    }
}

}  // namespace tq::cli
