// The sliding-window measures against a direct computation from the
// demodulator outputs (plain sums over the window, not the running sums).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "measures/measures.h"
#include "norms/norms.h"
#include "scorer_rows.h"
#include "session/SessionSlot.h"
#include "session_fixture.h"
#include "support/dispatch.h"
#include "test_heap.h"

namespace {

using tq::testing::Outputs;
constexpr double kPi = 3.141592653589793;
constexpr int kRatio[10][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};

// The demodulator's complex outputs of every sample so far, per band and channel.
struct History {
    int nch;
    std::deque<std::vector<std::complex<double>>> samples;  // [sample][band * nch + ch]
    void record(const tq::SessionSlot &s) {
        std::vector<std::complex<double>> z(10 * nch);
        for (int k = 0; k < 10; ++k)
            for (int c = 0; c < nch; ++c) z[k * nch + c] = {s.inPhase[k][c], s.quadrature[k][c]};
        samples.push_back(std::move(z));
    }
    std::complex<double> at(std::size_t n, int k, int c) const { return samples[n][k * nch + c]; }
};

double relErr(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-300); }

// Every measure on every sample of a noisy four-channel session, through the
// public outputs (identity norms: channel Z = log10 of the measure, pair Z = the measure).
TEST(Measures, MatchDirectComputation) {
    const int nch = 4, sr = 200, W = 100;
    const int32_t h = tq::testing::openSession(nch, sr, 12);
    ASSERT_EQ(h, 1);
    const tq::SessionSlot &s = *tq::Taliqor_Slot(h);
    double corr[10];
    ASSERT_EQ(tq::BandCorrectionFactors(12, corr, 1), 1);
    History hist{nch, {}};
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 15.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int n = 0; n < 3 * W + 17; ++n) {
        float x[nch];
        for (int c = 0; c < nch; ++c) x[c] = g(rng) + 30.0f * std::sin(2 * kPi * (3.0 + 4 * c) * n / sr);
        Outputs out(nch, nan);
        ASSERT_EQ(out.compute(h, x), 1);
        hist.record(s);
        const std::size_t now = hist.samples.size() - 1;
        auto power = [&](std::size_t m, int k, int c) { return 2.0 * std::norm(hist.at(m, k, c)); };
        for (int c = 0; c < nch; ++c) {
            double A[10];
            for (int k = 0; k < 10; ++k) A[k] = power(now, k, c) * corr[k];
            const double T = A[0] + A[1] + A[2] + A[3] + A[4];
            for (int k = 0; k < 10; ++k) {
                ASSERT_FLOAT_EQ(out.zap[10 * c + k], static_cast<float>(std::log10(A[k]))) << n;
                ASSERT_FLOAT_EQ(out.zrp[10 * c + k], static_cast<float>(std::log10(100 * A[k] / T))) << n;
                ASSERT_FLOAT_EQ(out.zpr[10 * c + k], static_cast<float>(std::log10(A[kRatio[k][0]] / A[kRatio[k][1]])));
            }
        }
        int p = 0;
        for (int i = 0; i < nch; ++i)
            for (int j = i + 1; j < nch; ++j, ++p)
                for (int k = 0; k < 10; ++k) {
                    const double pi = power(now, k, i), pj = power(now, k, j);
                    const std::complex<double> cross = std::conj(hist.at(now, k, i)) * hist.at(now, k, j);
                    ASSERT_NEAR(out.zaa[10 * p + k], 200 * (pi - pj) / (pi + pj), 2e-5) << n;
                    ASSERT_NEAR(out.zpha[10 * p + k], std::fabs(std::arg(cross)) * 180 / kPi, 2e-5) << n;
                    if (static_cast<int>(now) + 1 < W) {
                        ASSERT_TRUE(std::isnan(out.zco[10 * p + k])) << "coherence before the window filled, call " << n + 1;
                        continue;
                    }
                    std::complex<double> cs = 0;
                    double si = 0, sj = 0;
                    for (std::size_t m = now + 1 - W; m <= now; ++m) {
                        cs += std::conj(hist.at(m, k, i)) * hist.at(m, k, j);
                        si += power(m, k, i);
                        sj += power(m, k, j);
                    }
                    const double coh = 100.0 * std::norm(2.0 * cs / double(W)) / (si / W * sj / W);
                    ASSERT_LE(relErr(out.zco[10 * p + k], coh), 2e-7) << "call " << n + 1 << " pair " << p << " band " << k;
                }
        // Running sums equal the plain window sums.
        for (int k = 0; k < 10; ++k) {
            double plain = 0;
            for (std::size_t m = now >= std::size_t(W) ? now + 1 - W : 0; m <= now; ++m) plain += power(m, k, 2);
            ASSERT_LE(relErr(s.powerSum[2][k], plain), 1e-12) << n;
        }
    }
    EXPECT_EQ(s.sampleCount, W);  // held once the window is full
    Taliqor_4Ch_Final(h);
}

