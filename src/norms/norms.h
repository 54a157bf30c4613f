#pragma once
#include <cstddef>
#include <cstdint>

#include "../support/bands.h"
#include "../support/table.h"

namespace tq {

// A whole database already in memory: the twelve files' bytes as stored
// (scrambled), eyes state major and measure file minor ("01155C" .. "13155C",
// then "01255C" ..).  The project's own tools read a database once, check what
// it covers, and open the session on those same bytes.
struct NormImage {
    static constexpr int kFiles = 12;
    const unsigned char *bytes[kFiles] = {};
    std::size_t size[kFiles] = {};
};

// The loader's results.  The session maps every failure to its own code.
enum NormCode : int32_t {
    kNormsLoaded = 1,
    kNormsNoMemory = -4,   // a scratch table or a file's path could not be allocated
    kNormsUnreadable = -31,  // a file missing, short or unreadable (or absent from the image)
    kNormsDateRefused = -32,  // a file dated outside the accepted months
};

// One session's norms: a mean and an SD table per measure, [nch][kBands] for
// the channel measures and [npairs][kBands] for the pair measures, in
// database units (log10 for the channel measures).  A row left all zero
// means no norms for that channel or pair.
struct NormTables {
    // [nch][kBands]; ratio by ratio slot.  These and their reciprocals below
    // hold one spare row of zeros, so that a vector may read past the last
    // channel.
    Table<float> meanAbsPower, meanRelPower, meanRatio;
    // The pair measures' means, [npairs][kBands] each, in one block:
    // asymmetry, phase and coherence, kPairRows rows apart (pairMeans owns
    // them).
    Table<float> pairMeans;
    TableRows<float> meanAsymmetry, meanPhase, meanCoherence;
    Table<float> sdAbsPower, sdRelPower, sdRatio;
    Table<float> sdAsymmetry, sdCoherence, sdPhase;
    // 1/sd of every norm above, in double, formed once when the norms are
    // read: a Z-score is (x - mean) * (1/sd), a multiplication per value
    // where a division would cost several times more.  Same shapes as the sd
    // tables; the pair measures' in one block as their means are.
    Table<double> invSdAbsPower, invSdRelPower, invSdRatio;
    Table<double> pairInvSd;
    TableRows<double> invSdAsymmetry, invSdPhase, invSdCoherence;
    // Whether every channel row, every pair row and every pair's coherence
    // row has norms (the first SD of its row not at or below 0: sdAbsPower,
    // sdAsymmetry, sdCoherence), formed with the reciprocals; the scorer then
    // copies those outputs without looking at each row.
    bool everyChannelNormed = false, everyPairNormed = false, everyCoherenceNormed = false;

    // Every table zero-filled for nch channels; false when the heap refused any
    // (all are attempted).
    bool allocate(int32_t nch);
    void release() { *this = NormTables{}; }
    // invSd* = 1/sd* for every value, and the every*Normed flags, once the
    // norms are loaded.
    void formReciprocals(int32_t nch);
};

// Reads the norms of nch channels in montage positions chOrder, for the age's
// group and the eyes state, into tables allocated for nch: from TQNORM beside
// the library, or from image when it is not null (no dates there).
NormCode readNorms(NormTables &tables, int32_t nch, const int8_t *chOrder, float age, int8_t eyesStatus,
                   const NormImage *image = nullptr);

// Undoes the database's byte scramble of one block of rows x columns floats
// held in a table of row pointers (which may be wider than the block).
void RestoreDataByteOrder(float **table, int32_t columns, int32_t rows, int32_t swapCount, int32_t swapStride,
                          int32_t swapOffset);

// 102-point amplifier gain curve, 0.5 Hz apart; 0 for a code without one.
int32_t FillCorrFacArray(int32_t hardware, double curve[102]);

// Per-band mean of the curve (squared first when powerMode is 1); 0 and
// factors untouched for a code without a curve.
int32_t BandCorrectionFactors(int32_t hardware, double factors[kBands], int32_t powerMode);

}  // namespace tq
