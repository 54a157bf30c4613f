/*
 * Turns each EEG sample into in-phase and quadrature values per band and channel. cd_sb is the way
 * in: its set-up mode sizes the arrays, designs the filters and picks a kernel build; its sample
 * mode high-passes each channel into filteredSample, then runs the oscillators and low-pass
 * cascades through the stored function pointer. What carries over between samples lives in
 * DemodulatorState, so a set-up must succeed before the first sample.
 */
#include "compDemod.h"

#include <cmath>

#define TQ_FAST_NS baseline
#include "demodKernel.h"

namespace tq {

namespace baseline {
// A vector width of 2 divides every row width demodLaneCount gives (4, or a multiple of 8), so
// whole vectors cover each row.
void demodulate(DemodulatorState &st, int32_t nch, int32_t nb, double **inPhase, double **quadrature,
                const int32_t *orders) {
    demodulateBands<2>(st, nch, nb, inPhase, quadrature, orders);
}
}  // namespace baseline

void demodulateWith(Isa isa, DemodulatorState *st, int32_t nch, int32_t nb, double **inPhase, double **quadrature,
                    const int32_t *orders) {
    kernelsOf(isa).demodulate(*st, nch, nb, inPhase, quadrature, orders);
}

namespace {

constexpr double kPi = 3.141592653589793;

// Everything released: arrays absent, counters as before a set-up.
void release(DemodulatorState *st) { *st = DemodulatorState{}; }

int32_t setup(DemodulatorState *st, int32_t nch, int32_t nb, const float *centres, const float *halfWidths,
              int32_t sr, const int32_t *orders) {
    int32_t maxOrder = 0;
    for (int32_t k = 0; k < nb; ++k)
        if (orders[k] > maxOrder) maxOrder = orders[k];
    // The largest order sizes the tables for all bands; order 3, for example, takes two sections,
    // one second-order and one first-order.
    const int32_t maxSections = sectionCount(maxOrder);

    // A set-up always starts from nothing, so a repeated one cannot leak.
    release(st);
    st->maxSections = maxSections;
    st->nch = nch;

    // Every array is attempted before any is tested.
    const int32_t lanes = demodLaneCount(nch);
    // allocate stands left of && so that an earlier failure does not skip the call.
    bool ok = st->phaseStep.allocate(nb);
    ok = st->oscillatorPhase.allocate(nb) && ok;
    ok = st->sectionGain.allocate(nb) && ok;
    ok = st->lag1Coef.allocate(nb, maxSections) && ok;
    ok = st->lag2Coef.allocate(nb, maxSections) && ok;
    // With 19 channels lanes is 24, so two sections give rows of 3 * 3 * 24 = 216 doubles.
    ok = st->historyI.allocate(nb, (maxSections + 1) * 3 * lanes) && ok;
    ok = st->historyQ.allocate(nb, (maxSections + 1) * 3 * lanes) && ok;
    ok = st->filteredSample.allocate(nch) && ok;
    ok = st->preFilterStateA.allocate(nch, 4) && ok;
    ok = st->preFilterStateB.allocate(nch, 4) && ok;
    if (!ok) {
        release(st);
        return 0;
    }
    st->demodulate = chooseKernels(nch).demodulate;

    for (int32_t k = 0; k < nb; ++k) {
        // A 10 Hz centre at 160 samples per second advances 0.3927 radians a sample, one turn in
        // 16.
        st->phaseStep[k] = 6.283185307179586 * static_cast<double>(centres[k]) / static_cast<double>(sr);
        lpsb(orders[k], static_cast<float>(1.0 / sr), halfWidths[k], st->lag1Coef[k], st->lag2Coef[k],
             &st->sectionGain[k]);
    }
    st->curIndex = 0;
    st->lag1Index = 1;
    st->lag2Index = 2;
    designPreFilter(static_cast<double>(sr), st->preFilterA, st->preFilterB);
    return 1;
}

// One step of the high-pass for one channel, direct form I per section so a
// large DC offset cancels in the numerator before it meets the poles.
inline double preFilterStep(const DemodulatorState *st, double *a, double *b, double x) {
    const double g2 = st->preFilterB[0];
    // The weights g2, -2 g2 and g2 sum to zero, so a constant input adds nothing; the feedback
    // terms are added because preFilterA holds the denominator negated.
    const double y2 = g2 * x - 2.0 * g2 * a[0] + g2 * a[1] + st->preFilterA[0] * a[2] + st->preFilterA[1] * a[3];
    // The newer value must move to the older slot before it is overwritten.
    a[1] = a[0];
    a[0] = x;
    a[3] = a[2];
    a[2] = y2;
    const double g1 = st->preFilterB[1];
    const double y1 = g1 * y2 - g1 * b[0] + st->preFilterA[2] * b[1];
    b[0] = y2;
    b[1] = y1;
    return y1;
}

int32_t sample(DemodulatorState *st, int32_t nch, int32_t nb, const float *eeg, double **inPhase,
               double **quadrature, const int32_t *orders) {
    for (int32_t ch = 0; ch < nch; ++ch) {
        const double y = preFilterStep(st, st->preFilterStateA[ch], st->preFilterStateB[ch],
                                       static_cast<double>(eeg[ch]));
        st->filteredSample[ch] = static_cast<float>(y);
    }
    // The kernel reads filteredSample, so every channel must be high-passed first; the pointer is
    // null until a set-up succeeds.
    st->demodulate(*st, nch, nb, inPhase, quadrature, orders);
    return 1;
}

}  // namespace

// Both coefficient arrays need room for sectionCount(order) entries. From order 2 up halfWidth
// must not be zero, or h becomes 0 and the coefficients NaN.
void lpsb(int32_t order, float samplingInterval, float halfWidth, double lag1Coefs[], double lag2Coefs[],
          double *gain) {
    const double s = std::sin(kPi * static_cast<double>(samplingInterval) * static_cast<double>(halfWidth));
    double G = 1.0;
    const int32_t M = order / 2;
    int32_t K = M;
    if (M > 0) {
        const double d = kPi / order;
        for (int32_t i = 0; i < M; ++i) {
            // Each pole pair has its own angle: order 4 gives pi/8 and 3 pi/8.
            const double b = s * std::sin(i * d + d / 2);
            const double c = 1 - s * s;
            const double h = (std::sqrt(c * c + 4 * b * b) - c) * 0.5;
            const double q = std::sqrt(h + 1) + std::sqrt(h);
            const double a1 = 2 * (2 * b * b / h - 1) / (q * q);
            const double a2 = -1 / std::pow(q, 4.0);
            // G gathers each section's 1 - a1 - a2, the input gain that gives it unity response at
            // DC; its K-th root is then shared by all K sections.
            G = G * ((1 - a1) - a2);
            lag1Coefs[i] = -a1;
            lag2Coefs[i] = -a2;
        }
    }
    if (order - 2 * M != 0) {
        K = M + 1;
        // This equals (sqrt(s * s + 1) - s) squared: s = 0.1 gives 0.819, so G is scaled by 0.181.
        const double a1 = (2 * s * s + 1) - 2 * s * std::sqrt(s * s + 1);
        lag1Coefs[M] = -a1;
        lag2Coefs[M] = 0.0;
        G = G * (1 - a1);
    }
    *gain = std::pow(G, 1.0 / K);
}

void designPreFilter(double sr, double preFilterA[4], double preFilterB[4]) {
    // Analogue third-order Butterworth high-pass s^3 / ((s + w)(s^2 + w s + w^2)),
    // cut-off pre-warped so the digital half-power point lands on 0.5 Hz.
    const double k = 2.0 * sr;
    const double w = k * std::tan(kPi * 0.5 / sr);
    const double d2 = k * k + w * k + w * w;
    preFilterB[0] = k * k / d2;
    preFilterA[0] = -(2.0 * w * w - 2.0 * k * k) / d2;
    preFilterA[1] = -(k * k - w * k + w * w) / d2;
    const double d1 = k + w;
    preFilterB[1] = k / d1;
    preFilterA[2] = -(w - k) / d1;
    preFilterA[3] = 0.0;
    preFilterB[2] = 0.0;
    preFilterB[3] = 0.0;
}

int32_t cd_sb(DemodulatorState *st, int8_t mode, int32_t nch, int32_t nb, const float *sample_, double **inPhase,
              double **quadrature, const float *centres, const float *halfWidths, int32_t sr,
              const int32_t *orders) {
    // A 0 result means either a failed allocation or an unknown mode.
    switch (mode) {
        case kModeSetup: return setup(st, nch, nb, centres, halfWidths, sr, orders);
        case kModeSample: return sample(st, nch, nb, sample_, inPhase, quadrature, orders);
        case kModeRelease: release(st); return 1;
        default: return 0;
    }
}

}  // namespace tq
