// The nine entry points: three variants of one engine over a table of two
// sessions, shared by the variants.
#include "taliqor.h"

#include <atomic>
#include <cstdint>

#include "../measures/measures.h"
#include "../norms/norms.h"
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

int32_t Final(int32_t handle) {
    if (!validHandle(handle)) return TALIQOR_ERR_HANDLE;
    if (!slotInUse(handle)) return TALIQOR_ERR_SLOT_NOT_IN_USE;
    Taliqor_FreeMemory(handle);
    // Each session owns its demodulator, so this release cannot touch the
    // other slot's.  It comes before the slot is given back: once the flag is
    // clear, another thread's Initial may take the slot and its demodulator.
    cd_sb(&g_slots[handle - 1].demod, kModeRelease, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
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
    s.slotState = static_cast<int8_t>(NCH);
    if (!s.allocateTables(NCH, sr / 2)) {
        Final(handle);
        return TALIQOR_ERR_ALLOCATION;
    }

    BandColumns bands = bandColumns();
    if (cd_sb(&s.demod, kModeSetup, NCH, kBands, nullptr, nullptr, nullptr, bands.centre, bands.halfWidth, sr,
              bands.lowPassOrder) == 0) {
        Final(handle);
        return TALIQOR_ERR_DEMODULATOR;
    }

    if (Taliqor_MnSD(handle, NCH, chOrder, age, eyesStatus, image) != kNormsLoaded) {
        Final(handle);
        return TALIQOR_ERR_NORMS;
    }
    s.formReciprocals(NCH);

    if (BandCorrectionFactors(hardware, s.bandCorrection, 1) == 0) {
        Final(handle);
        return TALIQOR_ERR_HARDWARE;
    }
    s.score = chooseKernels(NCH).score;
    return handle;
}

template <int32_t NCH>
int32_t ComputeOutput(int32_t handle, const float *eeg, const Outputs &out) {
    if (!validHandle(handle)) return TALIQOR_ERR_HANDLE;
    if (!slotInUse(handle)) return TALIQOR_ERR_SLOT_NOT_IN_USE;
    SessionSlot &s = g_slots[handle - 1];
    if (s.slotState != NCH) return TALIQOR_ERR_WRONG_VARIANT;

    // The sample travels: demodulator -> band values -> window and norms -> the caller's rows.
    cd_sb(&s.demod, kModeSample, NCH, kBands, eeg, s.inPhase, s.quadrature, nullptr, nullptr, 0,
          kBandColumns.lowPassOrder);
    s.score(ScoreSources{s, s, s.bandCorrection, NCH}, s, out);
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
    if (validHandle(handle)) g_slots[handle - 1] = SessionSlot{};
}

void Taliqor_FreeMemory(int32_t handle) {
    if (!validHandle(handle) || !slotInUse(handle)) return;
    SessionSlot &s = g_slots[handle - 1];
    s.BandValues::release();
    s.WindowRings::release();
    s.NormTables::release();
}

int32_t Taliqor_MnSD(int32_t handle, int32_t nch, const int8_t *chOrder, float age, int8_t eyesStatus,
                     const NormImage *image) {
    if (!validHandle(handle)) return TALIQOR_ERR_HANDLE;
    if (!slotInUse(handle)) return TALIQOR_ERR_SLOT_NOT_IN_USE;
    return readNorms(g_slots[handle - 1], nch, chOrder, age, eyesStatus, image);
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
