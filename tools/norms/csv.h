// The text form of a normative database: one line per eyes state, measure,
// age group, position (or position pair) and band, holding mean and SD.
//
//   eyes,measure,group,position,band,mean,sd
//   closed,01,10,O1,2,1.61,0.24
//   open,11,10,F3-F4,2,0,31.5
//
// The parser takes a whole text buffer and never throws, so a fuzz target can
// call it directly.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "database.h"

namespace tq::normtool {

constexpr const char *kCsvHeader = "eyes,measure,group,position,band,mean,sd";

struct CsvError {
    int line;  // 1-based; the line of the row in question for whole-row errors; 0 for the whole text
    std::string message;
};

// Fills db (which should start all zero) from the text; returns the errors
// found, at most maxErrors, empty on success.  On errors db is partly filled
// and must not be written.  A text without a single row is an error.
std::vector<CsvError> parseNormCsv(std::string_view text, NormDatabase &db, std::size_t maxErrors = 20);

// Every row that holds any non-zero value, all ten bands, in file order:
// parseNormCsv(formatNormCsv(db)) gives db back bit for bit (column 8 of the
// 11-column files excepted, which the text form does not carry).
std::string formatNormCsv(const NormDatabase &db);

// Montage position 0..18 for a label (case-insensitive; T7 T8 P7 P8 are
// taken for T3 T4 T5 T6), or -1.
int positionIndex(std::string_view label);

// Database row of a label, or a pair "A-B" with A before B in montage order;
// -1 and a reason when it is neither.
int rowOf(std::string_view field, bool pairs, std::string &why);
std::string rowLabel(int row, bool pairs);

// File column of band (or ratio slot) 0..9.
int columnOf(const norms::MeasureFile &m, int band);

}  // namespace tq::normtool
