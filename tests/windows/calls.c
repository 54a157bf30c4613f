/*
 * C-level checks of the nine entry points, called through the public header
 * and linked against the import library (taliqor.dll beside this program,
 * with TQNORM beside it).  They show that every argument reaches the library
 * in its place and with its type under the C calling convention: each Initial
 * case changes one argument, so an argument passed in the wrong slot or with
 * the wrong width (a float widened to double, a byte as a word, a callee that
 * pops its own arguments) makes a different check fire or crashes.  They also
 * cover handles shared across the variants and the three output layouts.
 * Builds on Linux too, where it runs against libtaliqor.so.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "taliqor.h"

static int failures = 0;

#define CHECK_EQ(what, got, want)                                                                   \
    do {                                                                                            \
        const long got_ = (long)(got), want_ = (long)(want);                                        \
        if (got_ != want_) {                                                                        \
            printf("FAIL %s: got %ld, expected %ld\n", what, got_, want_);                          \
            ++failures;                                                                             \
        }                                                                                           \
    } while (0)

typedef int32_t(TALIQOR_CALL *InitialFn)(int8_t, int32_t, const int8_t *, int32_t, float, int8_t, uint8_t);

/* One Initial call with one argument changed from a valid set; chOrderLast
 * goes into the variant's last channel so that the whole array is read. */
typedef struct {
    const char *what;
    int8_t oem;
    int32_t hardware;
    int8_t chOrderLast;
    int32_t sr;
    float age;
    int8_t eyes;
    uint8_t reserved;
    int32_t expected;
} InitialCase;

/* Marks elements a call left alone. */
static const float kMark = -12345.0f;

static void fill(float *a, size_t n) {
    for (size_t i = 0; i < n; ++i) a[i] = kMark;
}

static size_t countMarked(const float *a, size_t n) {
    size_t m = 0;
    for (size_t i = 0; i < n; ++i) m += a[i] == kMark;
    return m;
}

static void initialCases(void) {
    const InitialCase cases[] = {
        {"valid", 1, 0, 18, 256, 30.0f, 0, 0, 1},
        {"OEM 0", 0, 0, 18, 256, 30.0f, 0, 0, TALIQOR_ERR_OEM},
        {"OEM 6", 6, 0, 18, 256, 30.0f, 0, 0, TALIQOR_ERR_OEM},
        {"OEM 5", 5, 0, 18, 256, 30.0f, 0, 0, 1},
        {"hardware -1", 1, -1, 18, 256, 30.0f, 0, 0, TALIQOR_ERR_HARDWARE},
        {"hardware 31", 1, 31, 18, 256, 30.0f, 0, 0, TALIQOR_ERR_HARDWARE},
        {"hardware 5, no correction curve", 1, 5, 18, 256, 30.0f, 0, 0, TALIQOR_ERR_HARDWARE},
        {"hardware 11", 1, 11, 18, 256, 30.0f, 0, 0, 1},
        {"chOrder 19", 1, 0, 19, 256, 30.0f, 0, 0, TALIQOR_ERR_CHANNEL_ORDER},
        {"chOrder -2", 1, 0, -2, 256, 30.0f, 0, 0, TALIQOR_ERR_CHANNEL_ORDER},
        {"chOrder -1", 1, 0, -1, 256, 30.0f, 0, 0, 1},
        {"sr 99", 1, 0, 18, 99, 30.0f, 0, 0, TALIQOR_ERR_SAMPLING_RATE},
        {"sr 2049", 1, 0, 18, 2049, 30.0f, 0, 0, TALIQOR_ERR_SAMPLING_RATE},
        {"sr 100", 1, 0, 18, 100, 30.0f, 0, 0, 1},
        {"sr 2048", 1, 0, 18, 2048, 30.0f, 0, 0, 1},
        {"age -0.5", 1, 0, 18, 256, -0.5f, 0, 0, TALIQOR_ERR_AGE},
        {"age 200.5", 1, 0, 18, 256, 200.5f, 0, 0, TALIQOR_ERR_AGE},
        {"age NaN", 1, 0, 18, 256, NAN, 0, 0, TALIQOR_ERR_AGE},
        {"age 200", 1, 0, 18, 256, 200.0f, 0, 0, 1},
        {"age 0", 1, 0, 18, 256, 0.0f, 0, 0, 1},
        {"eyes -1", 1, 0, 18, 256, 30.0f, -1, 0, TALIQOR_ERR_EYES_STATUS},
        {"eyes 2", 1, 0, 18, 256, 30.0f, 2, 0, TALIQOR_ERR_EYES_STATUS},
        {"eyes 1", 1, 0, 18, 256, 30.0f, 1, 0, 1},
        {"reserved 255", 1, 0, 18, 256, 30.0f, 0, 255, 1},
    };
    const struct {
        const char *name;
        int nch;
        InitialFn initial;
        int32_t(TALIQOR_CALL *final)(int32_t);
    } variants[] = {{"2Ch", 2, Taliqor_2Ch_Initial, Taliqor_2Ch_Final},
                    {"4Ch", 4, Taliqor_4Ch_Initial, Taliqor_4Ch_Final},
                    {"19Ch", 19, Taliqor_19Ch_Initial, Taliqor_19Ch_Final}};
    for (size_t v = 0; v < sizeof variants / sizeof variants[0]; ++v) {
        for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
            const InitialCase *k = &cases[c];
            int8_t chOrder[19];
            for (int i = 0; i < 19; ++i) chOrder[i] = (int8_t)i;
            chOrder[variants[v].nch - 1] = k->chOrderLast;
            char what[96];
            snprintf(what, sizeof what, "%s_Initial, %s", variants[v].name, k->what);
            const int32_t h = variants[v].initial(k->oem, k->hardware, chOrder, k->sr, k->age, k->eyes, k->reserved);
            /* Every accepted call gets slot 1: no earlier case may have kept one. */
            CHECK_EQ(what, h, k->expected);
            if (h > 0) CHECK_EQ(what, variants[v].final(h), TALIQOR_OK);
        }
    }
}

