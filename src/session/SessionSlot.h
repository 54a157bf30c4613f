// Everything a session keeps between calls, and the two slots shared by the
// 2-, 4- and 19-channel variants.
#pragma once
#include <cstdint>

#include "../demod/compDemod.h"

namespace tq {

struct SessionSlot {
    double **inPhase = nullptr;      // [kBands][nch] latest demodulator outputs
    double **quadrature = nullptr;   // [kBands][nch]
    // Rings are stored slot-major: row r holds everything sample r wrote,
    // [npairs][kBands] (or [nch][kBands]) values in pair (channel) order.  See kRingLayout.
    double **coSpectrumRing = nullptr;    // [W][npairs * kBands]
    double **quadSpectrumRing = nullptr;  // [W][npairs * kBands]
    double **powerRing = nullptr;         // [W][nch * kBands]
    double **coSpectrumSum = nullptr;      // [npairs][kBands] running sums of the rings
    double **quadSpectrumSum = nullptr;
    double **powerSum = nullptr;           // [nch][kBands]
    // Sums of the values written since the ring last wrapped.  At each wrap
    // they hold the exact window sum and replace the running sums, so the
    // rounding left by subtracting outgoing values (large after an artefact)
    // never outlives one window.
    double **coSpectrumSumNext = nullptr;    // [npairs][kBands]
    double **quadSpectrumSumNext = nullptr;  // [npairs][kBands]
    double **powerSumNext = nullptr;         // [nch][kBands]
    int32_t ringPos = 0;       // ring slot the next sample overwrites (the oldest)
    int32_t windowLength = 0;  // W = sr/2
    int32_t sampleCount = 0;   // accepted samples, held once it reaches W
    float **meanAbsPower = nullptr;   // [nch][kBands] log10 scale
    float **meanRelPower = nullptr;   // [nch][kBands] log10 scale
    float **meanRatio = nullptr;      // [nch][kBands] log10 scale, by ratio slot
    float **meanAsymmetry = nullptr;  // [npairs][kBands]
    float **meanCoherence = nullptr;  // [npairs][kBands]
    float **meanPhase = nullptr;      // [npairs][kBands]
    float **sdAbsPower = nullptr, **sdRelPower = nullptr, **sdRatio = nullptr;
    float **sdAsymmetry = nullptr, **sdCoherence = nullptr, **sdPhase = nullptr;
    // 1/sd of every norm above, in double, formed once when the norms are
    // read: a Z-score is (x - mean) * (1/sd), a multiplication per value
    // where a division would cost several times more.  Same shapes as the sd
    // tables.
    double **invSdAbsPower = nullptr, **invSdRelPower = nullptr, **invSdRatio = nullptr;
    double **invSdAsymmetry = nullptr, **invSdCoherence = nullptr, **invSdPhase = nullptr;
    int8_t slotState = 0;  // nch of the variant that opened the slot, 0 when free
    double bandCorrection[kBands] = {};
    // Each session demodulates through its own state, so two open sessions
    // never share oscillators, filters or histories.
    DemodulatorState demod;
};

constexpr int32_t pairCount(int32_t nch) { return nch * (nch - 1) / 2; }

// Each sample reads and overwrites one value per pair (channel) and band: 3,610
// values at 19 channels.  Stored [pair][band][W], those values lie W doubles
// apart and every one is a cache miss; stored slot-major they are one
// contiguous row that the sample streams through in vectors.  Value (p, k) of
// ring slot r is ring[r][p * kBands + k].
constexpr int32_t ringIndex(int32_t p, int32_t k) { return p * kBands + k; }

// Slot h (1 or 2) and its in-use flag; nullptr for any other handle.
SessionSlot *Taliqor_Slot(int32_t handle);
int32_t *Taliqor_SlotInUse(int32_t handle);
// The flag read atomically, as another thread's Initial may be testing it;
// false for any other handle.
bool Taliqor_SlotHeld(int32_t handle);

void Taliqor_InitializeSessionInfo(int32_t handle);
void Taliqor_FreeMemory(int32_t handle);

}  // namespace tq