// Pairs built from known relations between two channels.
TEST(Measures, ChannelRelations) {
    const int sr = 256;
    struct Case {
        const char *what;
        double lagCycles;  // second channel lags by this fraction of a 10 Hz cycle
        double gain;       // and is scaled by this
        double asym, phase, coherence;  // expected in band 2 after settling
    };
    const double swappedAsym = 200.0 * (1 - 4.0) / (1 + 4.0);
    for (const Case &c : {Case{"identical", 0.0, 1.0, 0.0, 0.0, 100.0}, Case{"quarter cycle", 0.25, 1.0, 0.0, 90.0, 100.0},
                          Case{"half amplitude", 0.0, 0.5, -swappedAsym, 0.0, 100.0},
                          Case{"double amplitude", 0.0, 2.0, swappedAsym, 0.0, 100.0}}) {
        const int32_t h = tq::testing::openSession(2, sr);
        ASSERT_EQ(h, 1) << c.what;
        Outputs out(2);
        for (int n = 0; n < 8 * sr; ++n) {
            const double t = static_cast<double>(n) / sr;
            const float x[2] = {static_cast<float>(20 * std::sin(2 * kPi * 10 * t)),
                                static_cast<float>(20 * c.gain * std::sin(2 * kPi * (10 * t - c.lagCycles)))};
            ASSERT_EQ(out.compute(h, x), 1);
        }
        EXPECT_NEAR(out.zaa[2], c.asym, 1e-3) << c.what;
        EXPECT_NEAR(out.zpha[2], c.phase, 1e-3) << c.what;
        EXPECT_NEAR(out.zco[2], c.coherence, 1e-3) << c.what;
        // Identical channels agree in every band, not only the driven one.
        if (c.lagCycles == 0.0 && c.gain == 1.0) {
            for (int k = 0; k < 10; ++k) {
                EXPECT_EQ(out.zaa[k], 0.0f) << k;
                EXPECT_EQ(out.zpha[k], 0.0f) << k;
                EXPECT_NEAR(out.zco[k], 100.0f, 1e-3) << k;
            }
        }
        Taliqor_2Ch_Final(h);
    }
}

// Exchanging the two inputs negates asymmetry and leaves phase and coherence.
TEST(Measures, SwappedChannels) {
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 10.0f);
    std::vector<float> a(3000), b(3000);
    for (std::size_t n = 0; n < a.size(); ++n) {
        a[n] = g(rng);
        b[n] = 0.5f * a[n] + g(rng);
    }
    const int32_t h1 = tq::testing::openSession(2, 256), h2 = tq::testing::openSession(2, 256);
    Outputs o1(2), o2(2);
    for (std::size_t n = 0; n < a.size(); ++n) {
        const float x1[2] = {a[n], b[n]}, x2[2] = {b[n], a[n]};
        o1.compute(h1, x1);
        o2.compute(h2, x2);
        for (int k = 0; k < 10; ++k) {
            ASSERT_EQ(o1.zaa[k], -o2.zaa[k]);
            ASSERT_EQ(o1.zpha[k], o2.zpha[k]);
            ASSERT_NEAR(o1.zco[k], o2.zco[k], 1e-6f * std::fabs(o1.zco[k]));
        }
    }
    Taliqor_2Ch_Final(h1);
    Taliqor_2Ch_Final(h2);
}

