#include "synth.h"

#include <algorithm>
#include <cmath>

#include "support/bands.h"

namespace tq::normtool {

using namespace norms;

namespace {

constexpr double kPi = 3.141592653589793;

// splitmix64: tiny, portable, the same sequence everywhere.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double symmetric() { return static_cast<double>(next() >> 11) * 0x1.0p-53 * 2.0 - 1.0; }  // [-1, 1)

private:
    std::uint64_t state_;
};

// Spectral parameters of one site at one age and eyes state.
struct Spectrum {
    double background;  // 1/f scale, uV^2 per Hz at 1 Hz
    double exponent;    // 1/f^exponent
    double alphaPower;  // uV^2 under the alpha peak
    double alphaFreq;   // Hz
    double betaPower;   // uV^2 under a broad bump at 20 Hz
};

constexpr double kAlphaWidth = 1.0;  // Hz, SD of the Gaussian peak
constexpr double kBetaFreq = 20.0, kBetaWidth = 4.0;

double gaussian(double f, double centre, double width) {
    const double z = (f - centre) / width;
    return std::exp(-0.5 * z * z) / (width * std::sqrt(2.0 * kPi));
}

double density(const Spectrum &s, double f) {
    return s.background * std::pow(f, -s.exponent) + s.alphaPower * gaussian(f, s.alphaFreq, kAlphaWidth) +
           s.betaPower * gaussian(f, kBetaFreq, kBetaWidth);
}

// Simpson's rule over the band's nominal range.
double bandPower(const Spectrum &s, int band) {
    const double lo = bandLowHz(band), hi = bandHighHz(band);
    constexpr int kSteps = 240;
    const double h = (hi - lo) / kSteps;
    double sum = density(s, lo) + density(s, hi);
    for (int i = 1; i < kSteps; ++i) sum += density(s, lo + i * h) * (i % 2 == 1 ? 4.0 : 2.0);
    return sum * h / 3.0;
}

Spectrum spectrumOf(int position, double age, int eyes) {
    const Point p = positionPoint(position);
    const double young = std::exp(-age / 8.0);
    // Alpha weight rises from the front (about 0.16) to the occiput (about 0.94).
    const double posterior = 0.15 + 0.85 / (1.0 + std::exp((p.y + 0.3) / 0.25));
    const double old = age > 50.0 ? age - 50.0 : 0.0;
    Spectrum s;
    s.background = 25.0 * (1.0 + 4.0 * young) * (1.0 + 0.1 * p.y - 0.1 * p.x * p.x) * (eyes == 0 ? 1.0 : 0.85);
    s.exponent = 1.3 + 0.2 * std::exp(-age / 10.0);
    s.alphaPower = 60.0 * posterior * (1.0 + 1.5 * std::exp(-age / 8.0)) * std::exp(-old / 40.0) * (eyes == 0 ? 1.0 : 0.25);
    s.alphaFreq = 10.2 - 4.0 * std::exp(-age / 4.5) - 0.03 * old;
    s.betaPower = 10.0 * (1.0 + 0.3 * (1.0 - p.y * p.y)) * (eyes == 0 ? 1.0 : 1.3);
    return s;
}

double distance(int a, int b) {
    const Point p = positionPoint(a), q = positionPoint(b);
    return std::hypot(p.x - q.x, p.y - q.y);
}

// True coherence (squared, 0..1) of two sites: high for neighbours, falling
// with distance towards a floor; alpha reaches furthest (more so with eyes
// closed), beta least far.
double trueCoherence(int band, double d, double age, int eyes) {
    double reach = 0.7;
    if (band == 2 || band == 8 || band == 9) reach = eyes == 0 ? 0.85 : 0.75;
    else if (band == 0) reach = 0.75;
    else if (band == 3 || band == 5 || band == 6 || band == 7) reach = 0.6;
    else if (band == 4) reach = 0.55;
    const double maturity = 1.0 - 0.1 * std::exp(-age / 6.0);
    return maturity * (0.08 + 0.85 * std::exp(-d / reach));
}

// What the library's half-second estimate of a band's coherence reads when
// the channels share nothing: few independent values fit in half a second of
// a narrow band, so the estimate lies well above 0 (about 56% for a 2 Hz wide
// band, 16% for the 13 Hz wide one).
double coherenceFloor(int band) { return 1.0 / (1.0 + 0.8 * kBandTable[band].halfWidth); }

// The library scores every sample's momentary measure, so the norms describe
// momentary values over moments and people.  A band of a Gaussian rhythm has
// an exponentially distributed momentary power: its log10 lies on average
// 0.2507 (Euler's gamma / ln 10) below log10 of the mean power and spreads
// with SD 0.5570 (pi / sqrt 6 / ln 10).
constexpr double kLogBias = -0.5772156649015329 / 2.302585092994046;
constexpr double kLogSpread = 1.2825498301618641 / 2.302585092994046;

// Draws of the relative-power estimate per site.
constexpr int kDraws = 2000;

// One complex Gaussian amplitude of variance power.
struct Complex {
    double re, im;
};
Complex complexNormal(Random &rnd, double power) {
    double u = 0.5 * (rnd.symmetric() + 1.0);
    if (u <= 0.0) u = 0x1.0p-53;
    const double r = std::sqrt(-power * std::log(u)), a = kPi * rnd.symmetric();
    return {r * std::cos(a), r * std::sin(a)};
}

// Momentary relative power, log10 of percent, mean and SD by simulation: the
// eight pieces 1-4 4-8 8-10 10-12 12-15 15-18 18-25 25-30 Hz get independent
// amplitudes; bands 2 and 3 are the sums of their pieces' amplitudes.
void relativePower(const double power[kBands], Random &rnd, double mean[kBands], double sd[kBands]) {
    constexpr int kPiece[8] = {0, 1, 8, 9, 5, 6, 7, 4};  // band of each piece
    double sum[kBands] = {}, sumSq[kBands] = {};
    for (int d = 0; d < kDraws; ++d) {
        Complex c[kBands];
        for (int band : kPiece) c[band] = complexNormal(rnd, power[band]);
        c[2] = {c[8].re + c[9].re, c[8].im + c[9].im};
        c[3] = {c[5].re + c[6].re + c[7].re, c[5].im + c[6].im + c[7].im};
        double p[kBands];
        for (int k = 0; k < kBands; ++k) p[k] = c[k].re * c[k].re + c[k].im * c[k].im;
        const double total = p[0] + p[1] + p[2] + p[3] + p[4];
        for (int k = 0; k < kBands; ++k) {
            const double v = std::log10(100.0 * p[k] / total);
            sum[k] += v;
            sumSq[k] += v * v;
        }
    }
    for (int k = 0; k < kBands; ++k) {
        mean[k] = sum[k] / kDraws;
        sd[k] = std::sqrt(std::fmax(sumSq[k] / kDraws - mean[k] * mean[k], 0.0));
    }
}

// Momentary phase difference and asymmetry of two channels whose band
// amplitudes are complex Gaussians with coherence magnitude rho, on a grid of
// rho.  Phase from the known density of the phase difference, asymmetry (for
// equal powers) by simulation with a fixed seed: the same tables every run.
struct PairTables {
    static constexpr int kGrid = 51;
    double phaseMean[kGrid], phaseSd[kGrid], asymmetrySd[kGrid];

