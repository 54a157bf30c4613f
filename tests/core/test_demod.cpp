// The demodulator against closed-form figures: the band design's published
// check values, the Butterworth magnitude formulas, and the tone response.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "demod/compDemod.h"
#include "support/MATRIX_M.h"
#include "session_fixture.h"
#include "test_heap.h"

namespace {

using tq::DemodulatorState;
using tq::kBandTable;
using tq::kBands;
constexpr double kPi = 3.141592653589793;

int32_t setUp(DemodulatorState &st, int32_t nch, int32_t sr) {
    tq::BandColumns b = tq::bandColumns();
    return tq::cd_sb(&st, tq::kModeSetup, nch, kBands, nullptr, nullptr, nullptr, b.centre, b.halfWidth, sr,
                     b.lowPassOrder);
}

const int32_t *orders() { return tq::kBandColumns.lowPassOrder; }

// Owns one demodulator state and its band-by-channel output tables for the length of a test. The
// destructor frees through raw pointers, so a Demod must not be copied. The constructor uses
// EXPECT because a fatal assertion cannot return from a constructor.
struct Demod {
    DemodulatorState st;
    double **I = nullptr, **Q = nullptr;
    int32_t nch;
    Demod(int32_t channels, int32_t sr) : nch(channels) {
        EXPECT_EQ(setUp(st, nch, sr), 1);
        matrix2_alloc_d(&I, kBands, nch);
        matrix2_alloc_d(&Q, kBands, nch);
    }
    ~Demod() {
        tq::cd_sb(&st, tq::kModeRelease, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
        matrix2_free_d(&I);
        matrix2_free_d(&Q);
    }
    void push(const float *x) {
        EXPECT_EQ(tq::cd_sb(&st, tq::kModeSample, nch, kBands, x, I, Q, nullptr, nullptr, 0, orders()), 1);
    }
};

// Cascade response from the stored (negated) coefficients, evaluated in long
// double: with poles this close to z = 1 the denominators cancel heavily.
std::complex<double> cascade(const DemodulatorState &st, int k, double omega) {
    using C = std::complex<long double>;
    const C z1 = std::polar(1.0L, -static_cast<long double>(omega));
    C h = 1.0L;
    // Every section of a band shares one gain g and contributes g / (1 + a1 z^-1 + a2 z^-2). The
    // numerator has no zeros, which is why the magnitude test compares against an all-pole
    // formula.
    for (int j = 0; j < tq::sectionCount(kBandTable[k].lowPassOrder); ++j)
        h *= static_cast<long double>(st.sectionGain[k]) /
             (1.0L + static_cast<long double>(st.lag1Coef[k][j]) * z1 +
              static_cast<long double>(st.lag2Coef[k][j]) * z1 * z1);
    return {static_cast<double>(h.real()), static_cast<double>(h.imag())};
}

// The bilinear third-order Butterworth high-pass at 0.5 Hz, from its analogue
// prototype rather than from any coefficients.
std::complex<double> highPass(double f, double sr) {
    // Both the 0.5 Hz corner and the tone frequency go through the same tangent warping, so the
    // half-power point stays exactly at 0.5 Hz at any rate. There s = i*wa and the response
    // reduces to -1/(1+i), whose squared magnitude is 1/2. At f = 0 the numerator is zero and the
    // gain with it.
    const double wa = 2 * sr * std::tan(kPi * 0.5 / sr);
    const std::complex<double> s(0.0, 2 * sr * std::tan(kPi * f / sr));
    return s * s * s / ((s + wa) * (s * s + wa * s + wa * wa));
}

TEST(BandDesign, CheckValuesAt256) {
    DemodulatorState st;
    ASSERT_EQ(setUp(st, 1, 256), 1);
    // The expected figures carry eight significant digits, and half a unit in the eighth is at
    // most 5e-8 of the value, so a correctly rounded figure passes.
    auto near8 = [](double got, double want) { EXPECT_NEAR(got, want, std::fabs(want) * 5e-8 + 1e-15) << want; };
    near8(st.lag1Coef[8][0], -1.9751594);
    near8(st.lag1Coef[8][1], -0.97575626);
    near8(st.lag2Coef[8][0], 0.97575445);
    // Band 8 has an odd order: its second section is a single real pole, stored with an exact zero
    // for the second lag.
    EXPECT_EQ(st.lag2Coef[8][1], 0.0);
    // The gain is the geometric mean of what the sections need for unity at 0 Hz. For band 8, (1 -
    // 1.9751594 + 0.97575445) * (1 - 0.97575626) is about 1.4426e-5, and its square root is about
    // 0.003798.
    near8(st.sectionGain[8], 0.0037980788);
    near8(st.lag1Coef[0][0], -1.9708774);
    near8(st.lag1Coef[0][1], -1.9329311);
    near8(st.lag2Coef[0][0], 0.97221370);
    near8(st.lag2Coef[0][1], 0.93424103);
    near8(st.sectionGain[0], 0.0013230262);
    near8(st.sectionGain[3], 0.022942318);
    // The step is 2*pi*centre/rate in radians: 2*pi*10/256 = 0.24543693 for band 2.
    near8(st.phaseStep[2], 0.24543693);
    EXPECT_EQ(st.maxSections, 8);
    // Entries past a band's own sections stay zero.
    for (int k = 0; k < kBands; ++k)
        for (int j = tq::sectionCount(kBandTable[k].lowPassOrder); j < 8; ++j) {
            EXPECT_EQ(st.lag1Coef[k][j], 0.0) << k << "," << j;
            EXPECT_EQ(st.lag2Coef[k][j], 0.0) << k << "," << j;
        }
    // Histories: per band nine rows of three slots, each slot the channels
    // rounded up to whole vectors of four, all at rest.
    EXPECT_EQ(st.historyI[1], st.historyI[0] + 27 * 4);
    // The bands lie end to end in one block, and the next line relies on this when it walks all
    // ten through historyQ[0]. The nine rows are maxSections + 1: the mixed input, then one output
    // row per section.
    EXPECT_EQ(st.historyI[9] + 27 * 4, st.historyI[0] + 10 * 27 * 4);
    for (int e = 0; e < 10 * 27 * 4; ++e) ASSERT_EQ(st.historyQ[0][e], 0.0);
    tq::cd_sb(&st, tq::kModeRelease, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    // Above four channels, whole vectors of eight: 19 channels take 24.
    ASSERT_EQ(setUp(st, 19, 256), 1);
    EXPECT_EQ(st.historyI[1], st.historyI[0] + 27 * 24);
    tq::cd_sb(&st, tq::kModeRelease, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
}

// Unity gain at 0 Hz, half power at the half-width, and the all-pole
// Butterworth magnitude between, for every band and several rates.
TEST(BandDesign, CascadeMatchesButterworthMagnitude) {
    for (int32_t sr : {100, 256, 1000, 2048}) {
        DemodulatorState st;
        ASSERT_EQ(setUp(st, 1, sr), 1);
        // The sample period is rounded to float before the corner is worked out. At 100 per second
        // that rounding moves the corner by about 2e-8 of its value, enough to miss the 1e-8
        // tolerance at half power if T were kept in double.
        const double T = static_cast<float>(1.0 / sr);
        for (int k = 0; k < kBands; ++k) {
            const double hw = kBandTable[k].halfWidth;
            const int n = kBandTable[k].lowPassOrder;
            const double wc = 2 * kPi * hw * T;
            // The design's double-precision steps lose accuracy as the poles
            // approach z = 1 (measured up to 7e-6 relative at half power for
            // 1 Hz at 2048 per second, 4e-5 further out; 5e-9 at 256; exact in
            // high precision).
            const double tol = sr <= 256 ? 1e-8 : sr <= 1000 ? 3e-6 : 1e-4;
            EXPECT_NEAR(std::abs(cascade(st, k, 0.0)), 1.0, 1e-12) << sr << " band " << k;
            EXPECT_NEAR(std::norm(cascade(st, k, wc)), 0.5, 0.5 * tol) << sr << " band " << k;
            for (double frac : {0.3, 0.8, 1.5, 3.0}) {
                const double w = wc * frac;
                // For an all-pole design 2 sin(w/2), the size of 1 - z^-1 on the unit circle,
                // takes the place of analogue frequency; a bilinear design would have tangents
                // here. At w = wc the ratio is 1 and the result 1/2, whatever the order.
                const double want = 1.0 / (1.0 + std::pow(std::sin(w / 2) / std::sin(wc / 2), 2 * n));
                EXPECT_NEAR(std::norm(cascade(st, k, w)), want, want * tol) << sr << " band " << k;
            }
        }
        tq::cd_sb(&st, tq::kModeRelease, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    }
}

// Amplitude and phase of a settled sinusoid, by least squares over whole periods.
std::complex<double> fitTone(const std::vector<double> &y, double f, double sr, std::size_t from) {
    // The rate must be a whole multiple of f, and at least one period must follow from. Over whole
    // periods any offset and the double-frequency term sum to zero, leaving count * A/2 *
    // exp(i*phase), which the return scales to amplitude and phase. At 256 per second and 0.5 Hz
    // the period is 512, so the last 5120 samples give ten periods.
    const std::size_t period = static_cast<std::size_t>(std::lround(sr / f));
    const std::size_t count = (y.size() - from) / period * period;
    std::complex<double> acc = 0.0;
    // The reference turns with the absolute index n, not n - from, so the fitted phase is relative
    // to the input cosine that starts at sample 0.
    for (std::size_t n = from; n < from + count; ++n) acc += y[n] * std::polar(1.0, -2 * kPi * f * n / sr);
    return acc * 2.0 / static_cast<double>(count);
}

TEST(PreFilter, MeasuredResponseMatchesAnalogueDesign) {
    for (int32_t sr : {100, 256, 2048}) {
        for (double f : {0.25, 0.5, 1.0, 4.0, 20.0}) {
            // This drops the 20 Hz tone at 256 and 2048 per second; all the other pairs run.
            if (std::fmod(sr, f) != 0.0) continue;  // whole periods only
            Demod d(1, sr);
            const std::size_t n = static_cast<std::size_t>(sr * 40);
            std::vector<double> y(n);
            for (std::size_t i = 0; i < n; ++i) {
                const float x = static_cast<float>(100.0 * std::cos(2 * kPi * f * i / sr));
                d.push(&x);
                y[i] = d.st.filteredSample[0];
            }
            // The first 20 seconds are left out for settling. The slowest high-pass pole decays at
            // about 1.57 per second, so the start-up transient has shrunk by about e^-31.
            const std::complex<double> got = fitTone(y, f, sr, static_cast<std::size_t>(sr * 20)) / 100.0;
            const std::complex<double> want = highPass(f, sr);
            EXPECT_NEAR(std::abs(got), std::abs(want), 2e-6) << sr << " Hz rate, " << f << " Hz tone";
            // The angle of the ratio is tested rather than the difference of two angles, which
            // could be off by a full turn near plus or minus pi.
            EXPECT_NEAR(std::arg(got / want), 0.0, 2e-5) << sr << " Hz rate, " << f << " Hz tone";
            if (f == 0.5) {
                EXPECT_NEAR(std::norm(want), 0.5, 1e-12);
            }
        }
    }
}

TEST(PreFilter, RemovesLargeOffset) {
    for (int32_t sr : {100, 2048}) {
        Demod d(2, sr);
        const float x[2] = {25000.0f, -300.0f};
        // Thirty seconds is about 47 time constants of the slowest high-pass pole, so what the
        // step at the first sample leaves behind is far below the limits.
        for (int i = 0; i < sr * 30; ++i) d.push(x);
        EXPECT_LT(std::fabs(d.st.filteredSample[0]), 1e-3) << sr;
        EXPECT_LT(std::fabs(d.st.filteredSample[1]), 1e-4) << sr;
        for (int k = 0; k < kBands; ++k) EXPECT_LT(std::fabs(d.I[k][0]) + std::fabs(d.Q[k][0]), 1e-3) << k;
    }
}

// A tone at a band's centre: in-phase (A/2)cos(theta - step), quadrature
// -(A/2)sin(theta - step), both scaled and shifted by the high-pass.
TEST(Demodulator, ToneAtBandCentre) {
    const int32_t sr = 256;
    for (int k : {1, 2, 3, 8}) {
        Demod d(1, sr);
        const double fc = kBandTable[k].centre, A = 40.0, theta = 0.7;
        // The oscillator advances before it mixes, so sample n meets phase step * (n + 1). The
        // product with the tone then has a constant part at theta - step, which explains the shift
        // in the expected values, and a double-frequency part that the low-pass removes.
        const double step = 2 * kPi * fc / sr;
        const std::complex<double> h = highPass(fc, sr);
        const double amp = A * std::abs(h) / 2, th = theta + std::arg(h);
        for (int n = 0; n < sr * 30; ++n) {
            const float x = static_cast<float>(A * std::cos(step * n + theta));
            d.push(&x);
        }
        // Once settled, both outputs are constant, so checking the last sample is enough. The sum
        // of squares below does not depend on phase: with unity high-pass gain, a tone of
        // amplitude 40 gives 20 squared, or 400.
        EXPECT_NEAR(d.I[k][0], amp * std::cos(th - step), amp * 2e-4) << "band " << k;
        EXPECT_NEAR(d.Q[k][0], -amp * std::sin(th - step), amp * 2e-4) << "band " << k;
        EXPECT_NEAR(d.I[k][0] * d.I[k][0] + d.Q[k][0] * d.Q[k][0], amp * amp, amp * amp * 4e-4) << "band " << k;
    }
}

TEST(Demodulator, FirstSampleAndSlotRotation) {
    Demod d(2, 500);
    EXPECT_EQ(d.st.curIndex, 0);
    const float x[2] = {10.0f, -3.0f};
    d.push(x);
    for (int k = 0; k < kBands; ++k) {
        const int n = tq::sectionCount(kBandTable[k].lowPassOrder);
        const double step = 6.283185307179586 * kBandTable[k].centre / 500;
        EXPECT_EQ(d.st.oscillatorPhase[k], step);  // advanced before mixing
        for (int ch = 0; ch < 2; ++ch) {
            const double fs = d.st.filteredSample[ch];
            // With all histories at zero, each section merely multiplies its input by the gain, so
            // the first output is the mixed sample times the gain to the power of the section
            // count.
            EXPECT_NEAR(d.I[k][ch], std::pow(d.st.sectionGain[k], n) * std::cos(step) * fs,
                        1e-12 * std::fabs(d.I[k][ch]));
            EXPECT_NEAR(d.Q[k][ch], std::pow(d.st.sectionGain[k], n) * std::sin(step) * fs,
                        1e-12 * std::fabs(d.Q[k][ch]));
        }
    }
    // Each row gives the current, lag-1 and lag-2 slots after a push. The current slot steps down
    // modulo three, 0, 2, 1, 0, so the slot just written becomes lag 1 and the one before it lag
    // 2, with no data moved. Six pushes cover two full turns.
    const int expect[3][3] = {{2, 0, 1}, {1, 2, 0}, {0, 1, 2}};
    for (int i = 0; i < 6; ++i) {
        const int *e = expect[i % 3];
        EXPECT_EQ(d.st.curIndex, e[0]);
        EXPECT_EQ(d.st.lag1Index, e[1]);
        EXPECT_EQ(d.st.lag2Index, e[2]);
        d.push(x);
    }
}

// Every build of the cascades (vectors of 2, 4 or 8 channels, whichever this
// processor runs) against a plain one-channel-at-a-time cascade written here:
// the outputs must agree to the bit, for channel counts that leave a partial
// vector (19 at every width, 5 in rows of eight), fill rows of four (4) or
// fit in less than one vector (2).
TEST(Demodulator, EveryBuildMatchesAPlainCascade) {
    for (const tq::Isa isa : {tq::Isa::baseline, tq::Isa::avx2, tq::Isa::avx512}) {
        if (!tq::isaAvailable(isa)) continue;
        for (const int32_t nch : {19, 5, 4, 2}) {
            Demod d(nch, 500);
            const DemodulatorState &st = d.st;
            const int rows = st.maxSections + 1;
            // The plain cascade's own memory: [band][channel][row][slot].
            std::vector<double> hi(static_cast<std::size_t>(kBands * nch * rows * 3)), hq(hi.size());
            // Channels come before rows here, unlike the demodulator's own histories, so the two
            // share no layout. With 5 channels and 9 rows, band 1, channel 2, row 3, slot 1 falls
            // at ((1*5 + 2)*9 + 3)*3 + 1 = 199.
            auto at = [&](int k, int ch, int row, int slot) {
                return static_cast<std::size_t>(((k * nch + ch) * rows + row) * 3 + slot);
            };
            std::vector<double> phase(kBands, 0.0);
            std::mt19937 rng(7);
            std::normal_distribution<float> g(0.0f, 30.0f);
            long long compared = 0;
            for (int t = 0; t < 600; ++t) {
                // The slots are read before the call, so the plain cascade works with the ones the
                // build starts from.
                const int cur = st.curIndex, lag1 = st.lag1Index, lag2 = st.lag2Index;
                // The samples are written straight into the filtered buffer, bypassing the
                // high-pass. At t = 300 every channel jumps to 1e6, so agreement is also tested
                // through a large transient and its decay.
                for (int ch = 0; ch < nch; ++ch) st.filteredSample[ch] = t == 300 ? 1e6f : g(rng);
                std::vector<float> x(st.filteredSample.data, st.filteredSample.data + nch);
                tq::demodulateWith(isa, &d.st, nch, kBands, d.I, d.Q, orders());
                for (int k = 0; k < kBands; ++k) {
                    // The phase is built up by repeated addition, not as t times the step, since
                    // the two round differently and the comparison is exact.
                    phase[k] += st.phaseStep[k];
                    const double c = std::cos(phase[k]), s = std::sin(phase[k]), gain = st.sectionGain[k];
                    for (int ch = 0; ch < nch; ++ch) {
                        double yi = c * x[ch], yq = s * x[ch];
                        hi[at(k, ch, 0, cur)] = yi;
                        hq[at(k, ch, 0, cur)] = yq;
                        for (int j = 0; j < tq::sectionCount(kBandTable[k].lowPassOrder); ++j) {
                            // The order of the terms is part of the test: regrouping them can
                            // change the last bit. Each section takes the previous section's
                            // output as input and its own two past outputs from row j + 1.
                            yi = gain * yi - st.lag1Coef[k][j] * hi[at(k, ch, j + 1, lag1)] -
                                 st.lag2Coef[k][j] * hi[at(k, ch, j + 1, lag2)];
                            yq = gain * yq - st.lag1Coef[k][j] * hq[at(k, ch, j + 1, lag1)] -
                                 st.lag2Coef[k][j] * hq[at(k, ch, j + 1, lag2)];
                            hi[at(k, ch, j + 1, cur)] = yi;
                            hq[at(k, ch, j + 1, cur)] = yq;
                        }
                        ASSERT_EQ(d.I[k][ch], yi) << "build " << int(isa) << ", " << nch << " channels, t " << t;
                        ASSERT_EQ(d.Q[k][ch], yq) << "build " << int(isa) << ", " << nch << " channels, t " << t;
                        compared += 2;
                    }
                }
            }
            EXPECT_EQ(compared, 600LL * kBands * nch * 2);
        }
    }
}

TEST(Demodulator, ReleaseAndUnknownModes) {
    DemodulatorState st;
    auto call = [&](int8_t mode) {
        return tq::cd_sb(&st, mode, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    };
    EXPECT_EQ(call(tq::kModeRelease), 1);  // nothing to release
    ASSERT_EQ(setUp(st, 4, 256), 1);
    double **before = st.lag1Coef;
    // An unknown mode must return 0 and leave the storage in place, which the unchanged table
    // pointer shows. Release, by contrast, returns 1 even on a state that holds nothing, so it can
    // be repeated.
    for (int8_t mode : {2, 3, 127, -2}) EXPECT_EQ(call(mode), 0) << int(mode);
    EXPECT_EQ(st.lag1Coef, before);
    EXPECT_EQ(call(tq::kModeRelease), 1);
    EXPECT_EQ(call(tq::kModeRelease), 1);
    EXPECT_EQ(st.historyI, nullptr);
    EXPECT_EQ(tq::testheap::liveBlocks(), 0);
}

// Two sessions fed in alternation give bit for bit what each gives alone,
// and closing one leaves the other running.
TEST(Demodulator, InterleavedSessionsMatchSolo) {
    using tq::testing::Outputs;
    struct Stream {
        int nch;
        int32_t sr;
    };
    const Stream a{19, 512}, b{2, 256};
    const int n = 900, closeAAt = 600;
    // Samples are interleaved by channel, so sample i starts at i * nch. The fixed seeds give the
    // solo and alternating runs identical input.
    auto signal = [](int nch, int seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> g(0.0f, 20.0f);
        std::vector<float> v(static_cast<std::size_t>(n) * nch);
        for (float &x : v) x = g(rng);
        return v;
    };
    const std::vector<float> xa = signal(a.nch, 1), xb = signal(b.nch, 2);
    // Runs a stream alone and keeps the outputs of each sample. It expects handle 1, so no session
    // may be open when it starts, and it closes its own before returning, which lets the second
    // solo run get handle 1 as well.
    auto solo = [&](const Stream &s, const std::vector<float> &x, int count) {
        std::vector<Outputs> out;
        const int32_t h = tq::testing::openSession(s.nch, s.sr);
        EXPECT_EQ(h, 1);
        for (int i = 0; i < count; ++i) {
            out.emplace_back(s.nch);
            EXPECT_EQ(out.back().compute(h, &x[static_cast<std::size_t>(i) * s.nch]), 1);
        }
        tq::testing::finalCall(s.nch, h);
        return out;
    };
    const auto soloA = solo(a, xa, closeAAt), soloB = solo(b, xb, n);

    // The declarators are initialised left to right, so a takes slot 1 and b slot 2. As b had slot
    // 1 when alone, the test also shows that its results do not depend on the slot.
    const int32_t ha = tq::testing::openSession(a.nch, a.sr), hb = tq::testing::openSession(b.nch, b.sr);
    ASSERT_EQ(ha, 1);
    ASSERT_EQ(hb, 2);
    for (int i = 0; i < n; ++i) {
        if (i < closeAAt) {
            Outputs oa(a.nch);
            ASSERT_EQ(oa.compute(ha, &xa[static_cast<std::size_t>(i) * a.nch]), 1);
            // The bytes are compared, not the values, so even a change in the sign of a zero would
            // fail.
            ASSERT_EQ(0, std::memcmp(oa.zco.data(), soloA[i].zco.data(), oa.zco.size() * 4)) << i;
            ASSERT_EQ(0, std::memcmp(oa.zap.data(), soloA[i].zap.data(), oa.zap.size() * 4)) << i;
            ASSERT_EQ(0, std::memcmp(oa.zpha.data(), soloA[i].zpha.data(), oa.zpha.size() * 4)) << i;
        } else if (i == closeAAt) {
            // Stream a closes at sample 600, where its solo outputs end, and b goes on for 300
            // more samples, this one included.
            ASSERT_EQ(Taliqor_19Ch_Final(ha), 1);
        }
        Outputs ob(b.nch);
        ASSERT_EQ(ob.compute(hb, &xb[static_cast<std::size_t>(i) * b.nch]), 1);
        for (const auto &[got, want] : {std::pair{&ob.zap, &soloB[i].zap}, {&ob.zrp, &soloB[i].zrp},
                                        {&ob.zaa, &soloB[i].zaa}, {&ob.zco, &soloB[i].zco}})
            ASSERT_EQ(0, std::memcmp(got->data(), want->data(), got->size() * 4)) << "sample " << i;
    }
    Taliqor_2Ch_Final(hb);
}

}  // namespace

// A main of its own is needed to register the database environment before any test opens a
// session. GoogleTest takes ownership of that object, so it must not be deleted here.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new tq::testing::IdentityDatabase);
    return RUN_ALL_TESTS();
}
