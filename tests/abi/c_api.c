/* The public header compiled as C, and a short session of each variant
 * through the nine entry points of the shared library. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "taliqor.h"

static int failures = 0;
/* A failed check is counted and the run goes on, so one run reports every failure. The calls under
   test sit inside the condition, which is evaluated once; the macro must therefore never be
   compiled out. */
#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                      \
        }                                                                    \
    } while (0)

/* The meanings are there for hosts to show. */
#define LIST_CODE(name, value, meaning) {name, meaning},
/* Each entry of the header's code list expands to one {code, meaning} pair, so the array's length
   follows that list. */
static const struct {
    int code;
    const char *meaning;
} codes[] = {TALIQOR_RESULT_CODES(LIST_CODE)};

/* The channel number shifts the first sine's phase and scales the second's frequency, so channels
   differ; the amplitude stays within 25. */
static float signal(int n, int ch) { return (float)(20.0 * sin(0.37 * n + ch) + 5.0 * sin(0.05 * n * (ch + 1))); }

int main(void) {
    int n, k, i;
    const int8_t order2[2] = {17, 18}, order4[4] = {0, 1, 17, 18};
    int8_t order19[19];
    float zap2[2][10], zrp2[2][10], zpr2[2][10], zaa2[10], zco2[10], zpha2[10];
    float zap4[4][10], zrp4[4][10], zpr4[4][10], zaa4[6][10], zco4[6][10], zpha4[6][10];
    static float store[6][171][10];
    float *rows[6][171];
    float eeg[19];
    int32_t h2, h4, h19;

    CHECK(sizeof codes / sizeof codes[0] == 13);
    for (i = 0; i < (int)(sizeof codes / sizeof codes[0]); ++i) CHECK(codes[i].code < 0 && strlen(codes[i].meaning) > 10);
    CHECK(TALIQOR_ERR_HARDWARE == -17 && TALIQOR_ERR_NORMS == -30);

    for (i = 0; i < 19; ++i) order19[i] = (int8_t)i;
    /* The 19-channel call takes arrays of row pointers. 171 rows hold every pair, 19 * 18 / 2;
       per-channel tables use the first 19. */
    for (k = 0; k < 6; ++k)
        for (i = 0; i < 171; ++i) rows[k][i] = store[k][i];

    h2 = Taliqor_2Ch_Initial(1, 0, order2, 256, 30.0f, 0, 0);
    h4 = Taliqor_4Ch_Initial(2, 10, order4, 500, 12.5f, 1, 0);
    CHECK(h2 == 1 && h4 == 2);
    /* Refused while the two smaller sessions are open; the same variant opens further down, once
       both are closed. */
    CHECK(Taliqor_19Ch_Initial(1, 0, order19, 256, 30.0f, 0, 0) == TALIQOR_ERR_SLOTS_IN_USE);
    for (n = 0; n < 300; ++n) {
        for (i = 0; i < 4; ++i) eeg[i] = signal(n, i);
        CHECK(Taliqor_2Ch_ComputeOutput(h2, eeg, zap2, zrp2, zpr2, zaa2, zco2, zpha2) == 1);
        CHECK(Taliqor_4Ch_ComputeOutput(h4, eeg, zap4, zrp4, zpr4, zaa4, zco4, zpha4) == 1);
    }
    /* h4 belongs to a four-channel session, so the two-channel entry must reject it. */
    CHECK(Taliqor_2Ch_ComputeOutput(h4, eeg, zap2, zrp2, zpr2, zaa2, zco2, zpha2) == TALIQOR_ERR_WRONG_VARIANT);
    for (k = 0; k < 10; ++k) CHECK(isfinite(zap2[1][k]) && isfinite(zco2[k]) && isfinite(zpha4[5][k]));
    /* The variants are crossed on purpose: either Final closes either session. The repeated close
       of h4 must then report an empty slot. */
    CHECK(Taliqor_4Ch_Final(h2) == 1);
    CHECK(Taliqor_2Ch_Final(h4) == 1);
    CHECK(Taliqor_2Ch_Final(h4) == TALIQOR_ERR_SLOT_NOT_IN_USE);

    h19 = Taliqor_19Ch_Initial(1, 0, order19, 2048, 45.0f, 1, 7);
    /* Handle 1 comes back because the earlier sessions gave up their slots. */
    CHECK(h19 == 1);
    for (n = 0; n < 1100; ++n) {
        for (i = 0; i < 19; ++i) eeg[i] = signal(n, i);
        CHECK(Taliqor_19Ch_ComputeOutput(h19, eeg, rows[0], rows[1], rows[2], rows[3], rows[4], rows[5]) == 1);
    }
    /* Row 170 is the last pair and row 18 the last channel, so these reach the far end of each
       kind of table. */
    CHECK(isfinite(store[4][170][9]) && isfinite(store[0][18][0]));
    CHECK(Taliqor_19Ch_Final(h19) == 1);
    CHECK(Taliqor_19Ch_Final(0) == TALIQOR_ERR_HANDLE);
    printf("c_api: %d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
