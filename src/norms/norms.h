#pragma once
#include <cstddef>
#include <cstdint>

#include "../support/bands.h"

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

// Loads the session's twelve norm tables from TQNORM beside the library, or
// from image when it is not null (no dates there): 1, or -15, -5, -4, -32
// (date refused) or -31 (file missing, short or unreadable).
int32_t Taliqor_MnSD(int32_t handle, int32_t nch, const int8_t *chOrder, float age, int8_t eyesStatus,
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
