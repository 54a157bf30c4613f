/* The tools library: the library's engine with the nine entry points, plus
 * what the project's own programs (the taliqor command, the Python package)
 * share, so that each exists once: a normative database read once from a
 * folder or made in memory, what it covers for a session, a session opened
 * on those same bytes, the database writer, and channel label matching.
 *
 * Internal to the project: hosts use taliqor.h and libtaliqor alone.  Text
 * comes out snprintf-style (the full length is returned; at most size - 1
 * bytes and a terminating zero are written).
 */
#ifndef TALIQOR_TOOLS_H
#define TALIQOR_TOOLS_H

#include <stddef.h>
#include <stdint.h>

#include "taliqor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TALIQOR_TOOLS_FILES 12

typedef struct TaliqorToolsDatabase TaliqorToolsDatabase;

/* The twelve files' bytes as stored, eyes state major ("01155C" .. "13155C",
 * then "01255C" .. "13255C"). */
typedef struct TaliqorToolsImage {
    const unsigned char *bytes[TALIQOR_TOOLS_FILES];
    size_t size[TALIQOR_TOOLS_FILES];
} TaliqorToolsImage;

/* Reads the database in dir once (dir NULL or empty: TQNORM beside this
 * library, whose dates are then checked as the library checks them; checkDates
 * asks the same of another folder).  NULL with the reason in error. */
TALIQOR_API TaliqorToolsDatabase *TaliqorTools_ReadDatabase(const char *dir, int32_t checkDates, char *error,
                                                            size_t errorSize);
/* A database from every file's values in file order, unscrambled: file f
 * holds TaliqorTools_FileValues(f) floats. */
TALIQOR_API TaliqorToolsDatabase *TaliqorTools_DatabaseFromValues(const float *const values[TALIQOR_TOOLS_FILES],
                                                                  char *error, size_t errorSize);
TALIQOR_API void TaliqorTools_FreeDatabase(TaliqorToolsDatabase *db);
TALIQOR_API size_t TaliqorTools_FileValues(int32_t file);
/* File f's values into out (count must be TaliqorTools_FileValues(f)): 1, or 0. */
TALIQOR_API int32_t TaliqorTools_DatabaseValues(const TaliqorToolsDatabase *db, int32_t file, float *out,
                                                size_t count);
/* The folder it was read from ("" when made in memory). */
TALIQOR_API size_t TaliqorTools_DatabaseFolder(const TaliqorToolsDatabase *db, char *out, size_t size);
/* 1 when the folder carries the synthetic marker. */
TALIQOR_API int32_t TaliqorTools_DatabaseSynthetic(const TaliqorToolsDatabase *db);
/* Writes the database into dir as a whole, with the project's one writer: a
 * fresh folder beside dir exchanged with it in one step, a BUILD record
 * listing every file written together.  names/contents/sizes: nFiles more
 * files written in the same build (a builder's provenance.json); leaveOut:
 * entries of the earlier folder not carried over; by: the writing program,
 * for BUILD.  1; 2 when the new database is in place but the earlier folder
 * could not be removed (error says where it is); or 0 with the reason in
 * error (dir then as it was). */
TALIQOR_API int32_t TaliqorTools_WriteDatabase(const TaliqorToolsDatabase *db, const char *dir,
                                               const char *const *names, const unsigned char *const *contents,
                                               const size_t *sizes, int32_t nFiles, const char *const *leaveOut,
                                               int32_t nLeaveOut, const char *by, char *error, size_t errorSize);

/* Which rows of a session (nch channels at montage positions, -1 for none)
 * have norms: channel[nch], asymmetry[npairs] (zaa and zpha rows),
 * coherence[npairs] (zco rows), 1 or 0 each; group is the age group the age
 * selects.  1, or 0 for an nch outside 1..19 or a position outside -1..18. */
TALIQOR_API int32_t TaliqorTools_Coverage(const TaliqorToolsDatabase *db, float age, int32_t eyesOpen,
                                          const int8_t *positions, int32_t nch, uint8_t *channel,
                                          uint8_t *asymmetry, uint8_t *coherence, int32_t *group);
/* What the whole database covers: spans of whole years per eyes state, as
 * triples (eyes open 0/1, from age, below age) into out (3 * capacity
 * values); the number of spans, which may exceed capacity. */