TEST(Measures, AllZeroInput) {
    const int32_t h = tq::testing::openSession(2, 100);
    Outputs out(2);
    const float x[2] = {0.0f, 0.0f};
    for (int n = 0; n < 50; ++n) ASSERT_EQ(out.compute(h, x), 1);
    for (int k = 0; k < 10; ++k) {
        EXPECT_TRUE(std::isinf(out.zap[k]) && out.zap[k] < 0) << k;
        EXPECT_TRUE(std::isnan(out.zrp[k])) << k;
        EXPECT_TRUE(std::isnan(out.zaa[k])) << k;
        EXPECT_EQ(out.zpha[k], 0.0f) << k;
        EXPECT_TRUE(std::isnan(out.zco[k])) << k;
    }
    Taliqor_2Ch_Final(h);
}

// The amplifier correction moves absolute and relative power and the
// ratios by its factors, and nothing else.
TEST(Measures, CorrectionOnlyTouchesPowerMeasures) {
    const int32_t plain = tq::testing::openSession(4, 256, 0), corrected = tq::testing::openSession(4, 256, 30);
    double f[10];
    ASSERT_EQ(tq::BandCorrectionFactors(30, f, 1), 1);
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0.0f, 10.0f);
    Outputs a(4), b(4);
    for (int n = 0; n < 400; ++n) {
        float x[4];
        for (float &v : x) v = g(rng);
        a.compute(plain, x);
        b.compute(corrected, x);
        EXPECT_EQ(a.zaa, b.zaa);
        EXPECT_EQ(a.zpha, b.zpha);
        EXPECT_EQ(a.zco, b.zco);
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 10; ++k) {
                ASSERT_NEAR(b.zap[10 * c + k] - a.zap[10 * c + k], std::log10(f[k]), 2e-5);
                ASSERT_NEAR(b.zpr[10 * c + k] - a.zpr[10 * c + k], std::log10(f[kRatio[k][0]] / f[kRatio[k][1]]), 2e-5);
            }
    }
    Taliqor_4Ch_Final(plain);
    Taliqor_4Ch_Final(corrected);
}

// After an artefact 10^4 times the signal has left the window, the sums
// again equal the sums of their rings: the rounding the burst left in the
// running sums does not survive the next wrap of the ring.
TEST(Measures, SumsRecoverAfterBurst) {
    const int sr = 200, W = 100;
    const int32_t h = tq::testing::openSession(2, sr);
    const tq::SessionSlot &s = *tq::Taliqor_Slot(h);
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 10.0f);
    Outputs out(2);
    for (int n = 0; n < 12 * W; ++n) {
        const float gain = n >= 2 * W && n < 4 * W ? 1e4f : 1.0f;
        const float x[2] = {gain * g(rng), gain * g(rng)};
        out.compute(h, x);
    }
    for (int k = 0; k < 10; ++k) {
        long double power = 0, co = 0;
        for (int r = 0; r < W; ++r) {
            power += tq::ringPower(s, r, 0, k);
            co += tq::ringCoSpectrum(s, r, 0, 1, k);
        }
        EXPECT_LE(relErr(s.powerSum[0][k], double(power)), 1e-13) << k;
        EXPECT_LE(std::fabs(s.coSpectrumSum[0][k] - double(co)), 1e-13 * double(power)) << k;
    }
    Taliqor_2Ch_Final(h);
}

