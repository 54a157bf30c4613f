/*
 * taliqor: live EEG Z-scores for neurofeedback.
 *
 * A host opens a session with one of the three Initial functions, hands it
 * one multichannel sample per ComputeOutput call and closes it with Final.
 * The library keeps two session slots shared by the 2-, 4- and 19-channel
 * variants; a session's handle is its slot number (1 or 2).
 *
 * Calling convention: the C default (cdecl on 32-bit x86).  All calls must
 * come one at a time; the library takes no locks.
 *
 * This header is valid C (C99 and later) and C++.
 */
#ifndef TALIQOR_H
#define TALIQOR_H

#include <stdint.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(TALIQOR_BUILDING)
#    define TALIQOR_API __declspec(dllexport)
#  else
#    define TALIQOR_API __declspec(dllimport)
#  endif
#  define TALIQOR_CALL __cdecl
#else
#  if defined(TALIQOR_BUILDING)
#    define TALIQOR_API __attribute__((visibility("default")))
#  else
#    define TALIQOR_API
#  endif
#  define TALIQOR_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Result codes.  Every entry point returns a signed 32-bit value: positive on
 * success (the handle from Initial, 1 otherwise), one of these on failure.
 * X(name, value, meaning): the meaning strings are what tools and bindings
 * show to people; take them from here rather than retyping them.
 */
#define TALIQOR_RESULT_CODES(X)                                                          \
    X(TALIQOR_ERR_SLOTS_IN_USE,     -3, "both session slots are in use")                 \
    X(TALIQOR_ERR_ALLOCATION,       -4, "a session table could not be allocated")        \
    X(TALIQOR_ERR_SLOT_NOT_IN_USE,  -5, "the handle's session slot is not in use")       \
    X(TALIQOR_ERR_WRONG_VARIANT,    -6, "the handle's session was opened by another channel variant") \
    X(TALIQOR_ERR_CHANNEL_ORDER,   -10, "a montage position lies outside -1 to 18")      \
    X(TALIQOR_ERR_SAMPLING_RATE,   -12, "the sampling rate lies outside 100 to 2048")    \
    X(TALIQOR_ERR_AGE,             -13, "the age lies outside 0 to 200 years or is not a number") \
    X(TALIQOR_ERR_EYES_STATUS,     -14, "the eyes status is neither 0 (closed) nor 1 (open)") \
    X(TALIQOR_ERR_HANDLE,          -15, "the handle is neither 1 nor 2")                 \
    X(TALIQOR_ERR_OEM,             -16, "the integrator code lies outside 1 to 5")       \
    X(TALIQOR_ERR_HARDWARE,        -17, "the amplifier code lies outside 0 to 30 or has no correction curve") \
    X(TALIQOR_ERR_DEMODULATOR,     -20, "the demodulator could not be set up")           \
    X(TALIQOR_ERR_NORMS,           -30, "the normative database could not be loaded from TQNORM beside the library")

#define TALIQOR_RESULT_ENUM_ENTRY(name, value, meaning) name = (value),
enum taliqor_result {
    TALIQOR_OK = 1, /* ComputeOutput and Final completed; Initial's handle 1 */
    TALIQOR_RESULT_CODES(TALIQOR_RESULT_ENUM_ENTRY)
    TALIQOR_RESULT_CODES_END = 0
};
#undef TALIQOR_RESULT_ENUM_ENTRY

/* Number of values per output row: ten bands, or ten ratio slots for zpr. */
#define TALIQOR_BANDS 10

/*
 * Initial(OEM, hardware, chOrder, sr, age, eyesStatus, reservedFlag)
 *   OEM          integrator code, 1 to 5
 *   hardware     amplifier code: 0 (none), 10, 11, 12, 20 or 30
 *   chOrder      nch montage positions 0..18 (Fp1 Fp2 F7 F3 Fz F4 F8 T3 C3 Cz
 *                C4 T4 T5 P3 Pz P4 T6 O1 O2), or -1 for a channel without one
 *   sr           samples per second, 100 to 2048
 *   age          years, 0.0 to 200.0
 *   eyesStatus   0 eyes closed, 1 eyes open
 *   reservedFlag ignored
 * Returns the handle (1 or 2) or a negative result code.
 */
TALIQOR_API int32_t TALIQOR_CALL Taliqor_2Ch_Initial(int8_t OEM, int32_t hardware, const int8_t *chOrder,
                                                     int32_t sr, float age, int8_t eyesStatus,
                                                     uint8_t reservedFlag);
TALIQOR_API int32_t TALIQOR_CALL Taliqor_4Ch_Initial(int8_t OEM, int32_t hardware, const int8_t *chOrder,
                                                     int32_t sr, float age, int8_t eyesStatus,
                                                     uint8_t reservedFlag);
TALIQOR_API int32_t TALIQOR_CALL Taliqor_19Ch_Initial(int8_t OEM, int32_t hardware, const int8_t *chOrder,
                                                      int32_t sr, float age, int8_t eyesStatus,
                                                      uint8_t reservedFlag);

/*
 * ComputeOutput(handle, eeg, zap, zrp, zpr, zaa, zco, zpha)
 *   eeg   nch samples in microvolts, in the channel order given to Initial
 *   zap zrp zpr   per channel: absolute power, relative power, ratio slots
 *                 (0/1 0/2 0/3 0/4 1/2 1/3 1/4 2/3 2/4 3/4 of bands 0..4)
 *   zaa zco zpha  per channel pair (0,1) (0,2) .. (1,2) ..: asymmetry,
 *                 coherence, phase.  zco is written only once half a second
 *                 of samples has been seen.
 * Returns 1 or a negative result code; a failed call writes nothing.
 */
TALIQOR_API int32_t TALIQOR_CALL Taliqor_2Ch_ComputeOutput(int32_t handle, const float *eeg,
                                                           float zap[][TALIQOR_BANDS],
                                                           float zrp[][TALIQOR_BANDS],
                                                           float zpr[][TALIQOR_BANDS],
                                                           float zaa[TALIQOR_BANDS],
                                                           float zco[TALIQOR_BANDS],
                                                           float zpha[TALIQOR_BANDS]);
TALIQOR_API int32_t TALIQOR_CALL Taliqor_4Ch_ComputeOutput(int32_t handle, const float *eeg,
                                                           float zap[][TALIQOR_BANDS],
                                                           float zrp[][TALIQOR_BANDS],
                                                           float zpr[][TALIQOR_BANDS],
                                                           float zaa[][TALIQOR_BANDS],
                                                           float zco[][TALIQOR_BANDS],
                                                           float zpha[][TALIQOR_BANDS]);
TALIQOR_API int32_t TALIQOR_CALL Taliqor_19Ch_ComputeOutput(int32_t handle, const float *eeg,
                                                            float **zap, float **zrp, float **zpr,
                                                            float **zaa, float **zco, float **zpha);

/* Final(handle): closes the session of any variant.  Returns 1, -15 or -5. */
TALIQOR_API int32_t TALIQOR_CALL Taliqor_2Ch_Final(int32_t handle);
TALIQOR_API int32_t TALIQOR_CALL Taliqor_4Ch_Final(int32_t handle);
TALIQOR_API int32_t TALIQOR_CALL Taliqor_19Ch_Final(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif /* TALIQOR_H */
