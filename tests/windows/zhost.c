/*
 * A plain C host for taliqor.  It loads the library at run time from the path
 * it is given, finds the nine entry points by their undecorated names and
 * drives sessions.  The same source builds for Windows (MinGW-w64; run under
 * Wine or Windows) and for Linux, so that both builds can be fed the very
 * same samples and their Z-scores compared bit by bit.
 *
 *   zhost init    <lib> <expected result>
 *       open and close a 2-channel session; fail unless Initial returns the
 *       expected value (1, or -30 when TQNORM beside <lib> is missing or
 *       rejected)
 *   zhost extract <edf> <seconds> <out.raw> <label=position>...
 *       copy channels of an EDF recording, in microvolts, to a raw float file
 *       that carries its montage positions (-1 for none)
 *   zhost run     <lib> <in.raw> <hardware> <age> <eyes> <stride> <out.z>
 *       feed every sample of in.raw to a session of the file's channel count
 *       and write all six output arrays of every stride-th call to out.z
 *   zhost compare <a.z> <b.z> <tolerance>
 *       compare two output files value by value; fail on a difference larger
 *       than tolerance (times |Z| when |Z| > 1), on a number against a NaN or
 *       infinity, or on an element one call wrote and the other left alone
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "taliqor.h"

#ifdef _WIN32
#include <wchar.h>
#include <windows.h>
typedef wchar_t tchar;
#define MAIN wmain
#define TOPEN(path, mode) _wfopen(path, L##mode)
#define TSTRCMP wcscmp
#define TSTRTOL wcstol
#define TSTRTOD wcstod
#define TSTRCHR wcschr
#define T(s) L##s
typedef HMODULE Library;
static Library openLibrary(const tchar *path) { return LoadLibraryW(path); }
static void (*entry(Library lib, const char *name))(void) { return (void (*)(void))GetProcAddress(lib, name); }
#else
#include <dlfcn.h>
typedef char tchar;
#define MAIN main
#define TOPEN(path, mode) fopen(path, mode)
#define TSTRCMP strcmp
#define TSTRTOL strtol
#define TSTRTOD strtod
#define TSTRCHR strchr
#define T(s) s
typedef void *Library;
static Library openLibrary(const tchar *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void (*entry(Library lib, const char *name))(void) { return (void (*)(void))dlsym(lib, name); }
#endif

#define BANDS TALIQOR_BANDS
typedef float Row[BANDS];

/* The nine entry points as a host declares them without the header's help. */
typedef int32_t(TALIQOR_CALL *InitialFn)(int8_t OEM, int32_t hardware, const int8_t *chOrder, int32_t sr, float age,
                                         int8_t eyesStatus, uint8_t reservedFlag);
typedef int32_t(TALIQOR_CALL *Compute2Fn)(int32_t handle, const float *eeg, Row *zap, Row *zrp, Row *zpr, float *zaa,
                                          float *zco, float *zpha);
typedef int32_t(TALIQOR_CALL *Compute4Fn)(int32_t handle, const float *eeg, Row *zap, Row *zrp, Row *zpr, Row *zaa,
                                          Row *zco, Row *zpha);
typedef int32_t(TALIQOR_CALL *Compute19Fn)(int32_t handle, const float *eeg, float **zap, float **zrp, float **zpr,
                                           float **zaa, float **zco, float **zpha);
typedef int32_t(TALIQOR_CALL *FinalFn)(int32_t handle);

typedef struct {
    InitialFn initial[3];
    Compute2Fn compute2;
    Compute4Fn compute4;
    Compute19Fn compute19;
    FinalFn final[3];
} Api;

static int variantIndex(int nch) { return nch == 2 ? 0 : nch == 4 ? 1 : nch == 19 ? 2 : -1; }