// The window keeps I and Q, and forms each outgoing term again from them:
// that term must cancel bit for bit what the same sample added W calls
// before, in every scorer.  One sample of an artefact (band values near
// 10^4), then zeros to the end of the window: at the wrap the sums hold the
// artefact's terms alone, and from then on every running sum must equal its
// restart sum (the plain sum of the values since the wrap) exactly.  Any
// rounding in the outgoing term (a fused multiply-add, a regrouped sum) or a
// term formed from the wrong row leaves a residue the size of the artefact's
// last bits, far above the small signal's.
TEST(Window, OutgoingTermsCancelExactly) {
    const int nch = 19, sr = 100, W = 50, np = nch * (nch - 1) / 2;
    struct Scorer {
        const char *name;
        std::function<void(tq::SessionSlot &, const tq::Outputs &)> score;
        bool available;
    };
    std::vector<Scorer> scorers = {
        {"reference", [](tq::SessionSlot &s, const tq::Outputs &o) { tq::scoreSampleReference(s, nch, o); }, true}};
    for (const tq::Isa isa : {tq::Isa::baseline, tq::Isa::avx2, tq::Isa::avx512})
        scorers.push_back({isa == tq::Isa::baseline ? "baseline" : isa == tq::Isa::avx2 ? "AVX2" : "AVX-512",
                           [isa](tq::SessionSlot &s, const tq::Outputs &o) { tq::scoreSampleWith(isa, s, nch, o); },
                           tq::isaAvailable(isa)});
    for (const Scorer &sc : scorers) {
        if (!sc.available) {
            std::printf("skipped: this processor lacks the %s build\n", sc.name);
            continue;
        }
        SCOPED_TRACE(sc.name);
        const int32_t h = tq::testing::openSession(nch, sr);
        ASSERT_EQ(h, 1);
        tq::SessionSlot &s = *tq::Taliqor_Slot(h);
        std::vector<float> rows[6];
        for (auto &r : rows) r.assign(static_cast<std::size_t>(np) * 10, 0.0f);
        auto flat = [&](int m) { return tq::OutputRows{rows[m].data(), nullptr}; };
        const tq::Outputs out{flat(0), flat(1), flat(2), flat(3), flat(4), flat(5)};
        std::mt19937 rng(9);
        std::normal_distribution<double> g(0.0, 1.0);
        // The last call of the second window restarts the sums: stop before it.
        for (int n = 0; n < 2 * W - 1; ++n) {
            const double scale = n == 0 ? 1e4 : n < W ? 0.0 : 1.0;
            for (int k = 0; k < 10; ++k)
                for (int c = 0; c < nch; ++c) {
                    s.inPhase[k][c] = scale * g(rng);
                    s.quadrature[k][c] = scale * g(rng);
                }
            sc.score(s, out);
            if (n < W) continue;
            auto same = [](const double *a, const double *b) { return std::memcmp(a, b, sizeof(double)) == 0; };
            for (int c = 0; c < nch; ++c)
                for (int k = 0; k < 10; ++k)
                    ASSERT_TRUE(same(&s.powerSum[c][k], &s.powerSumNext[c][k]))
                        << "call " << n + 1 << " channel " << c << " band " << k << ": " << s.powerSum[c][k]
                        << " against " << s.powerSumNext[c][k];
            for (int p = 0; p < np; ++p)
                for (int k = 0; k < 10; ++k) {
                    ASSERT_TRUE(same(&s.coSpectrumSum[p][k], &s.coSpectrumSumNext[p][k]))
                        << "call " << n + 1 << " pair " << p << " band " << k << ": " << s.coSpectrumSum[p][k]
                        << " against " << s.coSpectrumSumNext[p][k];
                    ASSERT_TRUE(same(&s.quadSpectrumSum[p][k], &s.quadSpectrumSumNext[p][k]))
                        << "call " << n + 1 << " pair " << p << " band " << k << ": " << s.quadSpectrumSum[p][k]
                        << " against " << s.quadSpectrumSumNext[p][k];
                }
        }
        tq::testing::finalCall(nch, h);
    }
}

