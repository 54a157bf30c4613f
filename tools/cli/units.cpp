#include "units.h"

namespace tq::cli {
namespace {

struct Spelling {
    std::string_view text;
    double microvolts;
};

// Compared in ASCII lower case: no prefix here has an upper-case twin with
// another meaning (U and N are no SI prefixes).
constexpr Spelling kAnyCase[] = {
    {"v", 1e6},           {"uv", 1},         {"nv", 1e-3},
    {"volt", 1e6},        {"volts", 1e6},    {"millivolt", 1e3}, {"millivolts", 1e3},
    {"microvolt", 1},     {"microvolts", 1}, {"nanovolt", 1e-3}, {"nanovolts", 1e-3},
};

// Compared as written but for the V: m is milli, M mega; the micro signs have
// no case.
constexpr Spelling kPrefixAsWritten[] = {
    {"mv", 1e3},
    {"\xc2\xb5v", 1},  // µ, U+00B5 MICRO SIGN in UTF-8
    {"\xb5v", 1},      // the same in Latin-1
    {"\xce\xbcv", 1},  // μ, U+03BC GREEK SMALL LETTER MU in UTF-8
};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = lowerAscii(c);
    return out;
}

}  // namespace

const char *const kVoltageUnits = "uV, \xc2\xb5V, \xce\xbcV, mV, V or nV, or volts, millivolts, microvolts or nanovolts";

std::optional<double> microvoltsPerUnit(std::string_view unit) {
    const std::string_view u = trimmed(unit);
    const std::string folded = lowerAscii(u);
    for (const Spelling &s : kAnyCase)
        if (folded == s.text) return s.microvolts;
    if (u.empty()) return std::nullopt;
    // Only the V's case is free.
    const std::string prefixAsWritten = std::string(u.substr(0, u.size() - 1)) + lowerAscii(u.back());
    for (const Spelling &s : kPrefixAsWritten)
        if (prefixAsWritten == s.text) return s.microvolts;
    return std::nullopt;
}

std::string refusedUnitNote(std::string_view unit) {
    const std::string_view u = trimmed(unit);
    if (u == "MV" || u == "Mv") return "; " + std::string(u) + " is megavolts, millivolts are mV";
    return "";
}

}  // namespace tq::cli
