// The nine entry points: three variants of one engine over two shared slots.
#include "taliqor.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "../measures/measures.h"
#include "../norms/norms.h"
#include "../support/MATRIX_M.h"
#include "SessionSlot.h"
#include "openSession.h"

namespace tq {

namespace {

// All zero at load; a slot's handle is its index + 1.
SessionSlot g_slots[2];
int32_t g_slotInUse[2];

bool validHandle(int32_t handle) { return handle == 1 || handle == 2; }

// The in-use flags are the only state two sessions share.  They are taken
// and given back atomically, so that two threads opening sessions at once
// each get a slot of their own (or -3); a slot's record belongs to whoever
// holds its flag.  Acquire and release order the record's writes with the
// flag's.
std::atomic_ref<int32_t> inUseFlag(int32_t handle) { return std::atomic_ref<int32_t>(g_slotInUse[handle - 1]); }

bool slotInUse(int32_t handle) { return inUseFlag(handle).load(std::memory_order_acquire) != 0; }

// The first free slot, slot 1 before slot 2, now held by the caller; 0 when both are in use.
int32_t claimSlot() {
    for (int32_t handle = 1; handle <= 2; ++handle) {
        int32_t free = 0;
        if (inUseFlag(handle).compare_exchange_strong(free, 1, std::memory_order_acquire)) return handle;
    }
    return 0;
}

void releaseSlot(int32_t handle) { inUseFlag(handle).store(0, std::memory_order_release); }

// Each sample streams through one slot row of each spectrum ring, 13.7 KB
// apart from the last sample's at 19 channels and 2048/s.  Ask Linux to back
// the rings with 2 MB pages where it can, which spares the address
// translation cache a few misses a sample.  Only a hint: where it is refused
// nothing changes but speed.
void preferLargePages(double *block, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kPage = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kPage - 1);
    if (end <= begin) return;
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

void allocateTables(SessionSlot &s, int32_t nch, int32_t w) {
    const int32_t np = pairCount(nch);
    matrix2_alloc_d(&s.inPhase, kBands, nch);
    matrix2_alloc_d(&s.quadrature, kBands, nch);
    matrix2_alloc_d(&s.coSpectrumRing, w, np * kBands);
    matrix2_alloc_d(&s.quadSpectrumRing, w, np * kBands);
    matrix2_alloc_d(&s.powerRing, w, nch * kBands);
    const auto slotBytes = sizeof(double) * static_cast<std::size_t>(w) * static_cast<std::size_t>(kBands);
    if (s.coSpectrumRing) preferLargePages(s.coSpectrumRing[0], slotBytes * static_cast<std::size_t>(np));
    if (s.quadSpectrumRing) preferLargePages(s.quadSpectrumRing[0], slotBytes * static_cast<std::size_t>(np));
    matrix2_alloc_d(&s.coSpectrumSum, np, kBands);
    matrix2_alloc_d(&s.quadSpectrumSum, np, kBands);
    matrix2_alloc_d(&s.powerSum, nch, kBands);
    matrix2_alloc_d(&s.coSpectrumSumNext, np, kBands);
    matrix2_alloc_d(&s.quadSpectrumSumNext, np, kBands);
    matrix2_alloc_d(&s.powerSumNext, nch, kBands);
    matrix2_alloc_f(&s.meanAbsPower, nch, kBands);
    matrix2_alloc_f(&s.sdAbsPower, nch, kBands);
    matrix2_alloc_f(&s.meanRelPower, nch, kBands);
    matrix2_alloc_f(&s.sdRelPower, nch, kBands);
    matrix2_alloc_f(&s.meanRatio, nch, kBands);
    matrix2_alloc_f(&s.sdRatio, nch, kBands);
    matrix2_alloc_f(&s.meanAsymmetry, np, kBands);
    matrix2_alloc_f(&s.sdAsymmetry, np, kBands);
    matrix2_alloc_f(&s.meanCoherence, np, kBands);
    matrix2_alloc_f(&s.sdCoherence, np, kBands);
    matrix2_alloc_f(&s.meanPhase, np, kBands);
    matrix2_alloc_f(&s.sdPhase, np, kBands);
    matrix2_alloc_d(&s.invSdAbsPower, nch, kBands);
    matrix2_alloc_d(&s.invSdRelPower, nch, kBands);
    matrix2_alloc_d(&s.invSdRatio, nch, kBands);
    matrix2_alloc_d(&s.invSdAsymmetry, np, kBands);
    matrix2_alloc_d(&s.invSdCoherence, np, kBands);
    matrix2_alloc_d(&s.invSdPhase, np, kBands);
}

bool allTablesPresent(const SessionSlot &s) {
    return s.inPhase && s.quadrature && s.coSpectrumRing && s.quadSpectrumRing && s.powerRing && s.coSpectrumSum &&
           s.quadSpectrumSum && s.powerSum && s.coSpectrumSumNext && s.quadSpectrumSumNext && s.powerSumNext &&
           s.meanAbsPower && s.sdAbsPower && s.meanRelPower && s.sdRelPower &&
           s.meanRatio && s.sdRatio && s.meanAsymmetry && s.sdAsymmetry && s.meanCoherence && s.sdCoherence &&
           s.meanPhase && s.sdPhase && s.invSdAbsPower && s.invSdRelPower && s.invSdRatio && s.invSdAsymmetry &&
           s.invSdCoherence && s.invSdPhase;
}

int32_t Final(int32_t handle) {
    if (!validHandle(handle)) return TALIQOR_ERR_HANDLE;
    if (!slotInUse(handle)) return TALIQOR_ERR_SLOT_NOT_IN_USE;
    SessionSlot &s = g_slots[handle - 1];
    Taliqor_FreeMemory(handle);
    // Each session owns its demodulator, so this release cannot touch the
    // other slot's.  It comes before the slot is given back: once the flag is
    // clear, another thread's Initial may take the slot and its demodulator.
    cd_sb(&s.demod, kModeRelease, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    Taliqor_InitializeSessionInfo(handle);
    releaseSlot(handle);
    return TALIQOR_OK;
}

// The first refused argument's code, in the documented order; 1 when all pass.
template <int32_t NCH>
int32_t checkArguments(int8_t OEM, int32_t hardware, const int8_t *chOrder, int32_t sr, float age, int8_t eyesStatus) {
    if (OEM < 1 || OEM > 5) return TALIQOR_ERR_OEM;
    if (hardware < 0 || hardware > 30) return TALIQOR_ERR_HARDWARE;
    for (int32_t k = 0; k < NCH; ++k)
        if (chOrder[k] < -1 || chOrder[k] > 18) return TALIQOR_ERR_CHANNEL_ORDER;
    if (sr < 100 || sr > 2048) return TALIQOR_ERR_SAMPLING_RATE;
    if (age < 0.0f || !(age <= 200.0f)) return TALIQOR_ERR_AGE;
    if (eyesStatus < 0 || eyesStatus > 1) return TALIQOR_ERR_EYES_STATUS;
    return TALIQOR_OK;
}

template <int32_t NCH>
int32_t Initial(int8_t OEM, int32_t hardware, const int8_t *chOrder, int32_t sr, float age, int8_t eyesStatus,
                const NormImage *image) {
    // The slot is taken before the arguments are looked at and given back
    // untouched when one is refused.
    const int32_t handle = claimSlot();
    if (handle == 0) return TALIQOR_ERR_SLOTS_IN_USE;
    const int32_t refused = checkArguments<NCH>(OEM, hardware, chOrder, sr, age, eyesStatus);
    if (refused != TALIQOR_OK) {
        releaseSlot(handle);
        return refused;
    }

    SessionSlot &s = g_slots[handle - 1];
    Taliqor_InitializeSessionInfo(handle);
    s.windowLength = sr / 2;
    s.ringPos = 0;
    s.sampleCount = 0;
    s.slotState = static_cast<int8_t>(NCH);

    allocateTables(s, NCH, s.windowLength);
    if (!allTablesPresent(s)) {
        Final(handle);
        return TALIQOR_ERR_ALLOCATION;
    }

    BandColumns bands = bandColumns();
    if (cd_sb(&s.demod, kModeSetup, NCH, kBands, nullptr, nullptr, nullptr, bands.centre, bands.halfWidth, sr,
              bands.lowPassOrder) == 0) {
        Final(handle);
        return TALIQOR_ERR_DEMODULATOR;
    }

    if (static_cast<int16_t>(Taliqor_MnSD(handle, NCH, chOrder, age, eyesStatus, image)) < 1) {
        Final(handle);
        return TALIQOR_ERR_NORMS;
    }
    formReciprocals(s, NCH);

    if (static_cast<int16_t>(BandCorrectionFactors(hardware, s.bandCorrection, 1)) == 0) {
        Final(handle);
        return TALIQOR_ERR_HARDWARE;
    }
    return handle;
}

template <int32_t NCH>
int32_t ComputeOutput(int32_t handle, const float *eeg, const Outputs &out) {
    if (!validHandle(handle)) return TALIQOR_ERR_HANDLE;
    if (!slotInUse(handle)) return TALIQOR_ERR_SLOT_NOT_IN_USE;
    SessionSlot &s = g_slots[handle - 1];
    if (s.slotState != NCH) return TALIQOR_ERR_WRONG_VARIANT;

    cd_sb(&s.demod, kModeSample, NCH, kBands, eeg, s.inPhase, s.quadrature, nullptr, nullptr, 0,
          kBandColumns.lowPassOrder);
    scoreSample(s, NCH, out);
    return TALIQOR_OK;
}

}  // namespace

int32_t OpenSessionOn(const NormImage *image, int32_t nch, int8_t OEM, int32_t hardware, const int8_t *chOrder,
                      int32_t sr, float age, int8_t eyesStatus) {
    switch (nch) {
        case 2: return Initial<2>(OEM, hardware, chOrder, sr, age, eyesStatus, image);
        case 4: return Initial<4>(OEM, hardware, chOrder, sr, age, eyesStatus, image);
        case 19: return Initial<19>(OEM, hardware, chOrder, sr, age, eyesStatus, image);
        default: return TALIQOR_ERR_CHANNEL_ORDER;
    }
}

SessionSlot *Taliqor_Slot(int32_t handle) { return validHandle(handle) ? &g_slots[handle - 1] : nullptr; }
int32_t *Taliqor_SlotInUse(int32_t handle) { return validHandle(handle) ? &g_slotInUse[handle - 1] : nullptr; }
bool Taliqor_SlotHeld(int32_t handle) { return validHandle(handle) && slotInUse(handle); }

void Taliqor_InitializeSessionInfo(int32_t handle) {
    if (!validHandle(handle)) return;
    SessionSlot &s = g_slots[handle - 1];
    // The demodulator is released separately; keep its reference across the reset.
    const DemodulatorState demod = s.demod;
    s = SessionSlot{};
    s.demod = demod;
}

void Taliqor_FreeMemory(int32_t handle) {
    if (!validHandle(handle) || !slotInUse(handle)) return;
    SessionSlot &s = g_slots[handle - 1];
    matrix2_free_d(&s.inPhase);
    matrix2_free_d(&s.quadrature);
    matrix2_free_d(&s.coSpectrumRing);
    matrix2_free_d(&s.quadSpectrumRing);
    matrix2_free_d(&s.powerRing);
    matrix2_free_d(&s.coSpectrumSum);
    matrix2_free_d(&s.quadSpectrumSum);
    matrix2_free_d(&s.powerSum);
    matrix2_free_d(&s.coSpectrumSumNext);
    matrix2_free_d(&s.quadSpectrumSumNext);
    matrix2_free_d(&s.powerSumNext);
    matrix2_free_f(&s.meanAbsPower);
    matrix2_free_f(&s.sdAbsPower);
    matrix2_free_f(&s.meanRelPower);
    matrix2_free_f(&s.sdRelPower);
    matrix2_free_f(&s.meanRatio);
    matrix2_free_f(&s.sdRatio);
    matrix2_free_f(&s.meanAsymmetry);
    matrix2_free_f(&s.sdAsymmetry);
    matrix2_free_f(&s.meanCoherence);
    matrix2_free_f(&s.sdCoherence);
    matrix2_free_f(&s.meanPhase);
    matrix2_free_f(&s.sdPhase);
    matrix2_free_d(&s.invSdAbsPower);
    matrix2_free_d(&s.invSdRelPower);
    matrix2_free_d(&s.invSdRatio);
    matrix2_free_d(&s.invSdAsymmetry);
    matrix2_free_d(&s.invSdCoherence);
    matrix2_free_d(&s.invSdPhase);
}

}  // namespace tq

using tq::Outputs;
using tq::OutputRows;

extern "C" {

TALIQOR_API int32_t TALIQOR_CALL Taliqor_2Ch_Initial(int8_t OEM, int32_t hardware, const int8_t *chOrder, int32_t sr,
                                                     float age, int8_t eyesStatus, uint8_t) {
    return tq::Initial<2>(OEM, hardware, chOrder, sr, age, eyesStatus, nullptr);
}
TALIQOR_API int32_t TALIQOR_CALL Taliqor_4Ch_Initial(int8_t OEM, int32_t hardware, const int8_t *chOrder, int32_t sr,
                                                     float age, int8_t eyesStatus, uint8_t) {
    return tq::Initial<4>(OEM, hardware, chOrder, sr, age, eyesStatus, nullptr);
}
TALIQOR_API int32_t TALIQOR_CALL Taliqor_19Ch_Initial(int8_t OEM, int32_t hardware, const int8_t *chOrder, int32_t sr,
                                                      float age, int8_t eyesStatus, uint8_t) {
    return tq::Initial<19>(OEM, hardware, chOrder, sr, age, eyesStatus, nullptr);
}

static_assert(tq::kBands == TALIQOR_BANDS, "the header's row width is the band count");

TALIQOR_API int32_t TALIQOR_CALL Taliqor_2Ch_ComputeOutput(int32_t handle, const float *eeg,
                                                           float zap[][TALIQOR_BANDS], float zrp[][TALIQOR_BANDS],
                                                           float zpr[][TALIQOR_BANDS], float zaa[TALIQOR_BANDS],
                                                           float zco[TALIQOR_BANDS], float zpha[TALIQOR_BANDS]) {
    const Outputs out{OutputRows{zap[0]}, OutputRows{zrp[0]}, OutputRows{zpr[0]},
                      OutputRows{zaa},    OutputRows{zco},    OutputRows{zpha}};
    return tq::ComputeOutput<2>(handle, eeg, out);
}
TALIQOR_API int32_t TALIQOR_CALL Taliqor_4Ch_ComputeOutput(int32_t handle, const float *eeg,
                                                           float zap[][TALIQOR_BANDS], float zrp[][TALIQOR_BANDS],
                                                           float zpr[][TALIQOR_BANDS], float zaa[][TALIQOR_BANDS],
                                                           float zco[][TALIQOR_BANDS], float zpha[][TALIQOR_BANDS]) {
    const Outputs out{OutputRows{zap[0]}, OutputRows{zrp[0]}, OutputRows{zpr[0]},
                      OutputRows{zaa[0]}, OutputRows{zco[0]}, OutputRows{zpha[0]}};
    return tq::ComputeOutput<4>(handle, eeg, out);
}
TALIQOR_API int32_t TALIQOR_CALL Taliqor_19Ch_ComputeOutput(int32_t handle, const float *eeg, float **zap,
                                                            float **zrp, float **zpr, float **zaa, float **zco,
                                                            float **zpha) {
    const Outputs out{OutputRows{nullptr, zap}, OutputRows{nullptr, zrp}, OutputRows{nullptr, zpr},
                      OutputRows{nullptr, zaa}, OutputRows{nullptr, zco}, OutputRows{nullptr, zpha}};
    return tq::ComputeOutput<19>(handle, eeg, out);
}

TALIQOR_API int32_t TALIQOR_CALL Taliqor_2Ch_Final(int32_t handle) { return tq::Final(handle); }
TALIQOR_API int32_t TALIQOR_CALL Taliqor_4Ch_Final(int32_t handle) { return tq::Final(handle); }
TALIQOR_API int32_t TALIQOR_CALL Taliqor_19Ch_Final(int32_t handle) { return tq::Final(handle); }

}  // extern "C"