// Band values near the underflow of their products, as a long silence makes
// them: every scorer must keep the reference's window sums bit for bit and
// its phases (a sum of signed zeros gives 0 or 180 degrees), whatever
// shortcut it takes for products that round to zero.  The bands straddle the
// 2^-538 below which a product of two values is a signed zero: all below it
// (the shortcut may apply), just above it (subnormal products), below it but
// for one channel, signed zeros only, below it while the outgoing samples are
// ordinary, and ordinary values beside one flat channel long after (its
// pairs' products are subnormal, so their phases must come from the
// cross-spectra while the other pairs' come from the channels' angles).
TEST(Window, TinyBandValuesKeepTheReferenceSums) {
    const int nch = 19, sr = 100, W = 50;
    struct Band {
        double scale;         // of this sample's values from call W on
        int loudChannel;      // a channel at 2^-520 instead, or -1
        bool zeros;           // signed zeros only
        int deadChannel = -1;  // a channel at 2^-1060 instead (a flat one, long after), or -1
    };
    const Band bands[10] = {{0x1p-545, -1, false}, {0x1p-530, -1, false}, {0x1p-545, 7, false},
                            {0.0, -1, true},       {0x1p-541, -1, false}, {0x1p-600, -1, false},
                            {0x1p-539, 0, false},  {1.0, -1, false, 4},   {0x1p-512, -1, false},
                            {0x1p-560, 18, false}};
    const std::vector<int8_t> positions(tq::testing::kOrder19, tq::testing::kOrder19 + 19);
    for (const tq::Isa isa : {tq::Isa::baseline, tq::Isa::avx2, tq::Isa::avx512}) {
        if (!tq::isaAvailable(isa)) {
            std::printf("skipped: this processor lacks scorer build %d\n", static_cast<int>(isa));
            continue;
        }
        SCOPED_TRACE(static_cast<int>(isa));
        const int32_t fast = tq::testing::initial(nch, 1, 10, positions.data(), sr, 30.0f, 0);
        const int32_t ref = tq::testing::initial(nch, 1, 10, positions.data(), sr, 30.0f, 0);
        ASSERT_EQ(fast, 1);
        ASSERT_EQ(ref, 2);
        tq::SessionSlot &fs = *tq::Taliqor_Slot(fast), &rs = *tq::Taliqor_Slot(ref);
        tq::host::Frame a(nch), b(nch);
        const tq::Outputs aRows = tq::testing::scorerRows(a), bRows = tq::testing::scorerRows(b);
        std::mt19937 rng(11);
        std::normal_distribution<double> g(0.0, 1.0);
        // The silence comes at call W, so the first window's outgoing samples
        // are ordinary ones; the second window's are tiny too.
        for (int n = 0; n < 3 * W - 1; ++n) {
            for (int k = 0; k < 10; ++k)
                for (int c = 0; c < nch; ++c) {
                    const Band &band = bands[k];
                    double v[2];
                    for (double &x : v) {
                        x = n < W                    ? g(rng)
                            : c == band.loudChannel ? 0x1p-520 * g(rng)
                            : c == band.deadChannel ? 0x1p-1060 * g(rng)
                                                    : band.scale * g(rng);
                        if (n >= W && band.zeros) x = g(rng) < 0 ? -0.0 : 0.0;
                    }
                    fs.inPhase[k][c] = rs.inPhase[k][c] = v[0];
                    fs.quadrature[k][c] = rs.quadrature[k][c] = v[1];
                }
            tq::scoreSampleWith(isa, fs, nch, aRows);
            tq::scoreSampleReference(rs, nch, bRows);
            auto same = [](const double *x, const double *y) { return std::memcmp(x, y, sizeof(double)) == 0; };
            const int np = nch * (nch - 1) / 2;
            for (int k = 0; k < 10; ++k) {
                for (int c = 0; c < nch; ++c)
                    ASSERT_TRUE(same(&fs.powerSum[c][k], &rs.powerSum[c][k]))
                        << "call " << n << " channel " << c << " band " << k;
                for (int p = 0; p < np; ++p) {
                    ASSERT_TRUE(same(&fs.coSpectrumSum[p][k], &rs.coSpectrumSum[p][k]))
                        << "call " << n << " pair " << p << " band " << k << ": " << fs.coSpectrumSum[p][k]
                        << " against " << rs.coSpectrumSum[p][k];
                    ASSERT_TRUE(same(&fs.quadSpectrumSum[p][k], &rs.quadSpectrumSum[p][k]))
                        << "call " << n << " pair " << p << " band " << k;
                    ASSERT_TRUE(same(&fs.coSpectrumSumNext[p][k], &rs.coSpectrumSumNext[p][k]))
                        << "call " << n << " pair " << p << " band " << k;
                }
            }
            for (std::size_t e = 0; e < a.values().size(); ++e)
                ASSERT_LE(tq::testing::ulps(a.values()[e], b.values()[e]), 1)
                    << "call " << n << " output " << e << ": " << a.values()[e] << " against " << b.values()[e];
        }
        tq::testing::finalCall(nch, fast);
        tq::testing::finalCall(nch, ref);
    }
}

