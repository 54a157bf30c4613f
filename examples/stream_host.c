/*
 * A minimal host for the taliqor library, in plain C.
 *
 * It shows the whole life of a session as an acquisition program would run
 * it: open a session with Initial, hand it one multichannel sample per
 * ComputeOutput call, close it with Final.  It runs all three variants (2, 4
 * and 19 channels) in turn, so it also serves as a smoke test of an installed
 * library and its normative database (TQNORM beside the library).
 *
 * usage: taliqor_example [RAW_FILE RATE]
 *   RAW_FILE  interleaved little-endian float32 samples in microvolts, 19
 *             values per sample in montage order (Fp1 Fp2 F7 F3 Fz F4 F8 T3
 *             C3 Cz C4 T4 T5 P3 Pz P4 T6 O1 O2)
 *   RATE      its sampling rate, 100 to 2048
 * Without arguments it feeds two seconds of a synthetic 10 Hz rhythm.
 *
 * Exit status 0 when every call succeeded.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <taliqor.h>

#define SITES 19
#define MAX_PAIRS (SITES * (SITES - 1) / 2)
#define PI 3.14159265358979323846

/* The meaning of a negative result, from the header's own table. */
static const char *meaning(int32_t code) {
    switch (code) {
#define MEANING_CASE(name, value, text) \
    case value: return text;
        TALIQOR_RESULT_CODES(MEANING_CASE)
#undef MEANING_CASE
    }
    return "unknown result code";
}

/* One source of 19-channel samples: a raw file or a synthetic signal. */
struct source {
    FILE *file;
    int32_t rate;
    long index;
};

/* Fills sample[0..18]; returns 0 at the end of the input. */
static int next_sample(struct source *src, float sample[SITES]) {
    if (src->file != NULL) return fread(sample, sizeof(float), SITES, src->file) == SITES;
    if (src->index >= 2L * src->rate) return 0;
    /* 20 uV of 10 Hz alpha, stronger at the back of the head, plus a little 20 Hz beta. */
    const double t = (double)src->index++ / src->rate;
    for (int c = 0; c < SITES; ++c)
        sample[c] = (float)((c >= 17 ? 40.0 : 20.0) * sin(2 * PI * 10.0 * t + 0.1 * c) +
                            5.0 * sin(2 * PI * 20.0 * t));
    return 1;
}

/*
 * Runs one session of nch channels taken from the 19-channel samples at the
 * montage positions in pos[].  The output arrays are owned here, by the host:
 * the 2- and 4-channel variants take contiguous rows of TALIQOR_BANDS floats,
 * the 19-channel variant arrays of row pointers.
 */
