#include "synth.h"

#include <cmath>

#include "demod/compDemod.h"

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
    const double lo = kBandTable[band].centre - kBandTable[band].halfWidth;
    const double hi = kBandTable[band].centre + kBandTable[band].halfWidth;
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
    s.background = 12.0 * (1.0 + 4.0 * young) * (1.0 + 0.1 * p.y - 0.1 * p.x * p.x) * (eyes == 0 ? 1.0 : 0.85);
    s.exponent = 1.3 + 0.2 * std::exp(-age / 10.0);
    s.alphaPower = 30.0 * posterior * (1.0 + 1.5 * std::exp(-age / 8.0)) * std::exp(-old / 40.0) * (eyes == 0 ? 1.0 : 0.25);
    s.alphaFreq = 10.2 - 4.0 * std::exp(-age / 4.5) - 0.03 * old;
    s.betaPower = 2.0 * (1.0 + 0.3 * (1.0 - p.y * p.y)) * (eyes == 0 ? 1.0 : 1.3);
    return s;
}

double distance(int a, int b) {
    const Point p = positionPoint(a), q = positionPoint(b);
    return std::hypot(p.x - q.x, p.y - q.y);
}

// Coherence in percent: high for neighbours, falling with distance towards a
// floor; alpha reaches furthest (more so with eyes closed), beta least far.
double coherenceMean(int band, double d, double age, int eyes) {
    double reach = 0.65;
    if (band == 2 || band == 8 || band == 9) reach = eyes == 0 ? 0.85 : 0.7;
    else if (band == 0) reach = 0.75;
    else if (band == 3 || band == 5 || band == 6 || band == 7) reach = 0.55;
    else if (band == 4) reach = 0.5;
    const double maturity = 1.0 - 0.1 * std::exp(-age / 6.0);
    return 100.0 * maturity * (0.12 + 0.78 * std::exp(-d / reach));
}

constexpr int kRatioBands[10][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};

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
    for (int eyes = 0; eyes < kEyesStates; ++eyes)
        for (int g = 0; g < kAgeGroups; ++g) {
            const double age = groupAge(g);
            const double young = std::exp(-age / 10.0);

            // Per site: the model spectrum with this seed's jitter, then all
            // channel measures from the same ten band powers.
            for (int pos = 0; pos < kPositions; ++pos) {
                Spectrum s = spectrumOf(pos, age, eyes);
                s.background *= std::exp(0.08 * rnd.symmetric());
                s.exponent += 0.03 * rnd.symmetric();
                s.alphaPower *= std::exp(0.10 * rnd.symmetric());
                s.alphaFreq += 0.2 * rnd.symmetric();
                double power[10];
                for (int k = 0; k < 10; ++k) power[k] = bandPower(s, k);
                const double total = power[0] + power[1] + power[2] + power[3] + power[4];
                for (int k = 0; k < 10; ++k) {
                    const double edge = (k == 0 || k == 4) ? 0.03 : 0.0;  // the end bands vary most
                    const double jitter = 1.0 + 0.05 * rnd.symmetric();
                    const int a = kRatioBands[k][0], b = kRatioBands[k][1];
                    const int col = bandColumn(k);
                    db.at(eyes, 0, g, false, pos, col) = static_cast<float>(std::log10(power[k]));
                    db.at(eyes, 0, g, true, pos, col) = static_cast<float>((0.22 + 0.06 * young + edge) * jitter);
                    db.at(eyes, 1, g, false, pos, col) = static_cast<float>(std::log10(100.0 * power[k] / total));
                    db.at(eyes, 1, g, true, pos, col) = static_cast<float>((0.16 + 0.04 * young + edge) * jitter);
                    db.at(eyes, 2, g, false, pos, k) = static_cast<float>(std::log10(power[a] / power[b]));
                    db.at(eyes, 2, g, true, pos, k) = static_cast<float>((0.24 + 0.05 * young) * jitter);
                }
            }

            for (int a = 0; a < kPositions - 1; ++a)
                for (int b = a + 1; b < kPositions; ++b) {
                    const int row = pairRow(a, b);
                    const double d = distance(a, b);
                    for (int k = 0; k < 10; ++k) {
                        const int col = bandColumn(k);
                        // Asymmetry: centred on 0, wider for distant pairs.
                        db.at(eyes, 3, g, false, row, col) = static_cast<float>(3.0 * rnd.symmetric());
                        db.at(eyes, 3, g, true, row, col) =
                            static_cast<float>((25.0 + 7.5 * d + 5.0 * young) * (1.0 + 0.05 * rnd.symmetric()));
                        double coh = coherenceMean(k, d, age, eyes) + 2.0 * rnd.symmetric();
                        coh = std::fmin(std::fmax(coh, 1.0), 99.0);
                        db.at(eyes, 4, g, false, row, col) = static_cast<float>(coh);
                        db.at(eyes, 4, g, true, row, col) = static_cast<float>((12.0 + 2.5 * d) * (1.0 + 0.05 * rnd.symmetric()));
                        // Phase: near 0 degrees for coherent pairs, towards the
                        // 90 of random phase as coherence fades.
                        const double gamma = std::sqrt(coh / 100.0);
                        db.at(eyes, 5, g, false, row, col) = static_cast<float>(5.0 + 85.0 * (1.0 - gamma));
                        db.at(eyes, 5, g, true, row, col) = static_cast<float>(10.0 + 42.0 * (1.0 - gamma));
                    }
                }
        }
    return db;
}

}  // namespace tq::normtool
