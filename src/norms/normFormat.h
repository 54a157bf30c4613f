// The normative database format, shared by the library, taliqor-norms and the
// tests.  Twelve headerless files in TQNORM beside the library, one per
// measure code and eyes state; each holds 22 age groups of a mean block and an
// SD block of rows x columns little-endian float32, byte-scrambled per block.
#pragma once
#include <cstdint>

namespace tq::norms {

// Byte scramble of every block: for n = swapCount-1 .. 0 the loader exchanges
// bytes (swapOffset + swapStride*n) mod N and n mod N; a writer takes n upward.
constexpr int32_t kSwapCount = 397;
constexpr int32_t kSwapStride = 7;
constexpr int32_t kSwapOffset = 13;

// A file's last-write date (UTC) must lie in this year and one of these months.
constexpr int kAcceptedYear = 2002;
constexpr int kAcceptedMonths[2] = {6, 7};

constexpr int kAgeGroups = 22;
constexpr int kPositions = 19;
constexpr int kPositionPairs = 171;
constexpr int kReservedColumn = 8;  // of the 11-column files: never read, written as 0.0

// Montage positions 0..18 in database row order (old temporal names; the
// new ones are T7, T8, P7, P8).
inline constexpr const char *kPositionLabels[kPositions] = {
    "Fp1", "Fp2", "F7", "F3", "Fz", "F4", "F8", "T3", "C3", "Cz",
    "C4",  "T4",  "T5", "P3", "Pz", "P4", "T6", "O1", "O2"};

struct AgeGroup {
    int lower, upper;  // years, [lower, upper)
};
inline constexpr AgeGroup kAgeGroupBounds[kAgeGroups] = {
    {0, 2},   {1, 3},   {2, 4},   {3, 5},   {4, 6},   {5, 7},   {6, 8},   {7, 9},
    {8, 10},  {9, 11},  {10, 12}, {11, 13}, {12, 14}, {13, 15}, {14, 16}, {15, 20},
    {17, 25}, {20, 30}, {25, 35}, {30, 40}, {35, 50}, {45, 100}};

// The last group whose range holds the age; group 21 when none does (also NaN).
inline int ageGroup(float age) {
    int g = kAgeGroups - 1;
    for (int i = 0; i < kAgeGroups; ++i)
        if (kAgeGroupBounds[i].lower <= age && age < kAgeGroupBounds[i].upper) g = i;
    return g;
}

struct MeasureFile {
    const char *code;  // "01" .. "13"
    int rows;          // 19 positions or 171 position pairs
    int columns;       // 11, or 10 for the ratios
};
constexpr int kMeasureFiles = 6;
inline constexpr MeasureFile kMeasureFileTable[kMeasureFiles] = {
    {"01", kPositions, 11},     {"02", kPositions, 11},     {"03", kPositions, 10},
    {"11", kPositionPairs, 11}, {"12", kPositionPairs, 11}, {"13", kPositionPairs, 11}};

// eyesStatus 0 (eyes closed) reads digit '1', 1 (eyes open) digit '2'.
constexpr char eyesDigit(int eyesStatus) { return eyesStatus == 0 ? '1' : '2'; }

// File name: code, eyes digit, "55C" -> e.g. "01155C".  out must hold 7 chars.
inline void fileName(const MeasureFile &m, int eyesStatus, char out[7]) {
    out[0] = m.code[0];
    out[1] = m.code[1];
    out[2] = eyesDigit(eyesStatus);
    out[3] = '5';
    out[4] = '5';
    out[5] = 'C';
    out[6] = '\0';
}

// Band column of an 11-column file for library band k (0..9); column 8 is skipped.
constexpr int bandColumn(int band) { return band < 8 ? band : band + 1; }

// Row of position pair (a, b), a < b, in the 171-row files.
constexpr int pairRow(int a, int b) { return a * (37 - a) / 2 + (b - a - 1); }

constexpr long blockBytes(const MeasureFile &m) { return static_cast<long>(m.rows) * m.columns * 4; }
constexpr long meanOffset(const MeasureFile &m, int group) { return group * blockBytes(m) * 2; }
constexpr long fileBytes(const MeasureFile &m) { return kAgeGroups * blockBytes(m) * 2; }

// Exchanges of the scramble, over a block's bytes in file order.  restore=true
// undoes what restore=false (the writer's order) did.
inline void scrambleBytes(unsigned char *bytes, long n, bool restore) {
    for (int32_t i = 0; i < kSwapCount; ++i) {
        const int32_t step = restore ? kSwapCount - 1 - i : i;
        const long x = (kSwapOffset + static_cast<long>(kSwapStride) * step) % n;
        const long y = step % n;
        const unsigned char t = bytes[x];
        bytes[x] = bytes[y];
        bytes[y] = t;
    }
}

}  // namespace tq::norms