/* Loads the library and resolves all nine names; 0 on success. */
static int loadApi(const tchar *path, Api *api) {
    static const char *const initialNames[3] = {"Taliqor_2Ch_Initial", "Taliqor_4Ch_Initial", "Taliqor_19Ch_Initial"};
    static const char *const finalNames[3] = {"Taliqor_2Ch_Final", "Taliqor_4Ch_Final", "Taliqor_19Ch_Final"};
    Library lib = openLibrary(path);
    int missing = 0;
    if (lib == NULL) {
        fprintf(stderr, "zhost: cannot load the library\n");
        return 1;
    }
    for (int v = 0; v < 3; ++v) {
        api->initial[v] = (InitialFn)entry(lib, initialNames[v]);
        api->final[v] = (FinalFn)entry(lib, finalNames[v]);
        if (api->initial[v] == NULL) fprintf(stderr, "zhost: %s not found\n", initialNames[v]), missing = 1;
        if (api->final[v] == NULL) fprintf(stderr, "zhost: %s not found\n", finalNames[v]), missing = 1;
    }
    api->compute2 = (Compute2Fn)entry(lib, "Taliqor_2Ch_ComputeOutput");
    api->compute4 = (Compute4Fn)entry(lib, "Taliqor_4Ch_ComputeOutput");
    api->compute19 = (Compute19Fn)entry(lib, "Taliqor_19Ch_ComputeOutput");
    if (api->compute2 == NULL || api->compute4 == NULL || api->compute19 == NULL) {
        fprintf(stderr, "zhost: a ComputeOutput entry point was not found\n");
        missing = 1;
    }
    return missing;
}

static long toLong(const tchar *s) { return TSTRTOL(s, NULL, 10); }

/* ---- init ---------------------------------------------------------------- */

static int cmdInit(const tchar *lib, long expected) {
    Api api;
    if (loadApi(lib, &api) != 0) return 1;
    const int8_t chOrder[2] = {17, 18};
    const int32_t h = api.initial[0](1, 0, chOrder, 256, 30.0f, 0, 0);
    if (h != expected) {
        fprintf(stderr, "zhost init: Taliqor_2Ch_Initial returned %d, expected %ld\n", (int)h, expected);
        return 1;
    }
    if (h > 0 && api.final[0](h) != TALIQOR_OK) {
        fprintf(stderr, "zhost init: Taliqor_2Ch_Final failed\n");
        return 1;
    }
    printf("Taliqor_2Ch_Initial returned %d as expected\n", (int)h);
    return 0;
}

/* ---- raw sample files ---------------------------------------------------- */

/* "TQRAW1\0\0", int32 nch, int32 sr, int32 samples, int32 chOrder[nch], then
 * float32 samples[samples][nch]; native byte order (x86 on both sides). */
static const char kRawMagic[8] = "TQRAW1";

typedef struct {
    int32_t nch, sr, samples;
    int32_t chOrder[19];
    float *data;
} Raw;

/* Trims an EDF label: spaces, the dots some recorders pad with, an "EEG " prefix. */
static void trimLabel(const char *in, size_t n, char *out) {
    size_t end = n;
    while (end > 0 && (in[end - 1] == ' ' || in[end - 1] == '.')) --end;
    size_t start = (end >= 4 && strncmp(in, "EEG ", 4) == 0) ? 4 : 0;
    memcpy(out, in + start, end - start);
    out[end - start] = '\0';
}

static double field(const char *p, size_t n) {
    char buf[33];
    memcpy(buf, p, n);
    buf[n] = '\0';
    return strtod(buf, NULL);
}

