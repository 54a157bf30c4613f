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
 * Pointers are not checked: a null or too short chOrder, eeg or output array
 * is undefined behaviour, as in any C API.
 *
 * Norms.  Initial loads the normative means and SDs of the session's age
 * group and eyes state from the twelve database files in TQNORM beside the
 * library.  The age chooses one of 22 age groups (the last whose range of
 * years holds it; ages 45 and over share one).  A channel or pair for which
 * that group and eyes state has no norms (the database row is all zero, or
 * the channel's position is -1) gets Z-scores of exactly 0.0 in all its rows
 * on every call: a 0.0 there means "no norms", not "average".  Hosts should
 * find out beforehand which channels and pairs have norms (the taliqor
 * command and the Python bindings refuse by default) and show such rows as
 * missing.
 *
 * Non-finite input: a NaN or infinite eeg value makes that channel's rows and
 * the rows of every pair that includes it NaN or infinite for the rest of the
 * session (the filters keep it); other channels and pairs are unaffected.
 * Close and reopen the session to recover.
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

/*
 * Number of values per output row: ten bands, or ten ratio slots for zpr.
 * Bands, in column order (Hz):
 *   0 delta 1-4     1 theta 4-8     2 alpha 8-12    3 beta 12-25   4 high beta 25-30
 *   5 beta1 12-15   6 beta2 15-18   7 beta3 18-25   8 alpha1 8-10  9 alpha2 10-12
 * Ratio slots of zpr (numerator/denominator among bands 0..4):
 *   0/1 0/2 0/3 0/4 1/2 1/3 1/4 2/3 2/4 3/4
 */
#define TALIQOR_BANDS 10

/*
 * Initial(OEM, hardware, chOrder, sr, age, eyesStatus, reservedFlag)
 *   OEM          integrator code, 1 to 5 (checked, otherwise without effect)
 *   hardware     amplifier correction curve number: 0 (no correction), 10, 11,
 *                12, 20 or 30.  Each number selects a gain curve sampled from
 *                0.5 to 30.5 Hz that multiplies absolute power per band; the
 *                library knows them only by number (no amplifier names).
 *                Other codes from 0 to 30 fail with -17 after the database
 *                has been read.
 *   chOrder      nch montage positions 0..18 (Fp1 Fp2 F7 F3 Fz F4 F8 T3 C3 Cz
 *                C4 T4 T5 P3 Pz P4 T6 O1 O2), or -1 for a channel without one
 *   sr           samples per second, 100 to 2048
 *   age          years, 0.0 to 200.0 (chooses the age group of the norms)
 *   eyesStatus   0 eyes closed, 1 eyes open (chooses the norms' eyes state)
 *   reservedFlag ignored
 * nch is 2, 4 or 19 by the function's name.  Returns the handle (1 or 2) or
 * a negative result code.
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
 *   zap zrp zpr   nch rows each, in chOrder's order: Z-scores of absolute
 *                 power, relative power and the power ratios, each measure
 *                 taken as its base-10 logarithm (absolute power in uV^2)
 *   zaa zco zpha  npairs = nch*(nch-1)/2 rows each (1, 6 or 171): Z-scores
 *                 of amplitude asymmetry, coherence and phase of the channel
 *                 pairs (0,1) (0,2) .. (0,nch-1) (1,2) .. (nch-2,nch-1).
 *                 zco is written only once half a second of samples has
 *                 been seen; before that it keeps what the caller left.
 *   Each row holds TALIQOR_BANDS values (bands, or ratio slots for zpr).
 *   A Z-score is (measure - normative mean) / normative SD, in SDs; rows
 *   without norms hold 0.0 (see "Norms" above).
 *   Array shapes: the 2-channel variant takes zap/zrp/zpr as float[2][10]
 *   and zaa/zco/zpha as one row float[10]; the 4-channel variant float[4][10]
 *   and float[6][10]; the 19-channel variant arrays of 19 and 171 row
 *   pointers, each to float[10].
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
