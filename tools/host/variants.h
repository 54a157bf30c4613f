// A host's view of the library: the 2-, 4- and 19-channel variants of the
// entry points behind one call each, and the frame one sample's Z-scores land
// in, measure after measure:
//   zap, zrp, zpr  nch rows, then zaa, zco, zpha  npairs rows, of TALIQOR_BANDS.
// The taliqor command, the tests and the benchmarks all call the library
// through this; nothing here allocates per sample.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "taliqor.h"

namespace tq::host {

constexpr int kColumns = TALIQOR_BANDS;
constexpr int kMeasures = 6;
inline constexpr const char *kMeasureNames[kMeasures] = {"zap", "zrp", "zpr", "zaa", "zco", "zpha"};

constexpr bool isVariant(int nch) { return nch == 2 || nch == 4 || nch == 19; }

// The montage the benchmarks and timing hosts open each variant on, as
// database positions: O1 O2 for 2 channels, Fp1 Fp2 O1 O2 for 4, all
// nineteen in order.
inline const std::int8_t *benchMontage(int nch) {
    static constexpr std::int8_t k2[2] = {17, 18}, k4[4] = {0, 1, 17, 18},
                                 k19[19] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    return nch == 2 ? k2 : nch == 4 ? k4 : k19;
}
constexpr int pairCount(int nch) { return nch * (nch - 1) / 2; }

// The nine entry points: by default those of the library this program is
// linked against; a host that loads another copy sets them from its symbols.
struct EntryPoints {
    decltype(&Taliqor_2Ch_Initial) init2 = &Taliqor_2Ch_Initial;
    decltype(&Taliqor_4Ch_Initial) init4 = &Taliqor_4Ch_Initial;
    decltype(&Taliqor_19Ch_Initial) init19 = &Taliqor_19Ch_Initial;
    decltype(&Taliqor_2Ch_ComputeOutput) compute2 = &Taliqor_2Ch_ComputeOutput;
    decltype(&Taliqor_4Ch_ComputeOutput) compute4 = &Taliqor_4Ch_ComputeOutput;
    decltype(&Taliqor_19Ch_ComputeOutput) compute19 = &Taliqor_19Ch_ComputeOutput;
    decltype(&Taliqor_2Ch_Final) final2 = &Taliqor_2Ch_Final;
    decltype(&Taliqor_4Ch_Final) final4 = &Taliqor_4Ch_Final;
    decltype(&Taliqor_19Ch_Final) final19 = &Taliqor_19Ch_Final;
};
inline const EntryPoints kLinked{};

// Where each measure's rows lie in a frame of nch channels.
struct FrameLayout {
    int nch = 0, npairs = 0;
    static FrameLayout of(int channels) { return {channels, pairCount(channels)}; }
    int rows() const { return 3 * nch + 3 * npairs; }
    std::size_t floats() const { return static_cast<std::size_t>(rows()) * kColumns; }
    int firstRow(int measure) const { return measure < 3 ? measure * nch : 3 * nch + (measure - 3) * npairs; }
    int rowCount(int measure) const { return measure < 3 ? nch : npairs; }
};

// Row pointers of the six measures.  Each measure's rows must lie one after
// another in memory: the 2- and 4-channel variants take them as one array.
struct MeasureRows {
    float **measure[kMeasures];
};

// The variant of nch channels; nch must pass isVariant (any other count
// reaches the 19-channel variant, which refuses it only by its montage).
inline int32_t openSession(const EntryPoints &lib, int nch, int8_t integrator, int32_t hardware,
                           const int8_t *positions, int32_t rate, float age, int8_t eyes, uint8_t reserved = 0) {
    switch (nch) {
        case 2: return lib.init2(integrator, hardware, positions, rate, age, eyes, reserved);
        case 4: return lib.init4(integrator, hardware, positions, rate, age, eyes, reserved);
        default: return lib.init19(integrator, hardware, positions, rate, age, eyes, reserved);
    }
}

inline int32_t computeOutput(const EntryPoints &lib, int nch, int32_t handle, const float *sample,
                             const MeasureRows &out) {
    using Rows = float (*)[kColumns];
    float **const *m = out.measure;
    switch (nch) {
        case 2:
            return lib.compute2(handle, sample, Rows(m[0][0]), Rows(m[1][0]), Rows(m[2][0]), m[3][0], m[4][0],
                                m[5][0]);
        case 4:
            return lib.compute4(handle, sample, Rows(m[0][0]), Rows(m[1][0]), Rows(m[2][0]), Rows(m[3][0]),
                                Rows(m[4][0]), Rows(m[5][0]));
        default: return lib.compute19(handle, sample, m[0], m[1], m[2], m[3], m[4], m[5]);
    }
}

inline int32_t closeSession(const EntryPoints &lib, int nch, int32_t handle) {
    switch (nch) {
        case 2: return lib.final2(handle);
        case 4: return lib.final4(handle);
        default: return lib.final19(handle);
    }
}

// One frame of nch channels and its row pointers.  Not copyable: the row
// pointers point into the frame's own values.
class Frame {
public:
    explicit Frame(int nch, float fill = 0.0f)
        : layout_(FrameLayout::of(nch)), values_(layout_.floats(), fill) {
        for (int r = 0; r < layout_.rows(); ++r) rows_.push_back(values_.data() + r * kColumns);
    }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    Frame(Frame &&) = default;
    Frame &operator=(Frame &&) = default;

    const FrameLayout &layout() const { return layout_; }
    std::vector<float> &values() { return values_; }
    const std::vector<float> &values() const { return values_; }
    // First value of measure m (0..5, as kMeasureNames) and its row count.
    float *measure(int m) { return rows_[static_cast<std::size_t>(layout_.firstRow(m))]; }
    const float *measure(int m) const { return rows_[static_cast<std::size_t>(layout_.firstRow(m))]; }
    std::size_t measureFloats(int m) const { return static_cast<std::size_t>(layout_.rowCount(m)) * kColumns; }
    MeasureRows rows() {
        MeasureRows r{};
        for (int m = 0; m < kMeasures; ++m) r.measure[m] = rows_.data() + layout_.firstRow(m);
        return r;
    }

    int32_t compute(const EntryPoints &lib, int32_t handle, const float *sample) {
        return computeOutput(lib, layout_.nch, handle, sample, rows());
    }

private:
    FrameLayout layout_;
    std::vector<float> values_;
    std::vector<float *> rows_;
};

}  // namespace tq::host
