// The summary's cells against a plain recount of the same frames: NaN left
// out of both figures, an infinite Z outside the norm and out of the mean,
// the edge of the norm (|Z| = 1.96 as a float), rows without norms, and
// coherence counted only from the frames that hold it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "summary.h"
#include "zreading.h"

using namespace tq::cli;

TEST(Summary, CellsAreARecountOfTheFrames) {
    const FrameLayout layout = FrameLayout::of(4);
    std::vector<bool> normed(static_cast<std::size_t>(layout.rows()), true);
    normed[1] = false;                                             // a zap row
    normed[static_cast<std::size_t>(layout.firstRow(4))] = false;  // a zco row
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // The largest float within the norm, and the next one out.
    float edge = 1.96f;
    if (double(edge) > kWithinNormZ) edge = std::nextafter(edge, 0.0f);
    const float special[] = {nan, inf, -inf, edge, -edge, std::nextafter(edge, 3.0f), 0.0f, -0.0f, 1e-30f, -3e38f};

    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.3f, 2.0f);
    std::vector<std::vector<float>> frames;
    std::vector<bool> ready;
    for (int f = 0; f < 300; ++f) {
        std::vector<float> v(layout.floats());
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = (i + static_cast<std::size_t>(f)) % 17 == 0 ? special[(i / 17 + f) % std::size(special)]
                                                                : normal(random);
        frames.push_back(v);
        ready.push_back(f >= 40);
    }
    Summary summary(layout, normed);
    for (std::size_t f = 0; f < frames.size(); ++f) summary.add(frames[f], ready[f]);

    for (int m = 0; m < kMeasures; ++m)
        for (int k = 0; k < kColumns; ++k) {
            SCOPED_TRACE("measure " + std::to_string(m) + " column " + std::to_string(k));
            long double sum = 0;
            long long finite = 0, within = 0, counted = 0, nans = 0, noNorms = 0;
            for (std::size_t f = 0; f < frames.size(); ++f) {
                if (m == 4 && !ready[f]) continue;
                for (int r = layout.firstRow(m); r < layout.firstRow(m) + layout.rowCount(m); ++r) {
                    if (!normed[static_cast<std::size_t>(r)]) {
                        ++noNorms;
                        continue;
                    }
                    const float z = frames[f][static_cast<std::size_t>(r) * kColumns + static_cast<std::size_t>(k)];
                    if (std::isnan(z)) {
                        ++nans;
                        continue;
                    }
                    ++counted;
                    within += std::fabs(double(z)) <= kWithinNormZ;
                    if (std::isfinite(z)) {
                        sum += z;
                        ++finite;
                    }
                }
            }
            const Summary::Cell c = summary.cell(m, k);
            EXPECT_EQ(c.finite, finite);
            EXPECT_EQ(c.within, within);
            EXPECT_EQ(c.counted, counted);
            EXPECT_EQ(c.nan, nans);
            EXPECT_EQ(c.noNorms, noNorms);
            EXPECT_NEAR(c.sum, double(sum), 1e-9 * (1 + std::fabs(double(sum))));
        }
    // The specials did land in the cells, so the table above tests them.
    long long nans = 0;
    for (int m = 0; m < kMeasures; ++m)
        for (int k = 0; k < kColumns; ++k) nans += summary.cell(m, k).nan;
    EXPECT_GT(nans, 100);
}
