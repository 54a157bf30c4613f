/*
 * Converts norms between CSV text and a NormDatabase, in both directions. parseNormCsv takes one
 * band of one row per line, checks the fields from left to right, writes each accepted mean and SD
 * straight into the database and notes the line that gave it; a second pass over those notes finds
 * rows that lack bands. formatNormCsv writes the same seven fields back. Both use columnOf to
 * place a band, and rowLabel undoes what rowOf does, so a change on one side needs its match on
 * the other.
 */
#include "csv.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "support/bands.h"

namespace tq::normtool {

using namespace norms;

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A line with n commas gives n + 1 fields, empty ones included, so there is at least one and
// parseNormCsv may read f[0]. Quotes have no meaning here: a comma between them still splits. The
// fields are views into the caller's text and last only as long as it does.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        fields.push_back(trim(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return fields;
}

// from_chars stops at the first character it cannot use, so the test of the end pointer is what
// rejects "12x". It takes no leading plus sign, and a number too large for an int fails as well.
bool parseInt(std::string_view s, int &out) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A finite float, whole field; why says what is wrong otherwise.
bool parseFloat(std::string_view s, float &out, std::string &why) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) {
        why = "is empty";
        return false;
    }
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (r.ec == std::errc::result_out_of_range) {
        why = "is outside the range of a 32-bit float";
        return false;
    }
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        why = "is not a number";
        return false;
    }
    // from_chars accepts "inf" and "nan" as numbers, so they get this far and need a test of their
    // own.
    if (!std::isfinite(out)) {
        why = "is not finite";
        return false;
    }
    return true;
}

int eyesOf(std::string_view s) {
    if (equalNoCase(s, "closed")) return 0;
    if (equalNoCase(s, "open")) return 1;
    return -1;
}

// "01" .. "13", or the same code without its leading zero as spreadsheets write it.
int measureIndex(std::string_view s) {
    for (int i = 0; i < kMeasureFiles; ++i) {
        const std::string_view code = kMeasureFileTable[i].code;
        // The short form applies only to codes that begin with 0: "1" matches "01", while "11"
        // matches only itself.
        if (s == code || (code[0] == '0' && s == code.substr(1))) return i;
    }
    return -1;
}

std::string quoted(std::string_view s) {
    std::string q(1, '"');
    q.append(s.substr(0, 40));
    return q.append(s.size() > 40 ? "...\"" : "\"");
}

}  // namespace

// The four extra names share an index with a label in the table, so T7 and the label at index 7
// lead to the same row. rowLabel knows only the table, so text written back carries that label.
int positionIndex(std::string_view label) {
    static constexpr std::pair<const char *, int> kNewNames[] = {{"T7", 7}, {"T8", 11}, {"P7", 12}, {"P8", 16}};
    for (int i = 0; i < kPositions; ++i)
        if (equalNoCase(label, kPositionLabels[i])) return i;
    for (const auto &[name, index] : kNewNames)
        if (equalNoCase(label, name)) return index;
    return -1;
}

int rowOf(std::string_view field, bool pairs, std::string &why) {
    const std::size_t dash = field.find('-');
    if (!pairs) {
        const int p = positionIndex(field);
        if (p < 0) why = dash == std::string_view::npos ? "unknown position " + quoted(field)
                                                        : "a position pair " + quoted(field) + " where this measure takes one position";
        return p;
    }
    if (dash == std::string_view::npos) {
        why = "a single position " + quoted(field) + " where this measure takes a pair such as Fp1-Fp2";
        return -1;
    }
    const std::string_view left = trim(field.substr(0, dash)), right = trim(field.substr(dash + 1));
    const int a = positionIndex(left), b = positionIndex(right);
    if (a < 0 || b < 0) {
        why = "unknown position " + quoted(a < 0 ? left : right);
        return -1;
    }
    if (a == b) {
        why = "pair " + quoted(field) + " names one position twice";
        return -1;
    }
    // Refused, not swapped, because swapping alone would leave the asymmetry with the wrong sign.
    // P7-T7 gives a = 12 and b = 7, so the message asks for label 7 before label 12. Past this
    // point a < b holds, the order rowLabel searches in.
    if (a > b) {
        why = "pair " + quoted(field) + " is reversed: write " + std::string(kPositionLabels[b]) + "-" +
              kPositionLabels[a] + " (montage order; the asymmetry's sign follows it)";
        return -1;
    }
    return pairRow(a, b);
}

