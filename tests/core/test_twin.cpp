// The vectorised scorer against its straightforward twin: two sessions fed
// the same synthetic signal, one through ComputeOutput (or one build of the
// scorer), the other through the demodulator and scoreSampleReference, must
// give every output within one float ulp, through an artefact and silence,
// with channels without norms; and their windows' running sums must agree bit
// for bit after every sample, over several wraps of the ring (each outgoing
// term, formed again from the ring's I and Q, must cancel exactly what came
// in).  The long runs over real EEG and minutes of silence stay with the
// benchmarks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "demod/compDemod.h"
#include "measures/measures.h"
#include "scorer_rows.h"
#include "session/SessionSlot.h"
#include "session_fixture.h"
#include "support/dispatch.h"

namespace {

using tq::testing::ulps;

struct Case {
    int nch, rate;
    std::vector<int8_t> positions;
    // Through this build of the scorer rather than the entry point (which
    // takes the widest the processor has).
    std::optional<tq::Isa> isa = std::nullopt;
    // Pairs whose coherence alone has no norms (every other row has them).
    std::vector<int> noCoherence = {};
    // Norms that differ by measure, row and band (the database's are the same
    // everywhere), so that a scorer reading another table's norms shows.
    bool spreadNorms = false;
};

// Every mean and SD of a session's norms made its own: by measure, row and band.
void spreadNorms(tq::SessionSlot &s, int nch) {
    const int np = nch * (nch - 1) / 2;
    float **const mean[6] = {s.meanAbsPower, s.meanRelPower, s.meanRatio, s.meanAsymmetry, s.meanCoherence, s.meanPhase};
    float **const sd[6] = {s.sdAbsPower, s.sdRelPower, s.sdRatio, s.sdAsymmetry, s.sdCoherence, s.sdPhase};
    for (int m = 0; m < 6; ++m)
        for (int r = 0; r < (m < 3 ? nch : np); ++r)
            for (int k = 0; k < tq::kBands; ++k) {
                mean[m][r][k] = 0.25f * static_cast<float>(m + 1) + 0.01f * static_cast<float>(r) +
                                0.001f * static_cast<float>(k);
                sd[m][r][k] = 1.0f + 0.5f * static_cast<float>(m) + 0.03f * static_cast<float>(k) +
                              0.002f * static_cast<float>(r);
            }
    s.formReciprocals(nch);
}

// Takes the coherence norms of the given pairs out of a session's tables.
void dropCoherenceNorms(tq::SessionSlot &s, int nch, const std::vector<int> &pairs) {
    for (const int p : pairs)
        for (int k = 0; k < tq::kBands; ++k) s.sdCoherence[p][k] = 0.0f;
    s.formReciprocals(nch);
}

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.nch << " channels at " << c.rate << "/s";
    if (c.isa) *os << " through build " << static_cast<int>(*c.isa);
}

// Rhythms in delta, theta, alpha and beta with a component shared by
// neighbouring channels (so coherence and phase vary between pairs), noise,
// then silence, a 1000x artefact and the rhythms again.
std::vector<float> signal(int nch, int rate) {
    const double kTwoPi = 6.283185307179586;
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 4.0);
    const int seconds = 3;
    std::vector<float> x;
    for (int t = 0; t < seconds * rate; ++t) {
        const double s = double(t) / rate;
        const double shared = 15.0 * std::sin(kTwoPi * 10.3 * s);
        for (int c = 0; c < nch; ++c) {
            const double v = 20.0 * std::sin(kTwoPi * 2.1 * s + c) + 8.0 * std::sin(kTwoPi * 6.4 * s + 0.3 * c) +
                             (1.0 + 0.2 * (c % 3)) * shared + 5.0 * std::sin(kTwoPi * (17.0 + c % 5) * s) +
                             noise(rng);
            x.push_back(static_cast<float>(v));
        }
    }
    x.insert(x.end(), static_cast<std::size_t>(rate) * nch, 0.0f);
    for (int t = 0; t < rate / 4; ++t)
        for (int c = 0; c < nch; ++c) x.push_back(1000.0f * x[static_cast<std::size_t>(t) * nch + c]);
    for (int t = 0; t < rate; ++t)
        for (int c = 0; c < nch; ++c) x.push_back(x[static_cast<std::size_t>(t) * nch + c]);
    return x;
}

