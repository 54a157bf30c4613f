/*
 * Works out which channels and pairs of a montage have norms for one age and eyes state, and words
 * the result for messages. coverageOf looks up each channel and pair once and stores the answers
 * in feed order; the counts, row flags and texts are all derived from those stored answers.
 */
#include "coverage.h"

#include <cstdio>

#include "error.h"
#include "labels.h"

namespace tq::cli {

namespace fs = std::filesystem;
using namespace tq::norms;
using tq::normtool::NormDatabase;

namespace {

// Measure files of the norms-present tests: absolute power governs a
// channel's three measures, asymmetry a pair's asymmetry and phase,
// coherence a pair's coherence.
constexpr int kAbsolutePower = 0, kAsymmetry = 3, kCoherence = 4;

std::string eyesText(int eyesOpen) { return eyesOpen ? "eyes open" : "eyes closed"; }

}  // namespace

int Coverage::channelsWithout() const {
    int n = 0;
    for (bool c : channel) n += c ? 0 : 1;
    return n;
}

// A pair counts as missing when either of its two norms is, even if the other is there.
int Coverage::pairsWithout() const {
    int n = 0;
    for (int p = 0; p < pairs(); ++p) n += asymmetry[p] && coherence[p] ? 0 : 1;
    return n;
}

// Expands the answers to one flag per output row: three channel measures, then asymmetry,
// coherence and phase. Asymmetry is repeated because it also decides for phase. 19 channels with
// 171 pairs give 3 * 19 + 3 * 171 = 570 flags.
std::vector<bool> Coverage::rows() const {
    std::vector<bool> r;
    for (int m = 0; m < 3; ++m) r.insert(r.end(), channel.begin(), channel.end());
    r.insert(r.end(), asymmetry.begin(), asymmetry.end());
    r.insert(r.end(), coherence.begin(), coherence.end());
    r.insert(r.end(), asymmetry.begin(), asymmetry.end());
    return r;
}

std::string Coverage::coversText() const { return normtool::coveredAgesText(covers); }

std::string Coverage::subjectText(float age) const {
    char a[32];
    std::snprintf(a, sizeof a, "%g", static_cast<double>(age));
    return "age " + std::string(a) + ", " + normtool::ageGroupText(group) + ", " + eyesText(eyesOpen);
}

// With 19 channels, the third without a site and all else covered, this gives "channel 3 (no site)
// and 18 of 171 pairs", since that channel takes its 18 pairs with it.
std::string Coverage::missingText() const {
    std::vector<std::string> parts;
    const int nch = static_cast<int>(channel.size());
    // The test for nch keeps an empty montage from reading as "all 0 channels".
    if (channelsWithout() == nch && nch > 0)
        parts.push_back(nch == 1 ? "the channel" : "all " + std::to_string(nch) + " channels");
    else
        for (int c = 0; c < nch; ++c)
            if (!channel[c]) parts.push_back(positions[c] < 0 ? "channel " + std::to_string(c + 1) + " (no site)"
                                                              : std::string(positionName(positions[c])));
    if (const int p = pairsWithout(); p > 0)
        parts.push_back(p == pairs() ? (p == 1 ? "the pair" : "all " + std::to_string(p) + " pairs")
                                     : std::to_string(p) + " of " + std::to_string(pairs()) + " pairs");
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i)
        s += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return s;
}

std::string Coverage::refusal(float age) const {
    return "no norms for " + missingText() + " at " + subjectText(age) + " in the normative database " +
           database.string() + ", so their Z-scores would read 0.0 (\"exactly average\"). The database covers " +
           coversText() +
           ". Give an age and eyes state it covers, score against another database with --norms DIR, or score "
           "anyway with --allow-missing-norms (those rows are then marked \"no norms\")";
}

Coverage coverageOf(const StoredDatabase &stored, float age, int eyesOpen, std::span<const int8_t> positions) {
    const NormDatabase &db = stored.values;
    Coverage c;
    c.database = stored.folder;
    c.group = ageGroup(age);
    c.eyesOpen = eyesOpen;
    c.positions.assign(positions.begin(), positions.end());
    c.covers = normtool::coveredAges(db);
    c.synthetic = stored.synthetic;
    // Reads the age group from c, so c.group must be set before the first call.
    const auto has = [&](int measure, int row) { return normtool::rowHasNorms(db, eyesOpen, measure, c.group, row); };
    const int nch = static_cast<int>(positions.size());
    // The position is tested first, so a negative one is never used as a row.
    for (int i = 0; i < nch; ++i) c.channel.push_back(positions[i] >= 0 && has(kAbsolutePower, positions[i]));
    // Pairs run in feed order with i < j; rows() passes this order on unchanged.
    for (int i = 0; i < nch; ++i)
        for (int j = i + 1; j < nch; ++j) {
            const int a = positions[i], b = positions[j];
            // Two channels on the same site form no pair, so they count as without norms.
            const bool valid = a >= 0 && b >= 0 && a != b;
            // Channels may be fed in any order, so the sites are sorted before the lookup: 7 and 2
            // find the row of 2 and 7. The 0 for an invalid pair is never looked up, as valid is
            // tested first below.
            const int row = valid ? pairRow(std::min(a, b), std::max(a, b)) : 0;
            c.asymmetry.push_back(valid && has(kAsymmetry, row));
            c.coherence.push_back(valid && has(kCoherence, row));
        }
    return c;
}

}  // namespace tq::cli