    PairTables() {
        Random rnd(0x7A11C0);
        for (int i = 0; i < kGrid; ++i) {
            const double rho = std::fmin(static_cast<double>(i) / (kGrid - 1), 0.995);
            // Density of |theta| on [0, pi]: 2 (1 - rho^2) / (2 pi (1 - b^2)) (1 + b acos(-b) / sqrt(1 - b^2)), b = rho cos theta.
            constexpr int kSteps = 2000;
            double m0 = 0, m1 = 0, m2 = 0;
            for (int s = 0; s <= kSteps; ++s) {
                const double theta = kPi * s / kSteps, b = rho * std::cos(theta);
                const double q = 1.0 - b * b;
                const double dens = (1.0 - rho * rho) / (kPi * q) * (1.0 + b * std::acos(-b) / std::sqrt(q));
                const double w = (s == 0 || s == kSteps) ? 0.5 : 1.0;
                m0 += w * dens;
                m1 += w * dens * theta;
                m2 += w * dens * theta * theta;
            }
            const double mean = m1 / m0;
            phaseMean[i] = mean * 180.0 / kPi;
            phaseSd[i] = std::sqrt(std::fmax(m2 / m0 - mean * mean, 0.0)) * 180.0 / kPi;

            constexpr int kPairDraws = 20000;
            double sq = 0;
            for (int d = 0; d < kPairDraws; ++d) {
                const Complex u = complexNormal(rnd, 1.0), v = complexNormal(rnd, 1.0);
                const double k = std::sqrt(1.0 - rho * rho);
                const Complex a = u, b2 = {rho * u.re + k * v.re, rho * u.im + k * v.im};
                const double x = a.re * a.re + a.im * a.im, y = b2.re * b2.re + b2.im * b2.im;
                const double asym = 200.0 * (x - y) / (x + y);
                sq += asym * asym;
            }
            asymmetrySd[i] = std::sqrt(sq / kPairDraws);
        }
    }
    static double at(const double *table, double rho) {
        const double x = std::fmin(std::fmax(rho, 0.0), 1.0) * (kGrid - 1);
        const int i = std::min(static_cast<int>(x), kGrid - 2);
        return table[i] + (x - i) * (table[i + 1] - table[i]);
    }
};

}  // namespace