// The first running or restart sum in which two windows differ in any bit,
// or "" when none does.
std::string firstDifferentSum(const tq::WindowRings &a, const tq::WindowRings &b, int nch) {
    struct Sum {
        const char *name;
        double **a, **b;
        int rows;
    };
    const int np = nch * (nch - 1) / 2;
    const Sum sums[] = {{"powerSum", a.powerSum, b.powerSum, nch},
                        {"powerSumNext", a.powerSumNext, b.powerSumNext, nch},
                        {"coSpectrumSum", a.coSpectrumSum, b.coSpectrumSum, np},
                        {"coSpectrumSumNext", a.coSpectrumSumNext, b.coSpectrumSumNext, np},
                        {"quadSpectrumSum", a.quadSpectrumSum, b.quadSpectrumSum, np},
                        {"quadSpectrumSumNext", a.quadSpectrumSumNext, b.quadSpectrumSumNext, np}};
    for (const Sum &s : sums)
        for (int r = 0; r < s.rows; ++r)
            for (int k = 0; k < tq::kBands; ++k)
                if (std::memcmp(&s.a[r][k], &s.b[r][k], sizeof(double)) != 0) {
                    char text[160];
                    std::snprintf(text, sizeof text, "%s[%d][%d] %.17g against %.17g", s.name, r, k, s.a[r][k],
                                  s.b[r][k]);
                    return text;
                }
    return "";
}

class Twin : public ::testing::TestWithParam<Case> {};

TEST_P(Twin, EveryOutputWithinOneUlpOfTheReference) {
    const Case &c = GetParam();
    if (c.isa && !tq::isaAvailable(*c.isa))
        GTEST_SKIP() << "this processor lacks " << (*c.isa == tq::Isa::avx512 ? "AVX-512" : "AVX2");
    const int32_t fast = tq::testing::initial(c.nch, 1, 10, c.positions.data(), c.rate, 30.0f, 0);
    const int32_t ref = tq::testing::initial(c.nch, 1, 10, c.positions.data(), c.rate, 30.0f, 0);
    ASSERT_EQ(fast, 1);
    ASSERT_EQ(ref, 2);
    tq::SessionSlot &fs = *tq::Taliqor_Slot(fast), &rs = *tq::Taliqor_Slot(ref);
    if (c.spreadNorms) {
        spreadNorms(fs, c.nch);
        spreadNorms(rs, c.nch);
    }
    dropCoherenceNorms(fs, c.nch, c.noCoherence);
    dropCoherenceNorms(rs, c.nch, c.noCoherence);

    const std::vector<float> x = signal(c.nch, c.rate);
    const long long n = static_cast<long long>(x.size()) / c.nch;
    tq::host::Frame a(c.nch), b(c.nch);
    const tq::Outputs aRows = tq::testing::scorerRows(a), bRows = tq::testing::scorerRows(b);
    int64_t worst = 0, differing = 0, nonzero = 0;
    // A phase is a difference of angles of double precision, good to about
    // 1e-13 degrees.  Where its Z-score lies nearer 0 than a float resolves
    // that (in the first sample every channel's band values are exactly in
    // phase, and the norms' mean phase is 0), the two Z-scores may stand
    // more than 1 ulp apart, by at most 1e-12; that must stay rare.
    const std::size_t phaseFrom = static_cast<std::size_t>(a.layout().firstRow(5)) * tq::host::kColumns;
    int64_t phaseNearMean = 0;
    std::string sumDiffers;  // the first window sum to differ, and when
    for (long long t = 0; t < n; ++t) {
        const float *eeg = x.data() + t * c.nch;
        if (c.isa) {
            tq::testing::demodulate(fs, c.nch, eeg);
            tq::scoreSampleWith(*c.isa, fs, c.nch, aRows);
        } else {
            ASSERT_EQ(a.compute(tq::host::kLinked, fast, eeg), TALIQOR_OK);
        }
        tq::testing::demodulate(rs, c.nch, eeg);
        tq::scoreSampleReference(rs, c.nch, bRows);
        if (sumDiffers.empty()) {
            const std::string d = firstDifferentSum(fs, rs, c.nch);
            if (!d.empty())
                sumDiffers = d + " after sample " + std::to_string(t) + " (ring slot " +
                             std::to_string(t % (c.rate / 2)) + ", wrap " + std::to_string(t / (c.rate / 2)) + ")";
        }
        for (std::size_t e = 0; e < a.values().size(); ++e) {
            const int64_t d = ulps(a.values()[e], b.values()[e]);
            if (d > 1 && e >= phaseFrom && std::fabs(double(a.values()[e]) - b.values()[e]) <= 1e-12) {
                ++phaseNearMean;
                continue;
            }
            worst = std::max(worst, d);
            differing += d != 0;
            nonzero += std::isfinite(b.values()[e]) && b.values()[e] != 0.0f;
        }
    }
    // Rows without norms read 0 and zco is NaN only during the first half second.
    EXPECT_GT(nonzero, n * static_cast<long long>(a.values().size()) * 3 / 4);
    EXPECT_LE(worst, 1) << differing << " of " << n * static_cast<long long>(a.values().size()) << " outputs differ";
    EXPECT_LE(phaseNearMean * 10000, n * static_cast<long long>(a.values().size()))
        << phaseNearMean << " phase Z-scores near the mean differ by more than 1 ulp";
    EXPECT_EQ(sumDiffers, "");
    tq::testing::finalCall(c.nch, fast);
    tq::testing::finalCall(c.nch, ref);
}