// Finds a pair by trying those with a < b until pairRow gives the wanted row, and returns "?" when
// none does. A single position is looked up directly, so there row must be from 0 to kPositions -
// 1.
std::string rowLabel(int row, bool pairs) {
    if (!pairs) return kPositionLabels[row];
    for (int a = 0; a < kPositions - 1; ++a)
        for (int b = a + 1; b < kPositions; ++b)
            if (pairRow(a, b) == row) return std::string(kPositionLabels[a]) + "-" + kPositionLabels[b];
    return "?";
}

// The 11-column files have one column more than the ten bands, so a band number is not always its
// column number. Code that reads or writes a band must go through here, or it may hit the reserved
// column.
int columnOf(const MeasureFile &m, int band) { return m.columns == 11 ? bandColumn(band) : band; }

// Values go into db while later lines are still unchecked, so when errors come back db may be
// partly filled and should not be used. Cells that no line names keep what they held, so db should
// start out all zero.
std::vector<CsvError> parseNormCsv(std::string_view text, NormDatabase &db, std::size_t maxErrors) {
    std::vector<CsvError> errors;
    auto fail = [&](int line, std::string message) {
        if (errors.size() < maxErrors) errors.push_back({line, std::move(message)});
    };

    // Line that gave each (file, group, row, band), 0 when not given.
    std::array<std::vector<int>, kFiles> givenAt;
    for (int f = 0; f < kFiles; ++f) givenAt[f].assign(static_cast<std::size_t>(kAgeGroups) * measureOf(f).rows * kBands, 0);

    int lineNo = 0, rows = 0;
    bool seenContent = false;
    std::size_t pos = 0;
    // pos equals the size when the text ends in a line end: one last empty line is read, and pos
    // then moves to size + 1, which ends the loop.
    while (pos <= text.size() && errors.size() < maxErrors) {
        // Lines end in LF, CR LF or a lone CR (as older spreadsheets write).
        const std::size_t end = text.find_first_of("\r\n", pos);
        const std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // CR LF must be skipped as one line end, or an empty line would be counted after each line
        // and the reported numbers would be wrong.
        pos = end == std::string_view::npos ? text.size() + 1
              : text.compare(end, 2, "\r\n") == 0 ? end + 2
                                                  : end + 1;
        ++lineNo;
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') continue;

        const std::vector<std::string_view> f = splitFields(line);
        if (!seenContent) {
            seenContent = true;
            if (equalNoCase(f[0], "eyes")) continue;  // header
        }
        ++rows;
        if (f.size() != 7) {
            fail(lineNo, "expected 7 fields (" + std::string(kCsvHeader) + "), found " + std::to_string(f.size()));
            continue;
        }
        const int eyes = eyesOf(f[0]);
        if (eyes < 0) {
            fail(lineNo, "eyes " + quoted(f[0]) + " is neither closed nor open");
            continue;
        }
        const int measure = measureIndex(f[1]);
        if (measure < 0) {
            fail(lineNo, "measure " + quoted(f[1]) + " is not one of 01 02 03 11 12 13");
            continue;
        }
        const MeasureFile &m = kMeasureFileTable[measure];
        int group = -1;
        if (!parseInt(f[2], group) || group < 0 || group >= kAgeGroups) {
            fail(lineNo, "age group " + quoted(f[2]) + " is not a whole number from 0 to 21");
            continue;
        }
        std::string why;
        const int row = rowOf(f[3], m.rows == kPositionPairs, why);
        if (row < 0) {
            fail(lineNo, why);
            continue;
        }
        int band = -1;
        if (!parseInt(f[4], band) || band < 0 || band >= kBands) {
            fail(lineNo, "band " + quoted(f[4]) + " is not a whole number from 0 to 9");
            continue;
        }
        float mean = 0, sd = 0;
        if (!parseFloat(f[5], mean, why)) {
            fail(lineNo, "mean " + quoted(f[5]) + " " + why);
            continue;
        }
        if (!parseFloat(f[6], sd, why)) {
            fail(lineNo, "sd " + quoted(f[6]) + " " + why);
            continue;
        }
        // An SD above 0 also ensures that a given row is not all zeros, even with means of 0;
        // formatNormCsv and checkValues tell rows with norms by that.
        if (!(sd > 0.0f)) {
            fail(lineNo, "sd " + quoted(f[6]) + " is not above 0 (leave a row out to give it no norms)");
            continue;
        }
        const int file = eyes * kMeasureFiles + measure;
        // Slots run by group, then row, then band, as the vectors were sized. In a file of 100
        // rows, group 2, row 3, band 4 is slot (2 * 100 + 3) * 10 + 4 = 2034. It is a reference,
        // so setting first below records the line.
        int &first = givenAt[file][(static_cast<std::size_t>(group) * m.rows + row) * kBands + band];
        if (first != 0) {
            fail(lineNo, "repeats line " + std::to_string(first) + " (same eyes, measure, group, position and band)");
            continue;
        }
        first = lineNo;
        const int column = columnOf(m, band);
        db.at(eyes, measure, group, false, row, column) = mean;
        db.at(eyes, measure, group, true, row, column) = sd;
    }
    // Stops before the band check, since each refused line would show up there a second time as a
    // missing band.
    if (!errors.empty()) return errors;
    if (rows == 0) {
        // The loop counts one empty line more after a final line end, and one for empty text,
        // which is taken off here: a header with its LF gives lineNo 2 and is reported as 1 line.
        fail(0, "no rows of norms in " + std::to_string(lineNo - (text.empty() || text.back() == '\n' || text.back() == '\r')) +
                    " line(s) (only blank lines, comments or the header): a database needs at least one row");
        return errors;
    }

    // A row given at all must give every band: a missing band would be a
    // zero SD inside a row that has norms.
    for (int file = 0; file < kFiles; ++file) {
        const MeasureFile &m = measureOf(file);
        for (int g = 0; g < kAgeGroups; ++g)
            for (int r = 0; r < m.rows; ++r) {
                const int *bands = &givenAt[file][(static_cast<std::size_t>(g) * m.rows + r) * kBands];
                int firstLine = 0;
                for (int k = 0; k < kBands; ++k)
                    if (bands[k] != 0 && (firstLine == 0 || bands[k] < firstLine)) firstLine = bands[k];
                if (firstLine == 0) continue;  // a row not given at all has no norms, which is allowed
                std::string missing;
                for (int k = 0; k < kBands; ++k)
                    if (bands[k] == 0) missing.append(" ").append(std::to_string(k));
                if (!missing.empty())
                    fail(firstLine, std::string(file < kMeasureFiles ? "closed " : "open ") + m.code + " group " +
                                        std::to_string(g) + " " + rowLabel(r, m.rows == kPositionPairs) +
                                        " lacks band(s)" + missing + "; a row must give all ten bands");
            }
    }
    return errors;
}