// What a session holds on the heap at 19 channels and 2048/s, the largest
// variant: the window's rings dominate it, and must stay within 5 MB (the
// demodulator outputs of half a second, not the cross-spectra of 171 pairs).
TEST(Window, SessionHeapWithinFiveMegabytes) {
    // Counted by the tests' heap, which the library allocates through: every
    // byte asked for while the session opens (an upper bound on what it holds).
    const long long before = tq::testheap::bytesAllocated();
    const int32_t h = tq::testing::openSession(19, 2048);
    ASSERT_EQ(h, 1);
    const double bytes = static_cast<double>(tq::testheap::bytesAllocated() - before);
    tq::testing::finalCall(19, h);
    EXPECT_GT(bytes, 2.0 * 8 * 10 * 19 * 1024) << "less than the rings of I and Q alone: is the count right?";
    EXPECT_LE(bytes, 5e6);
}

// Factors per code, rounded to four decimals, from the published table.
TEST(BandCorrection, FactorTable) {
    struct Row {
        int32_t code;
        double f[10];
    };
    const Row rows[] = {
        {0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {10, {0.8988, 0.9438, 0.9987, 1.3155, 1.1503, 1.0963, 1.2059, 1.4548, 0.9812, 1.0174}},
        {11, {0.8119, 0.8922, 0.8526, 0.8880, 0.6492, 0.8821, 0.8593, 0.9045, 0.8476, 0.8498}},
        {12, {0.9059, 0.9842, 0.9797, 1.1259, 0.8527, 1.0119, 1.0755, 1.1948, 0.9820, 0.9769}},
        {20, {0.8111, 0.9403, 0.9444, 1.0894, 0.8697, 0.9900, 1.0404, 1.1536, 0.9444, 0.9444}},
        {30, {3.7508, 0.8712, 0.8816, 0.9476, 0.7237, 0.8848, 0.8941, 0.9991, 0.8777, 0.8872}},
    };
    for (const Row &r : rows) {
        double f[10];
        ASSERT_EQ(tq::BandCorrectionFactors(r.code, f, 1), 1);
        for (int k = 0; k < 10; ++k) EXPECT_NEAR(f[k], r.f[k], 0.5e-4 + 1e-12) << "code " << r.code << " band " << k;
    }
    double f[10] = {};
    ASSERT_EQ(tq::BandCorrectionFactors(10, f, 0), 1);
    EXPECT_NEAR(f[0], 0.947983, 0.5e-6);
    for (int32_t code : {5, 1, 13, 29, -1}) {
        double untouched[10] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
        EXPECT_EQ(tq::BandCorrectionFactors(code, untouched, 1), 0) << code;
        EXPECT_EQ(untouched[0], 7.0);
        double curve[102] = {};
        curve[5] = 9;
        EXPECT_EQ(tq::FillCorrFacArray(code, curve), 0);
        EXPECT_EQ(curve[5], 9.0);
    }
    double curve[102];
    ASSERT_EQ(tq::FillCorrFacArray(30, curve), 1);
    EXPECT_EQ(curve[0], 0.0);
    EXPECT_EQ(curve[1], 4.285714286);
    EXPECT_EQ(curve[61], 0.561866374);
    EXPECT_EQ(curve[62], 0.0);
    EXPECT_EQ(curve[101], 0.0);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new tq::testing::IdentityDatabase);
    return RUN_ALL_TESTS();
}