TALIQOR_API int32_t TaliqorTools_CoveredAges(const TaliqorToolsDatabase *db, int32_t *out, int32_t capacity);
/* The coverage in words: which 0, what lacks norms ("T3, T4 and 12 of 171
 * pairs"); 1, the subject ("age 30, age group 19 (ages 30 to under
 * 35), eyes closed"); 2, what the whole database covers. */
TALIQOR_API size_t TaliqorTools_CoverageText(const TaliqorToolsDatabase *db, float age, int32_t eyesOpen,
                                             const int8_t *positions, int32_t nch, int32_t which, char *out,
                                             size_t size);

/* A session on the database's own bytes: as Taliqor_<nch>Ch_Initial,
 * computed and closed through this library's entry points. */
TALIQOR_API int32_t TaliqorTools_OpenSession(const TaliqorToolsDatabase *db, int32_t nch, int8_t OEM,
                                             int32_t hardware, const int8_t *chOrder, int32_t sr, float age,
                                             int8_t eyesStatus);
/* The same on bytes the caller holds (the command reads its database itself). */
TALIQOR_API int32_t TaliqorTools_OpenSessionOnImage(const TaliqorToolsImage *image, int32_t nch, int8_t OEM,
                                                    int32_t hardware, const int8_t *chOrder, int32_t sr,
                                                    float age, int8_t eyesStatus);

/* How many recordings the norms of an age group and eyes state were built
 * from, by the database folder's provenance.json (synthetic: the folder
 * holds a synthetic database, count not known).  1 with *count set; 0 when
 * not known, with why in out and *fault 1 when provenance.json is there but
 * cannot be used (out then names it and the fix). */
TALIQOR_API int32_t TaliqorTools_GroupRecordings(const char *folder, int32_t group, int32_t eyesOpen,
                                                 int32_t synthetic, int32_t *count, int32_t *fault, char *out,
                                                 size_t size);

/* Montage position 0..18 of a channel label as recordings spell it, or -1. */
TALIQOR_API int32_t TaliqorTools_LabelPosition(const char *label);
/* The channels of a recording to score (see the command's channel choice):
 * wanted NULL or nWanted 0, all 19 sites (missingSites: those the recording
 * lacks get signal -1); otherwise the wanted labels in order.  Fills
 * signal[] and position[] (capacity entries at least 19); the count, or -1
 * with the reason in error. */
TALIQOR_API int32_t TaliqorTools_PickChannels(const char *const *labels, int32_t nLabels, const char *const *wanted,
                                              int32_t nWanted, int32_t missingSites, int32_t *signal,
                                              int8_t *position, int32_t capacity, char *error, size_t errorSize);

/* The command's artifact detector (docs/artifacts.md), for programs that
 * flag what the command flags.  Made for nch channels at rate (100 Hz and
 * up) with their labels as recordings spell them ("" or NULL for a channel
 * without signal, never flagged); limitUv > 0 sets the amplitude limit as
 * given (as --artifact-limit does), 0 keeps the default.  NULL with the reason
 * in error. */
typedef struct TaliqorToolsArtifacts TaliqorToolsArtifacts;
TALIQOR_API TaliqorToolsArtifacts *TaliqorTools_NewArtifacts(const char *const *labels, int32_t nch, int32_t rate,
                                                             double limitUv, char *error, size_t errorSize);
/* Feeds n samples (samples[i * nch + c], microvolts) in order and writes
 * each one's flags (flags[i * nch + c], a bit per kind: amplitude 1, flat 2,
 * step 4, muscle 8, eye 16, hum 32).  1, or 0 for a null argument or n < 0. */
TALIQOR_API int32_t TaliqorTools_FeedArtifacts(TaliqorToolsArtifacts *detector, const float *samples, int64_t n,
                                               uint8_t *flags);
/* Forgets the signal (after a gap): what follows does not continue it. */
TALIQOR_API void TaliqorTools_RestartArtifacts(TaliqorToolsArtifacts *detector);
TALIQOR_API void TaliqorTools_FreeArtifacts(TaliqorToolsArtifacts *detector);

#ifdef __cplusplus
}
#endif

#endif
