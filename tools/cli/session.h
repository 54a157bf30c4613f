// One library session over the public C entry points, closed on destruction.
// Each sample's Z-scores land in one flat frame:
//   zap, zrp, zpr  nch rows of 10, then zaa, zco, zpha  npairs rows of 10.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tq::cli {

constexpr int kColumns = 10;
constexpr int kMeasures = 6;
inline constexpr const char *kMeasureNames[kMeasures] = {"zap", "zrp", "zpr", "zaa", "zco", "zpha"};

// What a library result code means, from the header's code table.
std::string resultMeaning(int32_t code);

struct FrameLayout {
    int nch = 0, npairs = 0;
    int rows() const { return 3 * nch + 3 * npairs; }
    std::size_t floats() const { return static_cast<std::size_t>(rows()) * kColumns; }
    int firstRow(int measure) const { return measure < 3 ? measure * nch : 3 * nch + (measure - 3) * npairs; }
    int rowCount(int measure) const { return measure < 3 ? nch : npairs; }
};

class Session {
public:
    // nch must be 2, 4 or 19.  Error with the library's reason on failure.
    Session(std::span<const int8_t> positions, int hardware, int rate, float age, int eyesOpen);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const FrameLayout &layout() const { return layout_; }

    // Feeds one sample (nch microvolt values); returns the frame it produced.
    // zco rows stay NaN until half a second of samples has been seen.
    std::span<const float> compute(std::span<const float> sample);

private:
    FrameLayout layout_;
    int32_t handle_ = 0;
    std::vector<float> frame_;
    std::vector<float *> rows_;  // row pointers for the 19-channel variant
};

}  // namespace tq::cli