std::string formatNormCsv(const NormDatabase &db) {
    std::string out = std::string(kCsvHeader) + "\n";
    char line[160];
    for (int file = 0; file < kFiles; ++file) {
        const int eyes = file / kMeasureFiles, measure = file % kMeasureFiles;
        const MeasureFile &m = measureOf(file);
        for (int g = 0; g < kAgeGroups; ++g)
            for (int r = 0; r < m.rows; ++r) {
                // One non-zero mean or SD is enough to write the row, and then all ten bands are
                // written, zeros included, because parseNormCsv refuses a row that lacks a band.
                bool given = false;
                for (int k = 0; k < kBands && !given; ++k)
                    given = db.at(eyes, measure, g, false, r, columnOf(m, k)) != 0.0f ||
                            db.at(eyes, measure, g, true, r, columnOf(m, k)) != 0.0f;
                if (!given) continue;
                const std::string label = rowLabel(r, m.rows == kPositionPairs);
                for (int k = 0; k < kBands; ++k) {
                    // 9 significant digits bring every float back exactly.
                    std::snprintf(line, sizeof line, "%s,%s,%d,%s,%d,%.9g,%.9g\n", eyes == 0 ? "closed" : "open",
                                  m.code, g, label.c_str(), k,
                                  static_cast<double>(db.at(eyes, measure, g, false, r, columnOf(m, k))),
                                  static_cast<double>(db.at(eyes, measure, g, true, r, columnOf(m, k))));
                    out += line;
                }
            }
    }
    return out;
}

}  // namespace tq::normtool
