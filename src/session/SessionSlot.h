// Everything a session keeps between calls, and the two slots shared by the
// 2-, 4- and 19-channel variants.
#pragma once
#include <cstdint>

#include "../demod/compDemod.h"
#include "../measures/measures.h"
#include "../norms/norms.h"
#include "../support/dispatch.h"

namespace tq {

// One session: the demodulator's latest band values (inPhase, quadrature),
// the window (rings, sums, ringPos, windowLength, sampleCount) and the norms
// (meanAbsPower .. sdPhase and their reciprocals) are its parts, each owning
// its tables; the slot adds the demodulator itself, the correction and the
// builds chosen as it opened.  Released as a whole: assigning an empty
// SessionSlot gives every table back.
struct SessionSlot : BandValues, WindowRings, NormTables {
    int8_t slotState = 0;  // nch of the variant that opened the slot, 0 when free
    double bandCorrection[kBands] = {};
    // Each session demodulates through its own state, so two open sessions
    // never share oscillators, filters or histories.
    DemodulatorState demod;
    ScoreFn score = nullptr;  // the scorer build chosen as the session opened

    // Every table of a session of nch channels and a window of w samples,
    // zero-filled; false when the heap refused any (all are attempted).
    bool allocateTables(int32_t nch, int32_t w) {
        const bool bands = BandValues::allocate(nch);
        const bool window = WindowRings::allocate(nch, w);
        const bool norms = NormTables::allocate(nch);
        return bands && window && norms;
    }
};

// Slot h (1 or 2) and its in-use flag; nullptr for any other handle.
SessionSlot *Taliqor_Slot(int32_t handle);
int32_t *Taliqor_SlotInUse(int32_t handle);
// The flag read atomically, as another thread's Initial may be testing it;
// false for any other handle.
bool Taliqor_SlotHeld(int32_t handle);

// Resets slot 1 or 2 to a fresh one (anything it still held is given back);
// any other handle is ignored.
void Taliqor_InitializeSessionInfo(int32_t handle);
// Releases the tables of slot 1 or 2 while it is in use, keeping its other
// fields; any other handle, or a free slot, is ignored.
void Taliqor_FreeMemory(int32_t handle);

// Loads the norms of the session in slot handle (1 or 2, in use) from TQNORM
// beside the library, or from image when it is not null: kNormsLoaded, a
// loader code (NormCode), or TALIQOR_ERR_HANDLE / TALIQOR_ERR_SLOT_NOT_IN_USE
// for a handle that names no held slot.
int32_t Taliqor_MnSD(int32_t handle, int32_t nch, const int8_t *chOrder, float age, int8_t eyesStatus,
                     const NormImage *image = nullptr);

// The slot's sample through one scorer build, or through the reference, for
// tests and benchmarks (nch must be the slot's).
inline void scoreSampleWith(Isa isa, SessionSlot &s, int32_t nch, const Outputs &out) {
    scoreSampleWith(isa, ScoreSources{s, s, s.bandCorrection, nch}, s, out);
}
inline void scoreSampleReference(SessionSlot &s, int32_t nch, const Outputs &out) {
    scoreSampleReference(ScoreSources{s, s, s.bandCorrection, nch}, s, out);
}

}  // namespace tq