static int cmdExtract(int argc, tchar **argv) {
    /* argv: edf seconds out label=pos... */
    const int nch = argc - 3;
    if (variantIndex(nch) < 0) {
        fprintf(stderr, "zhost extract: give 2, 4 or 19 channels\n");
        return 2;
    }
    FILE *in = TOPEN(argv[0], "rb");
    if (in == NULL) {
        fprintf(stderr, "zhost extract: cannot open the EDF file\n");
        return 1;
    }
    char head[256];
    if (fread(head, 1, 256, in) != 256) return fprintf(stderr, "zhost extract: short EDF header\n"), fclose(in), 1;
    const int records = (int)field(head + 236, 8), ns = (int)field(head + 252, 4);
    const double duration = field(head + 244, 8);
    char *sig = malloc((size_t)ns * 256);
    if (sig == NULL || ns <= 0 || fread(sig, 256, (size_t)ns, in) != (size_t)ns)
        return fprintf(stderr, "zhost extract: bad signal headers\n"), fclose(in), 1;

    int column[19], perRecord = 0;
    long start[19]; /* a channel's first value within one data record */
    double gain[19], offset[19];
    Raw raw = {.nch = nch};
    for (int k = 0; k < nch; ++k) {
        char want[64];
        const tchar *arg = argv[3 + k], *eq = TSTRCHR(arg, T('='));
        size_t n = 0;
        for (; arg + n != eq && arg[n] && n < sizeof want - 1; ++n) want[n] = (char)arg[n];
        want[n] = '\0';
        raw.chOrder[k] = eq ? (int32_t)toLong(eq + 1) : -1;
        column[k] = -1;
        for (int s = 0; s < ns; ++s) {
            char label[17];
            trimLabel(sig + 16 * s, 16, label);
            if (strcmp(label, want) == 0) column[k] = s;
        }
        if (column[k] < 0) return fprintf(stderr, "zhost extract: no channel %s\n", want), fclose(in), 1;
        const int s = column[k];
        const double pmin = field(sig + 104 * ns + 8 * s, 8), pmax = field(sig + 112 * ns + 8 * s, 8);
        const double dmin = field(sig + 120 * ns + 8 * s, 8), dmax = field(sig + 128 * ns + 8 * s, 8);
        const int count = (int)field(sig + 216 * ns + 8 * s, 8);
        if (perRecord != 0 && count != perRecord) return fprintf(stderr, "zhost extract: mixed rates\n"), fclose(in), 1;
        perRecord = count;
        start[k] = 0;
        for (int t = 0; t < s; ++t) start[k] += (long)field(sig + 216 * ns + 8 * t, 8);
        gain[k] = (pmax - pmin) / (dmax - dmin);
        offset[k] = pmin - dmin * gain[k];
    }
    raw.sr = (int32_t)lround(perRecord / duration);
    long recordValues = 0;
    for (int s = 0; s < ns; ++s) recordValues += (long)field(sig + 216 * ns + 8 * s, 8);
    const long wanted = (long)(TSTRTOD(argv[1], NULL) * raw.sr);
    raw.samples = (int32_t)(wanted < (long)records * perRecord ? wanted : (long)records * perRecord);

    int16_t *record = malloc((size_t)recordValues * 2);
    raw.data = malloc((size_t)raw.samples * (size_t)nch * sizeof(float));
    if (record == NULL || raw.data == NULL) return fprintf(stderr, "zhost extract: out of memory\n"), fclose(in), 1;
    for (int32_t done = 0; done < raw.samples;) {
        if (fread(record, 2, (size_t)recordValues, in) != (size_t)recordValues)
            return fprintf(stderr, "zhost extract: short EDF data\n"), fclose(in), 1;
        for (int i = 0; i < perRecord && done < raw.samples; ++i, ++done)
            for (int k = 0; k < nch; ++k)
                raw.data[(size_t)done * nch + k] = (float)(offset[k] + gain[k] * record[start[k] + i]);
    }
    fclose(in);

    FILE *out = TOPEN(argv[2], "wb");
    if (out == NULL) return fprintf(stderr, "zhost extract: cannot write the output\n"), 1;
    fwrite(kRawMagic, 1, 8, out);
    fwrite(&raw.nch, 4, 1, out);
    fwrite(&raw.sr, 4, 1, out);
    fwrite(&raw.samples, 4, 1, out);
    fwrite(raw.chOrder, 4, (size_t)nch, out);
    fwrite(raw.data, sizeof(float), (size_t)raw.samples * nch, out);
    if (fclose(out) != 0) return fprintf(stderr, "zhost extract: write failed\n"), 1;
    printf("extracted %d channels, %d samples at %d per second\n", nch, (int)raw.samples, (int)raw.sr);
    free(record);
    free(sig);
    free(raw.data);
    return 0;
}

static int readRaw(const tchar *path, Raw *raw) {
    FILE *in = TOPEN(path, "rb");
    char magic[8];
    if (in == NULL || fread(magic, 1, 8, in) != 8 || memcmp(magic, kRawMagic, 8) != 0 ||
        fread(&raw->nch, 4, 1, in) != 1 || variantIndex(raw->nch) < 0 || fread(&raw->sr, 4, 1, in) != 1 ||
        fread(&raw->samples, 4, 1, in) != 1 || fread(raw->chOrder, 4, (size_t)raw->nch, in) != (size_t)raw->nch) {
        fprintf(stderr, "zhost: cannot read the raw sample file\n");
        if (in) fclose(in);
        return 1;
    }
    const size_t n = (size_t)raw->samples * (size_t)raw->nch;
    raw->data = malloc(n * sizeof(float));
    const int ok = raw->data != NULL && fread(raw->data, sizeof(float), n, in) == n;
    fclose(in);
    if (!ok) fprintf(stderr, "zhost: short raw sample file\n");
    return ok ? 0 : 1;
}

/* ---- run ----------------------------------------------------------------- */

/* "TQZ1", int32 nch, npairs, stride, calls written; then per written call the
 * float32 arrays zap, zrp, zpr [nch][10] and zaa, zco, zpha [npairs][10]. */
