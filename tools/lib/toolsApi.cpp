// The tools library's own entry points: thin C over the command's C++ parts,
// which are compiled in here once more, so that the command and the Python
// package run the same code.
#include "taliqor_tools.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "artifacts.h"
#include "coverage.h"
#include "error.h"
#include "labels.h"
#include "provenance.h"
#include "session/openSession.h"
#include "storedDatabase.h"

// An opaque handle to C callers. It owns the database, and TaliqorTools_FreeDatabase() is what
// ends it.
struct TaliqorToolsDatabase {
    tq::cli::StoredDatabase stored;
};

// The channel count is kept beside the detector because TaliqorTools_FeedArtifacts() gets bare
// pointers and needs it as the stride of samples and flags.
struct TaliqorToolsArtifacts {
    tq::cli::ArtifactDetector detector;
    int nch;
};

namespace {

using tq::cli::StoredDatabase;

// Returns the full length even when the text is cut, so a caller can ask with size 0 and come back
// with a buffer one byte longer. "abcdef" into size 4 writes "abc" and the zero, and returns 6.
size_t copyText(const std::string &text, char *out, size_t size) {
    if (out != nullptr && size > 0) {
        const size_t n = std::min(text.size(), size - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return text.size();
}

// Runs f, turning any exception into its message in error and fallback.
template <class F, class R>
R guarded(char *error, size_t errorSize, R fallback, F &&f) {
    // An exception must not cross the C boundary, so it ends here as text. On success error is not
    // touched by this wrapper: callers have to judge by the return value, not by whether error
    // holds something.
    try {
        return f();
    } catch (const std::exception &e) {
        copyText(e.what(), error, errorSize);
    } catch (...) {
        copyText("unexpected failure", error, errorSize);
    }
    return fallback;
}

// 1 to 19 channels, each at a montage position or -1.
bool validSession(int32_t nch, const int8_t *positions) {
    // The count is checked before all_of() reads that many positions. -1, a channel without a
    // site, passes.
    if (positions == nullptr || nch < 1 || nch > tq::norms::kPositions) return false;
    return std::all_of(positions, positions + nch, [](int8_t p) { return p >= -1 && p < tq::norms::kPositions; });
}

// Call only after validSession(): a negative nch would turn into a huge span length in the cast.
// Any non-zero eyesOpen counts as open.
tq::cli::Coverage coverageOf(const TaliqorToolsDatabase *db, float age, int32_t eyesOpen, const int8_t *positions,
                             int32_t nch) {
    return tq::cli::coverageOf(db->stored, age, eyesOpen != 0 ? 1 : 0,
                               std::span<const int8_t>(positions, static_cast<size_t>(nch)));
}

}  // namespace

extern "C" {

TALIQOR_API TaliqorToolsDatabase *TaliqorTools_ReadDatabase(const char *dir, int32_t checkDates, char *error,
                                                            size_t errorSize) {
    return guarded(error, errorSize, static_cast<TaliqorToolsDatabase *>(nullptr), [&] {
        // An empty dir means the same as a null one. The folder beside the library has its dates
        // checked even when checkDates is 0.
        const bool beside = dir == nullptr || *dir == '\0';
        const std::filesystem::path folder = beside ? tq::cli::databaseBesideLibrary() : std::filesystem::path(dir);
        // Held by unique_ptr while reading, so a read that throws frees it. After release() the
        // caller owns it.
        auto db = std::make_unique<TaliqorToolsDatabase>();
        db->stored = tq::cli::readStoredDatabase(folder, beside || checkDates != 0);
        return db.release();
    });
}

TALIQOR_API TaliqorToolsDatabase *TaliqorTools_DatabaseFromValues(const float *const values[TALIQOR_TOOLS_FILES],
                                                                  char *error, size_t errorSize) {
    return guarded(error, errorSize, static_cast<TaliqorToolsDatabase *>(nullptr), [&] {
        if (values == nullptr) throw tq::cli::Error("no values given");
        tq::normtool::NormDatabase values12;
        for (int f = 0; f < tq::normtool::kFiles; ++f) {
            if (values[f] == nullptr) throw tq::cli::Error("no values for " + tq::normtool::fileNameOf(f));
            // The length comes from the destination, as a bare pointer carries none: the caller's
            // array f must hold at least that many floats, or this reads past its end.
            std::copy_n(values[f], values12.values[f].size(), values12.values[f].begin());
        }
        auto db = std::make_unique<TaliqorToolsDatabase>();
        db->stored = tq::cli::storedDatabaseOf(values12);
        return db.release();
    });
}

TALIQOR_API void TaliqorTools_FreeDatabase(TaliqorToolsDatabase *db) { delete db; }

TALIQOR_API size_t TaliqorTools_FileValues(int32_t file) {
    // 0 stands for "no such file"; TaliqorTools_DatabaseValues() relies on it to refuse a bad
    // index.
    if (file < 0 || file >= tq::normtool::kFiles) return 0;
    // Bytes to values: a float takes 4 bytes.
    return static_cast<size_t>(tq::norms::fileBytes(tq::normtool::measureOf(file)) / 4);
}

TALIQOR_API int32_t TaliqorTools_DatabaseValues(const TaliqorToolsDatabase *db, int32_t file, float *out,
                                                size_t count) {
    // The test for count 0 guards the index below. For file 12 TaliqorTools_FileValues() gives 0,
    // so a count of 0 would match it and values[12] would be read.
    if (db == nullptr || out == nullptr || count == 0 || count != TaliqorTools_FileValues(file)) return 0;
    const std::vector<float> &v = db->stored.values.values[file];
    std::copy(v.begin(), v.end(), out);
    return 1;
}

TALIQOR_API size_t TaliqorTools_DatabaseFolder(const TaliqorToolsDatabase *db, char *out, size_t size) {
    return db == nullptr ? copyText("", out, size) : copyText(db->stored.folder.string(), out, size);
}

TALIQOR_API int32_t TaliqorTools_DatabaseSynthetic(const TaliqorToolsDatabase *db) {
    return db != nullptr && db->stored.synthetic ? 1 : 0;
}

TALIQOR_API int32_t TaliqorTools_WriteDatabase(const TaliqorToolsDatabase *db, const char *dir,
                                               const char *const *names, const unsigned char *const *contents,
                                               const size_t *sizes, int32_t nFiles, const char *const *leaveOut,
                                               int32_t nLeaveOut, const char *by, char *error, size_t errorSize) {
    // The fallback 0 is the failure code; the two successes, 1 and 2, are told apart after the
    // write.
    return guarded(error, errorSize, int32_t{0}, [&] {
        if (db == nullptr || dir == nullptr || *dir == '\0') throw tq::cli::Error("no database or folder given");
        tq::normtool::DatabaseWrite how;
        for (int32_t f = 0; f < nFiles; ++f) {
            // Null content is accepted for a file of size 0, which is then written empty.
            if (names == nullptr || contents == nullptr || sizes == nullptr || names[f] == nullptr ||
                (contents[f] == nullptr && sizes[f] > 0))
                throw tq::cli::Error("a file to write beside the database has no name or content");
            // Built from pointer and size, so zero bytes inside the content are kept.
            how.files.emplace_back(names[f], std::string(reinterpret_cast<const char *>(contents[f]), sizes[f]));
        }
        // Null entries are skipped here, whereas a null file name above is an error.
        for (int32_t k = 0; k < nLeaveOut; ++k)
            if (leaveOut != nullptr && leaveOut[k] != nullptr) how.leaveOut.emplace_back(leaveOut[k]);
        // Without a name, the default in DatabaseWrite stands.
        if (by != nullptr && *by != '\0') how.by = by;
        const tq::normtool::WrittenDatabase written = tq::normtool::writeDatabase(dir, db->stored.values, how);
        if (written.leftover.empty()) return int32_t{1};
        // The write has succeeded at this point, yet error gets text: with a return of 2 it is a
        // message for the user, not a failure.
        copyText("the earlier database is left in " + written.leftover.string() + " (" + written.leftoverWhy +
                     "): remove it",
                 error, errorSize);
        return int32_t{2};
    });
}

TALIQOR_API int32_t TaliqorTools_Coverage(const TaliqorToolsDatabase *db, float age, int32_t eyesOpen,
                                          const int8_t *positions, int32_t nch, uint8_t *channel,
                                          uint8_t *asymmetry, uint8_t *coherence, int32_t *group) {
    // On 0 none of the outputs has been written.
    if (db == nullptr || !validSession(nch, positions)) return 0;
    const tq::cli::Coverage c = coverageOf(db, age, eyesOpen, positions, nch);
    for (int32_t i = 0; i < nch; ++i)
        if (channel != nullptr) channel[i] = c.channel[i] ? 1 : 0;
    // Each output may be null when the caller has no use for it. The pair arrays need room for
    // every pair, which is 171 entries at 19 channels.
    for (int p = 0; p < c.pairs(); ++p) {
        if (asymmetry != nullptr) asymmetry[p] = c.asymmetry[p] ? 1 : 0;
        if (coherence != nullptr) coherence[p] = c.coherence[p] ? 1 : 0;
    }
    if (group != nullptr) *group = c.group;
    return 1;
}

TALIQOR_API int32_t TaliqorTools_CoveredAges(const TaliqorToolsDatabase *db, int32_t *out, int32_t capacity) {
    if (db == nullptr) return 0;
    const std::vector<tq::normtool::CoveredAges> spans = tq::normtool::coveredAges(db->stored.values);
    // Writes what fits but returns the full number: with 5 spans and capacity 3, nine values are
    // written and 5 is returned. A null out just counts.
    for (int32_t i = 0; i < static_cast<int32_t>(spans.size()) && i < capacity && out != nullptr; ++i) {
        out[3 * i] = spans[i].eyesOpen;
        out[3 * i + 1] = spans[i].fromAge;
        out[3 * i + 2] = spans[i].belowAge;
    }
    return static_cast<int32_t>(spans.size());
}

TALIQOR_API size_t TaliqorTools_CoverageText(const TaliqorToolsDatabase *db, float age, int32_t eyesOpen,
                                             const int8_t *positions, int32_t nch, int32_t which, char *out,
                                             size_t size) {
    // Bad arguments give an empty text and length 0, since there is no error buffer to explain
    // them.
    if (db == nullptr || !validSession(nch, positions)) return copyText("", out, size);
    const tq::cli::Coverage c = coverageOf(db, age, eyesOpen, positions, nch);
    switch (which) {
        case 0: return copyText(c.missingText(), out, size);
        case 1: return copyText(c.subjectText(age), out, size);
        // Any which other than 0 and 1 ends up here.
        default: return copyText(c.coversText(), out, size);
    }
}

TALIQOR_API int32_t TaliqorTools_OpenSessionOnImage(const TaliqorToolsImage *image, int32_t nch, int8_t OEM,
                                                    int32_t hardware, const int8_t *chOrder, int32_t sr,
                                                    float age, int8_t eyesStatus) {
    if (image == nullptr) return TALIQOR_ERR_NORMS;
    tq::NormImage norms;
    // Pointers and sizes are copied, not the bytes, so the caller's buffers must stay valid during
    // the call.
    for (int f = 0; f < TALIQOR_TOOLS_FILES; ++f) {
        norms.bytes[f] = image->bytes[f];
        norms.size[f] = image->size[f];
    }
    return tq::OpenSessionOn(&norms, nch, OEM, hardware, chOrder, sr, age, eyesStatus);
}

TALIQOR_API int32_t TaliqorTools_OpenSession(const TaliqorToolsDatabase *db, int32_t nch, int8_t OEM,
                                             int32_t hardware, const int8_t *chOrder, int32_t sr, float age,
                                             int8_t eyesStatus) {
    if (db == nullptr) return TALIQOR_ERR_NORMS;
    // The image comes from the database behind the handle, so db must not be freed while this
    // runs.
    const tq::NormImage image = db->stored.image();
    return tq::OpenSessionOn(&image, nch, OEM, hardware, chOrder, sr, age, eyesStatus);
}

TALIQOR_API int32_t TaliqorTools_GroupRecordings(const char *folder, int32_t group, int32_t eyesOpen,
                                                 int32_t synthetic, int32_t *count, int32_t *fault, char *out,
                                                 size_t size) {
    const tq::cli::GroupRecordings g =
        tq::cli::groupRecordings(folder != nullptr ? folder : "", group, eyesOpen, synthetic != 0);
    if (fault != nullptr) *fault = g.fault ? 1 : 0;
    // An unknown count is stored as -1, so it can't be mistaken for a group built from 0
    // recordings.
    if (count != nullptr) *count = g.count.value_or(-1);
    copyText(g.whyUnknown, out, size);
    return g.count ? 1 : 0;
}

TALIQOR_API int32_t TaliqorTools_LabelPosition(const char *label) {
    // A null label gives the same -1 as one that matches no site.
    return label == nullptr ? -1 : tq::cli::montagePosition(label);
}

TALIQOR_API int32_t TaliqorTools_PickChannels(const char *const *labels, int32_t nLabels, const char *const *wanted,
                                              int32_t nWanted, int32_t missingSites, int32_t *signal,
                                              int8_t *position, int32_t capacity, char *error, size_t errorSize) {
    // -1 marks failure because the normal result is a count.
    return guarded(error, errorSize, int32_t{-1}, [&] {
        if (nLabels < 0 || nWanted < 0 || (nLabels > 0 && labels == nullptr) || (nWanted > 0 && wanted == nullptr))
            throw tq::cli::Error("no channel labels given");
        std::vector<std::string> have, want;
        // A null label becomes an empty one instead of being dropped, which keeps the later labels
        // at the caller's own indices.
        for (int32_t i = 0; i < nLabels; ++i) have.emplace_back(labels[i] != nullptr ? labels[i] : "");
        for (int32_t i = 0; i < nWanted; ++i) want.emplace_back(wanted[i] != nullptr ? wanted[i] : "");
        const tq::cli::ChannelPick pick = tq::cli::pickChannels(have, want, missingSites != 0);
        const auto n = static_cast<int32_t>(pick.signal.size());
        // Checked before the copies, so on this error neither array is touched: 19 picked channels
        // with capacity 4 fail as a whole rather than being cut to 4.
        if (n > capacity || signal == nullptr || position == nullptr)
            throw tq::cli::Error("room for " + std::to_string(capacity) + " channels, not " + std::to_string(n));
        std::copy(pick.signal.begin(), pick.signal.end(), signal);
        std::copy(pick.position.begin(), pick.position.end(), position);
        return n;
    });
}

TALIQOR_API TaliqorToolsArtifacts *TaliqorTools_NewArtifacts(const char *const *labels, int32_t nch, int32_t rate,
                                                             double limitUv, char *error, size_t errorSize) {
    return guarded(error, errorSize, static_cast<TaliqorToolsArtifacts *>(nullptr), [&] {
        if (nch < 1 || nch > 64 || labels == nullptr)
            throw tq::cli::Error("the detector takes 1 to 64 channels with their labels, not " + std::to_string(nch));
        // Written as a negated >= so that NaN, which fails every comparison, is refused along with
        // negative limits.
        if (!(limitUv >= 0) || limitUv > 1e5)
            throw tq::cli::Error("the amplitude limit must be 0 (the default) or up to 100000 uV");
        std::vector<std::string> names;
        for (int32_t c = 0; c < nch; ++c) names.emplace_back(labels[c] != nullptr ? labels[c] : "");
        tq::cli::ArtifactSettings settings;
        // At 0 both settings keep their defaults. A positive limit replaces the two together;
        // changing just one would mix the caller's limit with the default factor.
        if (limitUv > 0) {  // as given, as the command's --artifact-limit
            settings.amplitudeLimitUv = limitUv;
            settings.amplitudeFactor = 0;
        }
        // The caller owns the detector and gives it back to TaliqorTools_FreeArtifacts().
        return new TaliqorToolsArtifacts{tq::cli::ArtifactDetector(names, rate, settings), nch};
    });
}

TALIQOR_API int32_t TaliqorTools_FeedArtifacts(TaliqorToolsArtifacts *d, const float *samples, int64_t n,
                                               uint8_t *flags) {
    // With n 0 the two arrays may be null, and the call succeeds without doing anything.
    if (d == nullptr || n < 0 || (n > 0 && (samples == nullptr || flags == nullptr))) return 0;
    const auto nch = static_cast<size_t>(d->nch);
    // The detector follows the signal from sample to sample, so samples go in one at a time and in
    // time order. With 4 channels, sample 2 starts at index 8 in both arrays.
    for (int64_t i = 0; i < n; ++i) {
        const std::span<const uint8_t> f =
            d->detector.feed(std::span<const float>(samples + static_cast<size_t>(i) * nch, nch));
        // feed() returns a view, not a copy, so the flags are taken out before the next sample
        // goes in.
        std::copy(f.begin(), f.end(), flags + static_cast<size_t>(i) * nch);
    }
    return 1;
}

TALIQOR_API void TaliqorTools_RestartArtifacts(TaliqorToolsArtifacts *d) {
    // The handle stays usable and keeps its channel count, so the layout of later samples is
    // unchanged.
    if (d != nullptr) d->detector.restart();
}

TALIQOR_API void TaliqorTools_FreeArtifacts(TaliqorToolsArtifacts *d) { delete d; }

}  // extern "C"
