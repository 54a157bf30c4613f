// The fast per-sample path against the straightforward one: every output of
// a session run through ComputeOutput is compared with a twin session driven
// through the reference scorer, on real EEG and on inputs that reach the
// special cases (silence, a huge artefact, channels without norms).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <optional>
#include <vector>

#include "demod/compDemod.h"
#include "eeg_input.h"
#include "measures/measures.h"
#include "scorer_rows.h"
#include "session.h"
#include "session/SessionSlot.h"
#include "taliqor.h"

namespace {

using tq::testing::ulps;

double dulps(double a, double b) {
    if (a == b) return 0;
    return std::fabs(a - b) / (std::nextafter(std::fabs(b), INFINITY) - std::fabs(b));
}

TEST(FastAtan2, WithinOneUlpOfTheCLibrary) {
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> expo(-60, 60);
    double worst = 0;
    for (int n = 0; n < 2'000'000; ++n) {
        const double y = std::ldexp(mant(gen), expo(gen)), x = std::ldexp(mant(gen), expo(gen));
        const double got = tq::absAtan2(y, x), want = std::fabs(std::atan2(y, x));
        worst = std::max(worst, dulps(got, want));
    }
    std::printf("largest |atan2| error against the C library: %.3f ulp of double\n", worst);
    EXPECT_LE(worst, 1.0);
}

TEST(FastAtan2, SpecialValuesAsTheCLibrary) {
    const double inf = INFINITY, nan = NAN;
    const double v[] = {0.0, -0.0, 1.0, -1.0, 1e-310, -1e-310, 1e300, inf, -inf, nan, 0.41421356237309503};
    for (double y : v)
        for (double x : v) {
            const double want = std::fabs(std::atan2(y, x)), got = tq::absAtan2(y, x);
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(got)) << y << " " << x;
            else
                EXPECT_LE(dulps(got, want), 1.0) << y << " " << x;
        }
}

// Within one ulp of the true value (long double); the C library's own log10
// may stand a further ulp off it, so the two can differ by two.
TEST(FastLog10, WithinOneUlpOfTheTrueValue) {
    std::mt19937_64 gen(12);
    std::uniform_real_distribution<double> mant(1.0, 2.0);
    std::uniform_int_distribution<int> expo(-1020, 1020);
    double worst = 0, worstExact = 0;
    for (int n = 0; n < 2'000'000; ++n) {
        // Wide exponents, and values near 1 where log10 is small.
        const double x = n % 4 == 0 ? 1.0 + std::ldexp(mant(gen) - 1.5, -(n % 40)) : std::ldexp(mant(gen), expo(gen));
        const double got = tq::fastLog10(x);
        worst = std::max(worst, dulps(got, std::log10(x)));
        worstExact = std::max(worstExact, dulps(got, static_cast<double>(log10l(static_cast<long double>(x)))));
    }
    std::printf("largest log10 error: %.3f ulp of double against the C library, %.3f against long double\n", worst,
                worstExact);
    EXPECT_LE(worstExact, 1.0);
    EXPECT_LE(worst, 2.0);
}

TEST(FastLog10, SpecialValuesAsTheCLibrary) {
    const double inf = INFINITY, nan = NAN;
    for (double x : {0.0, -0.0, -1.0, 1e-310, 4.9e-324, 1.0, 10.0, 1e308, inf, -inf, nan}) {
        const double want = std::log10(x), got = tq::fastLog10(x);
        if (std::isnan(want))
            EXPECT_TRUE(std::isnan(got)) << x;
        else
            EXPECT_LE(dulps(got, want), 1.0) << x;
    }
}

// Subnormal arguments, which a long silence brings, are scaled into the
// normal range rather than handed to the C library: as close to it as
// normal ones, over the whole subnormal range and with signed zeros.
TEST(FastFunctions, SubnormalArgumentsAsNormalOnes) {
    std::mt19937_64 gen(13);
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> expo(-1074, -1022);
    double worstLog = 0, worstAtan = 0;
    for (int n = 0; n < 200'000; ++n) {
        const double a = std::ldexp(mant(gen), expo(gen)), b = std::ldexp(mant(gen), expo(gen));
        const double x = std::fabs(a);
        if (x > 0) worstLog = std::max(worstLog, dulps(tq::fastLog10(x), std::log10(x)));
        // Both subnormal, one of them a signed zero, or one normal.
        const double y = n % 5 == 0 ? std::copysign(0.0, a) : a, z = n % 7 == 0 ? std::copysign(0.0, b) : b;
        const double w = n % 11 == 0 ? 1e-300 * b : z;
        worstAtan = std::max(worstAtan, dulps(tq::absAtan2(y, w), std::fabs(std::atan2(y, w))));
    }
    std::printf("subnormal arguments: log10 within %.3f ulp, |atan2| within %.3f ulp of the C library\n", worstLog,
                worstAtan);
    EXPECT_LE(worstLog, 2.0);
    EXPECT_LE(worstAtan, 1.0);
}