static const char kZMagic[4] = {'T', 'Q', 'Z', '1'};

/* A quiet NaN the library never produces: marks elements a call left alone. */
static float untouched(void) {
    const uint32_t bits = 0x7fc0dead;
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

static int cmdRun(const tchar *lib, const tchar *rawPath, int32_t hardware, float age, int8_t eyes, int stride,
                  const tchar *outPath) {
    Api api;
    Raw raw;
    if (loadApi(lib, &api) != 0 || readRaw(rawPath, &raw) != 0) return 1;
    const int nch = raw.nch, npairs = nch * (nch - 1) / 2, v = variantIndex(nch);
    int8_t chOrder[19];
    for (int k = 0; k < nch; ++k) chOrder[k] = (int8_t)raw.chOrder[k];

    /* One block for the six arrays, channel arrays first. */
    const size_t chanFloats = (size_t)nch * BANDS, pairFloats = (size_t)npairs * BANDS;
    const size_t callFloats = 3 * chanFloats + 3 * pairFloats;
    float *block = malloc(callFloats * sizeof(float));
    float *rows[3 * 19 + 3 * 171];
    float *arr[6];
    for (int a = 0; a < 6; ++a) {
        arr[a] = block + (a < 3 ? a * chanFloats : 3 * chanFloats + (a - 3) * pairFloats);
        const int n = a < 3 ? nch : npairs;
        for (int r = 0; r < n; ++r) rows[(a < 3 ? a * nch : 3 * nch + (a - 3) * npairs) + r] = arr[a] + r * BANDS;
    }
    float **rowArr[6];
    for (int a = 0; a < 6; ++a) rowArr[a] = rows + (a < 3 ? a * nch : 3 * nch + (a - 3) * npairs);

    const int32_t h = api.initial[v](1, hardware, chOrder, raw.sr, age, eyes, 0);
    if (h < 1) {
        fprintf(stderr, "zhost run: Initial returned %d\n", (int)h);
        return 1;
    }
    FILE *out = TOPEN(outPath, "wb");
    if (out == NULL || block == NULL) return fprintf(stderr, "zhost run: cannot write the output\n"), 1;
    const int32_t header[4] = {nch, npairs, stride, (raw.samples + stride - 1) / stride};
    fwrite(kZMagic, 1, 4, out);
    fwrite(header, 4, 4, out);
    const float mark = untouched();
    for (int32_t s = 0; s < raw.samples; ++s) {
        for (size_t i = 0; i < callFloats; ++i) block[i] = mark;
        const float *eeg = raw.data + (size_t)s * nch;
        int32_t r;
        if (nch == 2)
            r = api.compute2(h, eeg, (Row *)arr[0], (Row *)arr[1], (Row *)arr[2], arr[3], arr[4], arr[5]);
        else if (nch == 4)
            r = api.compute4(h, eeg, (Row *)arr[0], (Row *)arr[1], (Row *)arr[2], (Row *)arr[3], (Row *)arr[4],
                             (Row *)arr[5]);
        else
            r = api.compute19(h, eeg, rowArr[0], rowArr[1], rowArr[2], rowArr[3], rowArr[4], rowArr[5]);
        if (r != TALIQOR_OK) {
            fprintf(stderr, "zhost run: ComputeOutput returned %d at sample %d\n", (int)r, (int)s);
            return 1;
        }
        if (s % stride == 0) fwrite(block, sizeof(float), callFloats, out);
    }
    if (fclose(out) != 0 || api.final[v](h) != TALIQOR_OK) return fprintf(stderr, "zhost run: close failed\n"), 1;
    printf("ran %d samples of %d channels at %d per second\n", (int)raw.samples, nch, (int)raw.sr);
    free(block);
    free(raw.data);
    return 0;
}

/* ---- compare ------------------------------------------------------------- */

static float *readZ(const tchar *path, int32_t header[4], size_t *count) {
    FILE *in = TOPEN(path, "rb");
    char magic[4];
    if (in == NULL || fread(magic, 1, 4, in) != 4 || memcmp(magic, kZMagic, 4) != 0 || fread(header, 4, 4, in) != 4) {
        if (in) fclose(in);
        return NULL;
    }
    *count = (size_t)header[3] * 30 * (size_t)(header[0] + header[1]);
    float *z = malloc(*count * sizeof(float));
    if (z != NULL && fread(z, sizeof(float), *count, in) != *count) free(z), z = NULL;
    fclose(in);
    return z;
}

/* Distance in units in the last place between two finite floats. */
static int64_t ulps(float a, float b) {
    int32_t ia, ib;
    memcpy(&ia, &a, 4);
    memcpy(&ib, &b, 4);
    if (ia < 0) ia = INT32_MIN - ia;
    if (ib < 0) ib = INT32_MIN - ib;
    return llabs((int64_t)ia - (int64_t)ib);
}

static int cmdCompare(const tchar *pathA, const tchar *pathB, double tolerance) {
    static const char *const names[6] = {"zap", "zrp", "zpr", "zaa", "zco", "zpha"};
    int32_t ha[4], hb[4];
    size_t na, nb;
    float *a = readZ(pathA, ha, &na), *b = readZ(pathB, hb, &nb);
    if (a == NULL || b == NULL || memcmp(ha, hb, sizeof ha) != 0) {
        fprintf(stderr, "zhost compare: unreadable or differently shaped output files\n");
        return 1;
    }
    const size_t nch = (size_t)ha[0], npairs = (size_t)ha[1], perCall = 30 * (nch + npairs);
    const float mark = untouched();
    size_t finite = 0, untouchedBoth = 0, differ[6] = {0}, mismatch = 0, beyond = 0;
    double maxAbs = 0.0, maxRel = 0.0;
    int64_t maxUlp = 0;
    for (size_t i = 0; i < na; ++i) {
        const size_t in = i % perCall;
        const int arr = in < 30 * nch ? (int)(in / (10 * nch)) : 3 + (int)((in - 30 * nch) / (10 * npairs));
        if (memcmp(&a[i], &b[i], 4) == 0) {
            if (isfinite(a[i])) ++finite;
            if (memcmp(&a[i], &mark, 4) == 0) ++untouchedBoth;
            continue;
        }
        const int markA = memcmp(&a[i], &mark, 4) == 0, markB = memcmp(&b[i], &mark, 4) == 0;
        if (isnan(a[i]) && isnan(b[i]) && !markA && !markB) continue; /* NaNs whose payloads differ */
        if (!isfinite(a[i]) || !isfinite(b[i])) {
            ++mismatch; /* a number against a NaN, an infinity or an untouched element */
            continue;
        }
        ++finite;
        ++differ[arr];
        /* Relative to the value for large Z-scores, absolute for small ones. */
        const double d = fabs((double)a[i] - (double)b[i]);
        const double scale = fabs((double)a[i]) > 1.0 ? fabs((double)a[i]) : 1.0;
        if (d > maxAbs) maxAbs = d;
        if (d / scale > maxRel) maxRel = d / scale;
        if (d / scale > tolerance) ++beyond;
        if (ulps(a[i], b[i]) > maxUlp) maxUlp = ulps(a[i], b[i]);
    }
    size_t differAll = 0;
    for (int k = 0; k < 6; ++k) differAll += differ[k];
    printf("%zu values (%zu finite, %zu untouched by both calls): %zu differ", na, finite, untouchedBoth, differAll);
    for (int k = 0; k < 6; ++k)
        if (differ[k]) printf(" %s:%zu", names[k], differ[k]);
    printf(", largest difference %.3g (relative %.3g, %lld ulp); %zu beyond %.3g; %zu number/NaN mismatches\n",
           maxAbs, maxRel, (long long)maxUlp, beyond, tolerance, mismatch);
    /* A run that wrote almost nothing would compare equal for nothing. */
    if (finite < na / 2) return fprintf(stderr, "zhost compare: fewer than half the values are numbers\n"), 1;
    return mismatch == 0 && beyond == 0 ? 0 : 1;
}

int MAIN(int argc, tchar **argv) {
    if (argc == 4 && TSTRCMP(argv[1], T("init")) == 0) return cmdInit(argv[2], toLong(argv[3]));
    if (argc >= 7 && TSTRCMP(argv[1], T("extract")) == 0) return cmdExtract(argc - 2, argv + 2);
    if (argc == 9 && TSTRCMP(argv[1], T("run")) == 0)
        return cmdRun(argv[2], argv[3], (int32_t)toLong(argv[4]), (float)TSTRTOD(argv[5], NULL),
                      (int8_t)toLong(argv[6]), (int)toLong(argv[7]), argv[8]);
    if (argc == 5 && TSTRCMP(argv[1], T("compare")) == 0) return cmdCompare(argv[2], argv[3], TSTRTOD(argv[4], NULL));
    fprintf(stderr, "usage: see the comment at the top of zhost.c\n");
    return 2;
}