Point positionPoint(int position) {
    auto ring = [](double degrees) {
        return Point{std::cos(degrees * kPi / 180.0), std::sin(degrees * kPi / 180.0)};
    };
    switch (position) {
        case 0: return ring(108);   // Fp1
        case 1: return ring(72);    // Fp2
        case 2: return ring(144);   // F7
        case 3: return {-0.41, 0.53};  // F3
        case 4: return {0.0, 0.5};     // Fz
        case 5: return {0.41, 0.53};   // F4
        case 6: return ring(36);    // F8
        case 7: return ring(180);   // T3
        case 8: return {-0.5, 0.0};    // C3
        case 9: return {0.0, 0.0};     // Cz
        case 10: return {0.5, 0.0};    // C4
        case 11: return ring(0);    // T4
        case 12: return ring(216);  // T5
        case 13: return {-0.41, -0.53};  // P3
        case 14: return {0.0, -0.5};     // Pz
        case 15: return {0.41, -0.53};   // P4
        case 16: return ring(324);  // T6
        case 17: return ring(252);  // O1
        default: return ring(288);  // O2
    }
}

double groupAge(int group) {
    const double lo = kAgeGroupBounds[group].lower;
    const double hi = group + 1 < kAgeGroups ? kAgeGroupBounds[group + 1].lower : kAgeGroupBounds[group].upper;
    return 0.5 * (lo + hi);
}

double modelBandPower(int position, double age, int eyes, int band) {
    return bandPower(spectrumOf(position, age, eyes), band);
}

NormDatabase synthesize(std::uint64_t seed) {
    NormDatabase db;
    Random rnd(seed);
    const PairTables pairs;
    for (int eyes = 0; eyes < kEyesStates; ++eyes)
        for (int g = 0; g < kAgeGroups; ++g) {
            const double age = groupAge(g);
            const double young = std::exp(-age / 10.0);

            // Per site: the model spectrum with this seed's jitter, then all
            // channel measures from the same ten band powers.  The spread
            // between people adds to the momentary spread.
            for (int pos = 0; pos < kPositions; ++pos) {
                Spectrum s = spectrumOf(pos, age, eyes);
                s.background *= std::exp(0.08 * rnd.symmetric());
                s.exponent += 0.03 * rnd.symmetric();
                s.alphaPower *= std::exp(0.10 * rnd.symmetric());
                s.alphaFreq += 0.2 * rnd.symmetric();
                double power[kBands], relMean[kBands], relSd[kBands];
                for (int k = 0; k < kBands; ++k) power[k] = bandPower(s, k);
                relativePower(power, rnd, relMean, relSd);
                static_assert(kRatios == kBands, "ratio slot k is written beside band k");
                for (int k = 0; k < kBands; ++k) {
                    const double edge = (k == 0 || k == 4) ? 0.03 : 0.0;  // the end bands vary most
                    const double between = (0.20 + 0.05 * young + edge) * (1.0 + 0.1 * rnd.symmetric());
                    const int a = kRatioBands[k][0], b = kRatioBands[k][1];
                    const int col = bandColumn(k);
                    db.at(eyes, 0, g, false, pos, col) = static_cast<float>(std::log10(power[k]) + kLogBias);
                    db.at(eyes, 0, g, true, pos, col) = static_cast<float>(std::hypot(kLogSpread, between));
                    db.at(eyes, 1, g, false, pos, col) = static_cast<float>(relMean[k]);
                    db.at(eyes, 1, g, true, pos, col) = static_cast<float>(std::hypot(relSd[k], 0.75 * between));
                    // Bands 0-4 are disjoint: the biases cancel, the spreads add.
                    db.at(eyes, 2, g, false, pos, k) = static_cast<float>(std::log10(power[a] / power[b]));
                    db.at(eyes, 2, g, true, pos, k) =
                        static_cast<float>(std::hypot(std::sqrt(2.0) * kLogSpread, between));
                }
            }

            for (int a = 0; a < kPositions - 1; ++a)
                for (int b = a + 1; b < kPositions; ++b) {
                    const int row = pairRow(a, b);
                    const double d = distance(a, b);
                    for (int k = 0; k < kBands; ++k) {
                        const int col = bandColumn(k);
                        const double gamma2 = trueCoherence(k, d, age, eyes) * (1.0 + 0.05 * rnd.symmetric());
                        const double rho = std::sqrt(std::fmin(gamma2, 0.99));
                        const double floor = coherenceFloor(k);
                        const double estimate = floor + (1.0 - floor) * gamma2;  // fraction
                        db.at(eyes, 4, g, false, row, col) = static_cast<float>(100.0 * estimate);
                        db.at(eyes, 4, g, true, row, col) =
                            static_cast<float>(std::hypot(50.0 * std::sqrt(estimate * (1.0 - estimate)), 5.0));
                        // Asymmetry centred on 0; its momentary spread narrows as coherence grows.
                        db.at(eyes, 3, g, false, row, col) = static_cast<float>(3.0 * rnd.symmetric());
                        db.at(eyes, 3, g, true, row, col) =
                            static_cast<float>(std::hypot(PairTables::at(pairs.asymmetrySd, rho), 10.0 + 5.0 * young));
                        db.at(eyes, 5, g, false, row, col) = static_cast<float>(PairTables::at(pairs.phaseMean, rho));
                        db.at(eyes, 5, g, true, row, col) =
                            static_cast<float>(std::hypot(PairTables::at(pairs.phaseSd, rho), 3.0));
                    }
                }
        }
    return db;
}

}  // namespace tq::normtool
