#include <cstdio>
#include <cstring>

#include "../support/MATRIX_M.h"
#include "norms.h"
#include "normFormat.h"
#include "platform.h"

namespace tq {

using namespace norms;

void RestoreDataByteOrder(float **table, int32_t columns, int32_t rows, int32_t swapCount, int32_t swapStride,
                          int32_t swapOffset) {
    const long rowBytes = static_cast<long>(columns) * 4;
    const long n = rowBytes * rows;
    if (n <= 0) return;
    auto byteAt = [&](long i) -> unsigned char & {
        return reinterpret_cast<unsigned char *>(table[i / rowBytes])[i % rowBytes];
    };
    for (long k = static_cast<long>(swapCount) - 1; k >= 0; --k) {
        const long x = (swapOffset + swapStride * k) % n;
        const long y = k % n;
        if (x == y) continue;
        const unsigned char t = byteAt(x);
        byteAt(x) = byteAt(y);
        byteAt(y) = t;
    }
}

namespace {

// Reads one block of rows x columns 4-byte values, in file order, into the
// first rows and columns of the table; false on a short read.  The bytes stay
// as stored until RestoreDataByteOrder has undone the scramble; the file's
// little-endian floats are then the host's (the library supports only
// little-endian hosts).
bool readBlock(std::FILE *f, float **table, int rows, int columns) {
    for (int r = 0; r < rows; ++r)
        if (std::fread(table[r], 4, static_cast<std::size_t>(columns), f) != static_cast<std::size_t>(columns))
            return false;
    return true;
}

// Reads one block from a file held in memory, at offset; false when the file
// ends before the block does.
bool readBlock(const unsigned char *bytes, std::size_t size, long offset, float **table, int rows, int columns) {
    const std::size_t rowBytes = static_cast<std::size_t>(columns) * 4;
    if (offset < 0 || static_cast<std::size_t>(offset) > size || size - offset < rowBytes * rows) return false;
    for (int r = 0; r < rows; ++r) std::memcpy(table[r], bytes + offset + rowBytes * r, rowBytes);
    return true;
}

// The mean and SD blocks of one age group, from TQNORM or from the image.
NormCode readGroup(const MeasureFile &m, int code, int8_t eyesStatus, int group, const NormImage *image, float **mean,
                  float **sd) {
    if (image != nullptr) {
        const int file = (eyesStatus == 0 ? 0 : 1) * kMeasureFiles + code;
        const unsigned char *bytes = image->bytes[file];
        const std::size_t size = image->size[file];
        const long at = meanOffset(m, group);
        return bytes != nullptr && readBlock(bytes, size, at, mean, m.rows, m.columns) &&
                       readBlock(bytes, size, at + blockBytes(m), sd, m.rows, m.columns)
                   ? kNormsLoaded
                   : kNormsUnreadable;
    }
    char name[7];
    fileName(m, eyesStatus, name);
    // The date is checked first: a file dated outside the accepted months is
    // refused as such even when it could not be read.
    const platform::NormFile nf = platform::openNormFile(name);
    if (nf.noPath) return kNormsNoMemory;
    if (nf.dated &&
        (nf.year != kAcceptedYear || (nf.month != kAcceptedMonths[0] && nf.month != kAcceptedMonths[1]))) {
        if (nf.file != nullptr) std::fclose(nf.file);
        return kNormsDateRefused;
    }
    std::FILE *f = nf.file;
    if (f == nullptr) return kNormsUnreadable;
    // A short file or failed read must not leave unread values as norms.
    const bool ok = std::fseek(f, meanOffset(m, group), SEEK_SET) == 0 && readBlock(f, mean, m.rows, m.columns) &&
                    readBlock(f, sd, m.rows, m.columns);
    std::fclose(f);
    return ok ? kNormsLoaded : kNormsUnreadable;
}

struct Tables {
    float **mean, **sd;
};

Tables tablesFor(NormTables &s, int code) {
    switch (code) {
        case 0: return {s.meanAbsPower, s.sdAbsPower};
        case 1: return {s.meanRelPower, s.sdRelPower};
        case 2: return {s.meanRatio, s.sdRatio};
        case 3: return {s.meanAsymmetry, s.sdAsymmetry};
        case 4: return {s.meanCoherence, s.sdCoherence};
        default: return {s.meanPhase, s.sdPhase};
    }
}

void copyRow(const MeasureFile &m, const float *mean, const float *sd, float *toMean, float *toSd, double meanSign) {
    for (int k = 0; k < kBands; ++k) {
        const int col = m.columns == 11 ? bandColumn(k) : k;
        toMean[k] = static_cast<float>(meanSign * mean[col]);
        toSd[k] = sd[col];
    }
}

void mapChannels(const MeasureFile &m, float **mean, float **sd, Tables to, int32_t nch, const int8_t *chOrder) {
    for (int32_t k = 0; k < nch; ++k) {
        const int pos = chOrder[k];
        if (pos < 0 || pos >= kPositions) continue;
        copyRow(m, mean[pos], sd[pos], to.mean[k], to.sd[k], 1.0);
    }
}

void mapPairs(const MeasureFile &m, bool isAsymmetry, float **mean, float **sd, Tables to, int32_t nch,
              const int8_t *chOrder) {
    int32_t p = 0;
    for (int32_t i = 0; i < nch - 1; ++i) {
        for (int32_t j = i + 1; j < nch; ++j, ++p) {
            const int a = chOrder[i], b = chOrder[j];
            if (a < 0 || b < 0 || a >= kPositions || b >= kPositions || a == b) continue;
            // A pair reversed against the database reads (b, a); only the
            // asymmetry changes sign with the order of the two channels.
            const bool reversed = a > b;
            const int row = reversed ? pairRow(b, a) : pairRow(a, b);
            copyRow(m, mean[row], sd[row], to.mean[p], to.sd[p], reversed && isAsymmetry ? -1.0 : 1.0);
        }
    }
}

}  // namespace

bool NormTables::allocate(int32_t nch) {
    *this = NormTables{};
    const int32_t np = pairCount(nch);
    Table<float> *const channelMean[] = {&meanAbsPower, &meanRelPower, &meanRatio};
    Table<float> *const channelSd[] = {&sdAbsPower, &sdRelPower, &sdRatio};
    Table<float> *const pairSd[] = {&sdAsymmetry, &sdCoherence, &sdPhase};
    Table<double> *const inverse[] = {&invSdAbsPower, &invSdRelPower, &invSdRatio};
    bool ok = true;
    for (Table<float> *t : channelMean) ok = t->allocate(nch + 1, kBands) && ok;
    for (Table<float> *t : channelSd) ok = t->allocate(nch, kBands) && ok;
    for (Table<float> *t : pairSd) ok = t->allocate(np, kBands) && ok;
    for (Table<double> *t : inverse) ok = t->allocate(nch + 1, kBands) && ok;
    TableRows<float> *const means[] = {&meanAsymmetry, &meanPhase, &meanCoherence};
    TableRows<double> *const inverses[] = {&invSdAsymmetry, &invSdPhase, &invSdCoherence};
    ok = allocateParts(pairMeans, means, np, kPairRows, kBands) && ok;
    ok = allocateParts(pairInvSd, inverses, np, kPairRows, kBands) && ok;
    return ok;
}

void NormTables::formReciprocals(int32_t nch) {
    const int32_t np = pairCount(nch);
    float **const sd[6] = {sdAbsPower, sdRelPower, sdRatio, sdAsymmetry, sdCoherence, sdPhase};
    double **const inv[6] = {invSdAbsPower, invSdRelPower, invSdRatio, invSdAsymmetry, invSdCoherence, invSdPhase};
    for (int t = 0; t < 6; ++t)
        for (int32_t r = 0; r < (t < 3 ? nch : np); ++r)
            for (int k = 0; k < kBands; ++k) inv[t][r][k] = 1.0 / static_cast<double>(sd[t][r][k]);
    const auto every = [](float *const *rows, int32_t n) {
        for (int32_t r = 0; r < n; ++r)
            if (rows[r][0] <= 0.0f) return false;
        return true;
    };
    everyChannelNormed = every(sdAbsPower, nch);
    everyPairNormed = every(sdAsymmetry, np);
    everyCoherenceNormed = every(sdCoherence, np);
}

NormCode readNorms(NormTables &tables, int32_t nch, const int8_t *chOrder, float age, int8_t eyesStatus,
                   const NormImage *image) {
    const int group = ageGroup(age);
    // Scratch for one measure's blocks as the files hold them, every
    // position or position pair.
    Table<float> mean, sd;
    const bool haveMean = mean.allocate(kPositionPairs, 11);
    const bool haveSd = sd.allocate(kPositionPairs, 11);
    if (!haveMean || !haveSd) return kNormsNoMemory;

    for (int code = 0; code < kMeasureFiles; ++code) {
        const MeasureFile &m = kMeasureFileTable[code];
        const NormCode result = readGroup(m, code, eyesStatus, group, image, mean, sd);
        if (result != kNormsLoaded) return result;
        RestoreDataByteOrder(mean, m.columns, m.rows, kSwapCount, kSwapStride, kSwapOffset);
        RestoreDataByteOrder(sd, m.columns, m.rows, kSwapCount, kSwapStride, kSwapOffset);

        const Tables to = tablesFor(tables, code);
        if (m.rows == kPositions)
            mapChannels(m, mean, sd, to, nch, chOrder);
        else
            mapPairs(m, code == 3, mean, sd, to, nch, chOrder);
    }
    return kNormsLoaded;
}

}  // namespace tq