// Near silence the AVX-512 build scales a division by a denominator below
// 2^-900 by 2^54 (subnormal operands through their bits): the quotient must
// be the same double as n / d, for subnormal, zero, normal, huge, infinite
// and NaN numerators and for denominators across that range.
TEST(FastFunctions, TinyDivisionsGiveTheQuotient) {
    {
        const double one[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        double q[8];
        if (!tq::divideNearSilence(one, one, q)) GTEST_SKIP() << "no AVX-512 build on this processor";
    }
    std::mt19937_64 gen(29);
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> small(-1074, -900), any(-1074, 1023);
    const double edges[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 0x1p969, -0x1p1000, 0x1p-1074, -0x1p-1022};
    int differ = 0;
    for (int n = 0; n < 100'000; ++n) {
        alignas(64) double num[8], den[8], q[8];
        for (int l = 0; l < 8; ++l) {
            const int kind = (n + l) % 4;
            num[l] = kind == 0   ? std::ldexp(mant(gen), small(gen))
                     : kind == 1 ? std::ldexp(mant(gen), any(gen))
                     : kind == 2 ? edges[(n * 8 + l) % std::size(edges)]
                                 : std::ldexp(mant(gen), -1074 + (n + l) % 60);
            den[l] = (n + l) % 9 == 0 ? edges[(n + 3 * l) % 2] : std::ldexp(mant(gen), small(gen));
        }
        tq::divideNearSilence(num, den, q);
        for (int l = 0; l < 8; ++l) {
            const double want = num[l] / den[l];
            uint64_t a, b;
            std::memcpy(&a, &q[l], sizeof a);
            std::memcpy(&b, &want, sizeof b);
            if (a != b && !(std::isnan(q[l]) && std::isnan(want)) && differ++ < 5)
                ADD_FAILURE() << num[l] << " / " << den[l] << ": " << q[l] << " against " << want;
        }
    }
    EXPECT_EQ(differ, 0);
}

// One twin pair of sessions: slot 1 through the entry point, slot 2 through
// the demodulator and the reference scorer.
struct Case {
    int nch, rate;
    std::vector<int8_t> order;
    const char *what;
    // Slot 1 through this build of the scorer rather than the entry point
    // (which picks the widest the processor has).
    std::optional<tq::Isa> isa = std::nullopt;
    int silence = 2;  // seconds of zeros after the first EEG
};

int32_t open(const Case &c) {
    return tq::host::openSession(tq::host::kLinked, c.nch, 1, 10, c.order.data(), c.rate, 30.0f, 0);
}

// Real EEG, then silence, then a 1000x artefact, then EEG.
std::vector<float> signal(const Case &c, long long &n) {
    const tq::bench::EegInput in = tq::bench::loadEeg(c.rate);
    std::vector<float> x = tq::bench::selectColumns(in, c.nch);
    const long long eeg = std::min<long long>(in.count(), 6LL * c.rate);
    x.resize(static_cast<std::size_t>(eeg) * c.nch);
    x.insert(x.end(), static_cast<std::size_t>(c.silence) * c.rate * c.nch, 0.0f);
    for (long long t = 0; t < c.rate / 4; ++t)
        for (int ch = 0; ch < c.nch; ++ch) x.push_back(1000.0f * x[static_cast<std::size_t>(t * c.nch + ch)]);
    for (long long t = 0; t < 2LL * c.rate; ++t)
        for (int ch = 0; ch < c.nch; ++ch) x.push_back(x[static_cast<std::size_t>(t * c.nch + ch)]);
    n = static_cast<long long>(x.size()) / c.nch;
    return x;
}

const char *isaName(tq::Isa isa) {
    switch (isa) {
        case tq::Isa::avx512: return "AVX-512";
        case tq::Isa::avx2: return "AVX2";
        default: return "baseline";
    }
}

class Twin : public ::testing::TestWithParam<Case> {};

TEST_P(Twin, EveryOutputAsTheReference) {
    const Case &c = GetParam();
    if (c.isa && !tq::isaAvailable(*c.isa)) GTEST_SKIP() << "this processor lacks " << isaName(*c.isa);
    const int32_t fast = open(c), ref = open(c);
    ASSERT_EQ(fast, 1);
    ASSERT_EQ(ref, 2);
    tq::SessionSlot &rs = *tq::Taliqor_Slot(ref);
    static constexpr int32_t kOrders[tq::kBands] = {4, 5, 6, 16, 6, 5, 4, 9, 3, 3};
    for (int k = 0; k < tq::kBands; ++k) ASSERT_EQ(kOrders[k], tq::kBandTable[k].lowPassOrder);

    long long n = 0;
    const std::vector<float> x = signal(c, n);
    tq::host::Frame a(c.nch), b(c.nch);
    const tq::Outputs aInternal = tq::testing::scorerRows(a), bInternal = tq::testing::scorerRows(b);
    int64_t worst = 0, differing = 0, compared = 0;
    for (long long t = 0; t < n; ++t) {
        const float *eeg = x.data() + t * c.nch;
        if (c.isa) {
            tq::SessionSlot &fs = *tq::Taliqor_Slot(fast);
            tq::testing::demodulate(fs, c.nch, eeg);
            tq::scoreSampleWith(*c.isa, fs, c.nch, aInternal);
        } else {
            ASSERT_EQ(a.compute(tq::host::kLinked, fast, eeg), 1);
        }
        tq::testing::demodulate(rs, c.nch, eeg);
        tq::scoreSampleReference(rs, c.nch, bInternal);
        const std::vector<float> &va = a.values(), &vb = b.values();
        for (std::size_t e = 0; e < va.size(); ++e) {
            const int64_t d = ulps(va[e], vb[e]);
            worst = std::max(worst, d);
            differing += d != 0;
        }
        compared += static_cast<int64_t>(va.size());
    }
    std::printf("%s (%s), %d channels at %d/s: %lld outputs, %lld differ, largest difference %lld float ulp\n", c.what,
                isaName(c.isa ? *c.isa : tq::bestIsa()),
                c.nch, c.rate, static_cast<long long>(compared), static_cast<long long>(differing),
                static_cast<long long>(worst));
    EXPECT_LE(worst, 1);
    tq::host::closeSession(tq::host::kLinked, c.nch, fast);
    tq::host::closeSession(tq::host::kLinked, c.nch, ref);
}

std::vector<int8_t> seq(int n) {
    std::vector<int8_t> o(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) o[static_cast<std::size_t>(i)] = static_cast<int8_t>(i);
    return o;
}

// Window lengths of a power of two (scaled by multiplication) and not (by
// division); a block of pairs that ends part-way through a vector; channels
// with no norms.
INSTANTIATE_TEST_SUITE_P(
    Variants, Twin,
    ::testing::Values(Case{19, 2048, seq(19), "real EEG"}, Case{19, 500, seq(19), "real EEG"},
                      Case{4, 256, {0, 1, 17, 18}, "real EEG"}, Case{2, 1000, {17, 18}, "real EEG"},
                      Case{19, 300, [] { auto o = seq(19); o[3] = -1; o[12] = -1; return o; }(),
                           "real EEG, two channels without norms"},
                      Case{19, 1024, seq(19), "real EEG", tq::Isa::baseline},
                      Case{4, 500, {0, 1, 17, 18}, "real EEG", tq::Isa::baseline},
                      Case{19, 2048, seq(19), "real EEG", tq::Isa::avx2},
                      Case{2, 256, {17, 18}, "real EEG", tq::Isa::avx2},
                      Case{19, 512, seq(19), "real EEG", tq::Isa::avx512},
                      Case{2, 100, {0, 1}, "real EEG", tq::Isa::avx512},
                      // Long enough for powers, then the filters' memories, to
                      // reach zero and the subnormals.
                      Case{19, 256, seq(19), "real EEG, 600 s of silence", std::nullopt, 600},
                      Case{4, 500, {0, 1, 17, 18}, "real EEG, 600 s of silence", tq::Isa::baseline, 600},
                      Case{2, 256, {17, 18}, "real EEG, 600 s of silence", tq::Isa::avx512, 600}));

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    tq::bench::NormDir norms;
    return RUN_ALL_TESTS();
}