static void handlesAndLayouts(void) {
    const int8_t order2[2] = {18, 17}, order4[4] = {3, 5, -1, 14};
    int8_t order19[19];
    for (int i = 0; i < 19; ++i) order19[i] = (int8_t)i;
    float eeg[19];
    for (int i = 0; i < 19; ++i) eeg[i] = 10.0f + (float)i;

    /* Slots are shared: 2Ch takes 1, 19Ch takes 2, a third Initial gets -3 whatever its arguments. */
    CHECK_EQ("2Ch_Initial in a fresh library", Taliqor_2Ch_Initial(1, 0, order2, 256, 30.0f, 0, 0), 1);
    CHECK_EQ("19Ch_Initial with slot 1 open", Taliqor_19Ch_Initial(1, 11, order19, 500, 12.5f, 1, 0), 2);
    CHECK_EQ("4Ch_Initial with both slots open", Taliqor_4Ch_Initial(0, 0, order4, 50, 30.0f, 0, 0),
             TALIQOR_ERR_SLOTS_IN_USE);

    /* 2Ch layout: 2 rows of 10 per channel array, flat 10 per pair array. */
    float zap2[2][10], zrp2[2][10], zpr2[2][10], zaa2[10], zco2[10], zpha2[10];
    float *all2[] = {&zap2[0][0], &zrp2[0][0], &zpr2[0][0], zaa2, zco2, zpha2};
    const size_t size2[] = {20, 20, 20, 10, 10, 10};
    for (int a = 0; a < 6; ++a) fill(all2[a], size2[a]);
    CHECK_EQ("4Ch_ComputeOutput on a 2Ch handle",
             Taliqor_4Ch_ComputeOutput(1, eeg, zap2, zrp2, zpr2, (float(*)[10])zaa2, (float(*)[10])zco2,
                                       (float(*)[10])zpha2),
             TALIQOR_ERR_WRONG_VARIANT);
    for (int a = 0; a < 6; ++a) CHECK_EQ("elements written by a rejected call", countMarked(all2[a], size2[a]), size2[a]);
    CHECK_EQ("2Ch_ComputeOutput", Taliqor_2Ch_ComputeOutput(1, eeg, zap2, zrp2, zpr2, zaa2, zco2, zpha2), TALIQOR_OK);
    for (int a = 0; a < 6; ++a)
        CHECK_EQ("2Ch elements left alone by the first call", countMarked(all2[a], size2[a]), a == 4 ? 10 : 0);

    /* 19Ch layout: arrays of row pointers. */
    static float chan19[3][19][10], pair19[3][171][10];
    float *rows[3 * 19 + 3 * 171];
    for (int a = 0; a < 3; ++a) {
        fill(&chan19[a][0][0], 190);
        fill(&pair19[a][0][0], 1710);
        for (int r = 0; r < 19; ++r) rows[a * 19 + r] = chan19[a][r];
        for (int r = 0; r < 171; ++r) rows[57 + a * 171 + r] = pair19[a][r];
    }
    CHECK_EQ("19Ch_ComputeOutput",
             Taliqor_19Ch_ComputeOutput(2, eeg, rows, rows + 19, rows + 38, rows + 57, rows + 57 + 171,
                                        rows + 57 + 342),
             TALIQOR_OK);
    for (int a = 0; a < 3; ++a) {
        CHECK_EQ("19Ch channel elements left alone", countMarked(&chan19[a][0][0], 190), 0);
        CHECK_EQ("19Ch pair elements left alone", countMarked(&pair19[a][0][0], 1710), a == 1 ? 1710 : 0);
    }

    /* Final of any variant closes a session of any variant. */
    CHECK_EQ("2Ch_Final on the 19Ch handle", Taliqor_2Ch_Final(2), TALIQOR_OK);
    CHECK_EQ("19Ch_Final on the closed handle", Taliqor_19Ch_Final(2), TALIQOR_ERR_SLOT_NOT_IN_USE);
    CHECK_EQ("19Ch_ComputeOutput on the closed handle",
             Taliqor_19Ch_ComputeOutput(2, eeg, rows, rows + 19, rows + 38, rows + 57, rows + 57 + 171,
                                        rows + 57 + 342),
             TALIQOR_ERR_SLOT_NOT_IN_USE);
    const int32_t badHandles[] = {0, 3, -1, INT32_MAX};
    for (size_t i = 0; i < sizeof badHandles / sizeof badHandles[0]; ++i) {
        CHECK_EQ("2Ch_ComputeOutput on a bad handle",
                 Taliqor_2Ch_ComputeOutput(badHandles[i], eeg, zap2, zrp2, zpr2, zaa2, zco2, zpha2),
                 TALIQOR_ERR_HANDLE);
        CHECK_EQ("4Ch_Final on a bad handle", Taliqor_4Ch_Final(badHandles[i]), TALIQOR_ERR_HANDLE);
    }

    /* 4Ch layout: 4 rows per channel array, 6 contiguous rows per pair array;
     * channel 2 has no position, so its rows and its pairs' rows are 0. */
    CHECK_EQ("4Ch_Initial with slot 2 free", Taliqor_4Ch_Initial(2, 12, order4, 128, 45.0f, 0, 7), 2);
    float zap4[4][10], zrp4[4][10], zpr4[4][10], zaa4[6][10], zco4[6][10], zpha4[6][10];
    float *all4[] = {&zap4[0][0], &zrp4[0][0], &zpr4[0][0], &zaa4[0][0], &zco4[0][0], &zpha4[0][0]};
    for (int a = 0; a < 6; ++a) fill(all4[a], a < 3 ? 40 : 60);
    CHECK_EQ("4Ch_ComputeOutput", Taliqor_4Ch_ComputeOutput(2, eeg, zap4, zrp4, zpr4, zaa4, zco4, zpha4), TALIQOR_OK);
    for (int a = 0; a < 6; ++a)
        CHECK_EQ("4Ch elements left alone by the first call", countMarked(all4[a], a < 3 ? 40 : 60), a == 4 ? 60 : 0);
    /* Pairs with channel 2: (0,2) (1,2) (2,3) = pair rows 1, 3, 5. */
    int zeros = 0;
    for (int k = 0; k < 10; ++k)
        zeros += (zap4[2][k] == 0.0f) + (zrp4[2][k] == 0.0f) + (zpr4[2][k] == 0.0f) + (zaa4[1][k] == 0.0f) +
                 (zaa4[3][k] == 0.0f) + (zaa4[5][k] == 0.0f) + (zpha4[1][k] == 0.0f) + (zpha4[3][k] == 0.0f) +
                 (zpha4[5][k] == 0.0f);
    CHECK_EQ("4Ch zeros for the channel without a position and its pairs", zeros, 90);
    CHECK_EQ("4Ch_Final", Taliqor_4Ch_Final(2), TALIQOR_OK);
    CHECK_EQ("19Ch_Final on the 2Ch handle", Taliqor_19Ch_Final(1), TALIQOR_OK);
    CHECK_EQ("2Ch_Final twice", Taliqor_2Ch_Final(1), TALIQOR_ERR_SLOT_NOT_IN_USE);
}

int main(void) {
    initialCases();
    handlesAndLayouts();
    if (failures) {
        printf("calls: %d checks failed\n", failures);
        return 1;
    }
    printf("calls: all checks passed\n");
    return 0;
}