std::vector<int8_t> allSites() { return {tq::testing::kOrder19, tq::testing::kOrder19 + 19}; }
std::vector<int8_t> twoSitesUnknown() {
    std::vector<int8_t> p = allSites();
    p[3] = p[12] = -1;
    return p;
}

// Window lengths of a power of two (scaled by multiplication) and not (by
// division); every build of the scorer; channels with no norms; pairs with
// asymmetry and phase norms but none for coherence; norms of their own for
// every measure, row and band.
INSTANTIATE_TEST_SUITE_P(
    Variants, Twin,
    ::testing::Values(Case{19, 256, allSites()}, Case{4, 500, {0, 1, 17, 18}}, Case{2, 1000, {17, 18}},
                      Case{19, 300, twoSitesUnknown()}, Case{19, 1024, allSites(), tq::Isa::baseline},
                      Case{4, 500, {0, 1, 17, 18}, tq::Isa::baseline}, Case{19, 512, allSites(), tq::Isa::avx2},
                      Case{2, 256, {17, 18}, tq::Isa::avx2}, Case{19, 256, allSites(), tq::Isa::avx512},
                      Case{2, 100, {0, 1}, tq::Isa::avx512},
                      Case{19, 256, allSites(), std::nullopt, {0, 40, 170}},
                      Case{19, 256, allSites(), tq::Isa::avx2, {0, 40, 170}},
                      Case{19, 256, allSites(), tq::Isa::baseline, {0, 40, 170}},
                      Case{19, 512, allSites(), std::nullopt, {}, true},
                      Case{19, 512, allSites(), tq::Isa::avx2, {}, true},
                      Case{4, 256, {0, 1, 17, 18}, tq::Isa::baseline, {}, true}),
    [](const ::testing::TestParamInfo<Case> &info) {
        const Case &c = info.param;
        const char *path = !c.isa                          ? "entry"
                           : *c.isa == tq::Isa::baseline ? "baseline"
                           : *c.isa == tq::Isa::avx2     ? "avx2"
                                                         : "avx512";
        return std::to_string(info.index) + "_" + std::to_string(c.nch) + "ch_" + std::to_string(c.rate) + "Hz_" +
               path;
    });

// The builds a session runs, chosen once as it opens and kept in its slot:
// the widest scorer for every variant; two-lane cascades for two channels,
// the widest build's cascades above.
TEST(Dispatch, SessionsRunTheBuildsChosenForThem) {
    for (const int nch : {2, 4, 19}) {
        SCOPED_TRACE(::testing::Message() << nch << " channels");
        const tq::SessionKernels k = tq::chooseKernels(nch);
        EXPECT_EQ(k.scoreIsa, tq::bestIsa());
        EXPECT_EQ(k.demodulateIsa, nch > 2 ? tq::bestIsa() : tq::Isa::baseline);
        EXPECT_EQ(k.score, tq::kernelsOf(k.scoreIsa).score);
        EXPECT_EQ(k.demodulate, tq::kernelsOf(k.demodulateIsa).demodulate);
        const int32_t h = tq::testing::openSession(nch, 256);
        ASSERT_GT(h, 0);
        EXPECT_EQ(tq::Taliqor_Slot(h)->score, k.score);
        EXPECT_EQ(tq::Taliqor_Slot(h)->demod.demodulate, k.demodulate);
        EXPECT_EQ(tq::testing::finalCall(nch, h), 1);
    }
    // Each available build's table holds that build's own entries.
    for (const tq::Isa isa : {tq::Isa::baseline, tq::Isa::avx2, tq::Isa::avx512}) {
        if (!tq::isaAvailable(isa)) continue;
        EXPECT_EQ(tq::kernelsOf(isa).isa, isa);
        if (isa != tq::Isa::baseline) {
            EXPECT_NE(tq::kernelsOf(isa).score, tq::kernelsOf(tq::Isa::baseline).score) << int(isa);
            EXPECT_NE(tq::kernelsOf(isa).demodulate, tq::kernelsOf(tq::Isa::baseline).demodulate) << int(isa);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new tq::testing::IdentityDatabase);
    return RUN_ALL_TESTS();
}
