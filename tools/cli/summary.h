// Per measure and column: the mean Z-score and the share within the norm
// (zreading.h), over the rows that have norms (a row without norms holds 0.0,
// which is no Z-score).
#pragma once
#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "session.h"

namespace tq::cli {

class Summary {
public:
    // normed: per frame row, whether it has norms; empty: every row has.
    explicit Summary(const FrameLayout &layout, std::vector<bool> normed = {});

    // Adds one frame; zco is counted only once the library has written it.
    void add(std::span<const float> frame, bool coherenceReady);

    struct Cell {
        double sum = 0;
        long long finite = 0, within = 0, counted = 0, nan = 0, noNorms = 0;
        double mean() const { return finite ? sum / double(finite) : 0.0 / 0.0; }
        double shareWithin() const { return counted ? double(within) / double(counted) : 0.0 / 0.0; }
    };
    const Cell &cell(int measure, int column) const { return cells_[measure][column]; }

    void print(std::FILE *out) const;

private:
    FrameLayout layout_;
    std::vector<bool> normed_;
    std::array<std::array<Cell, kColumns>, kMeasures> cells_{};
};

}  // namespace tq::cli