static int run_session(int nch, const int8_t *pos, struct source *src, float age, int8_t eyes_open) {
    static float zap[SITES][TALIQOR_BANDS], zrp[SITES][TALIQOR_BANDS], zpr[SITES][TALIQOR_BANDS];
    static float zaa[MAX_PAIRS][TALIQOR_BANDS], zco[MAX_PAIRS][TALIQOR_BANDS], zpha[MAX_PAIRS][TALIQOR_BANDS];
    float *zap_rows[SITES], *zrp_rows[SITES], *zpr_rows[SITES];
    float *zaa_rows[MAX_PAIRS], *zco_rows[MAX_PAIRS], *zpha_rows[MAX_PAIRS];
    const int npairs = nch * (nch - 1) / 2;
    const int8_t integrator = 1; /* any of 1..5; it changes nothing else */
    const int32_t hardware = 0;  /* no amplifier correction */
    float all[SITES], eeg[SITES];
    long samples = 0;
    int32_t handle, rc = TALIQOR_OK;

    for (int r = 0; r < SITES; ++r) {
        zap_rows[r] = zap[r];
        zrp_rows[r] = zrp[r];
        zpr_rows[r] = zpr[r];
    }
    for (int p = 0; p < MAX_PAIRS; ++p) {
        zaa_rows[p] = zaa[p];
        zco_rows[p] = zco[p];
        zpha_rows[p] = zpha[p];
        /* Coherence needs half a second of samples; until then zco is left alone. */
        for (int k = 0; k < TALIQOR_BANDS; ++k) zco[p][k] = NAN;
    }

    if (nch == 2)
        handle = Taliqor_2Ch_Initial(integrator, hardware, pos, src->rate, age, eyes_open, 0);
    else if (nch == 4)
        handle = Taliqor_4Ch_Initial(integrator, hardware, pos, src->rate, age, eyes_open, 0);
    else
        handle = Taliqor_19Ch_Initial(integrator, hardware, pos, src->rate, age, eyes_open, 0);
    if (handle < 1) {
        fprintf(stderr, "%d channels: Initial failed: %s (%d)\n", nch, meaning(handle), (int)handle);
        return 0;
    }

    while (rc == TALIQOR_OK && next_sample(src, all)) {
        for (int c = 0; c < nch; ++c) eeg[c] = all[pos[c]];
        if (nch == 2)
            rc = Taliqor_2Ch_ComputeOutput(handle, eeg, zap, zrp, zpr, zaa[0], zco[0], zpha[0]);
        else if (nch == 4)
            rc = Taliqor_4Ch_ComputeOutput(handle, eeg, zap, zrp, zpr, zaa, zco, zpha);
        else
            rc = Taliqor_19Ch_ComputeOutput(handle, eeg, zap_rows, zrp_rows, zpr_rows, zaa_rows, zco_rows,
                                            zpha_rows);
        ++samples;
    }
    if (rc != TALIQOR_OK) fprintf(stderr, "%d channels: ComputeOutput failed: %s (%d)\n", nch, meaning(rc), (int)rc);

    /* What the last sample produced: alpha (band 2) of the first channel and pair. */
    printf("%2d channels, %d pairs: %ld samples, handle %d; last sample: zap alpha %.3f, zaa alpha %.3f, "
           "zco alpha %.3f\n",
           nch, npairs, samples, (int)handle, zap[0][2], zaa[0][2], zco[0][2]);

    const int32_t closed = nch == 2 ? Taliqor_2Ch_Final(handle)
                         : nch == 4 ? Taliqor_4Ch_Final(handle)
                                    : Taliqor_19Ch_Final(handle);
    if (closed != TALIQOR_OK) fprintf(stderr, "%d channels: Final failed: %s (%d)\n", nch, meaning(closed), (int)closed);
    return rc == TALIQOR_OK && closed == TALIQOR_OK && samples > 0;
}

int main(int argc, char **argv) {
    /* Montage positions: O1 O2; F3 F4 P3 P4; all 19 sites in order. */
    static const int8_t two[2] = {17, 18};
    static const int8_t four[4] = {3, 5, 13, 15};
    int8_t nineteen[SITES];
    /* A subject the bundled database covers (eyes closed, ages 15 to under
     * 30): a group without norms would give 0.0 everywhere, which reads as
     * "average" but means "no norms" (see taliqor.h). */
    const float age = 18.0f;
    const int8_t eyes_open = 0;
    int ok = 1;

    for (int c = 0; c < SITES; ++c) nineteen[c] = (int8_t)c;
    if (argc != 1 && argc != 3) {
        fprintf(stderr, "usage: %s [RAW_FILE RATE]\n", argv[0]);
        return 2;
    }
    const int8_t *montages[3] = {two, four, nineteen};
    const int counts[3] = {2, 4, SITES};
    for (int v = 0; v < 3; ++v) {
        struct source src = {NULL, 160, 0};
        if (argc == 3) {
            src.rate = (int32_t)atoi(argv[2]);
            src.file = fopen(argv[1], "rb");
            if (src.file == NULL) {
                perror(argv[1]);
                return 1;
            }
        }
        ok = run_session(counts[v], montages[v], &src, age, eyes_open) && ok;
        if (src.file != NULL) fclose(src.file);
    }
    printf("%s\n", ok ? "all sessions completed" : "some calls failed");
    return ok ? 0 : 1;
}
