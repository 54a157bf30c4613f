// A session of any variant over a throw-away normative database, for the
// benchmarks, the peer driver and the exactness check.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "measures/measures.h"

namespace tq::bench {

// Every mean and SD of the database the tools write: constant, so that the
// peer can apply the same without knowing the database's row order.
constexpr float kNormMean = 0.5f;
constexpr float kNormSd = 1.5f;

// Writes the database into a fresh temporary directory and points the library
// at it; removes it on destruction.
class NormDir {
public:
    NormDir();
    ~NormDir();
    NormDir(const NormDir &) = delete;
    NormDir &operator=(const NormDir &) = delete;

private:
    std::string dir_;
};

// The six output arrays of one variant, with row pointers for 19 channels.
struct Outputs {
    int nch, npairs;
    std::vector<float> zap, zrp, zpr, zaa, zco, zpha;
    std::vector<float *> rows[6];
    explicit Outputs(int channels);
    int32_t compute(int32_t handle, const float *eeg);
    // All six arrays one after another: zap zrp zpr zaa zco zpha.
    void appendTo(std::vector<float> &out) const;
    // The same arrays as the scorer's own output rows, for calling it directly.
    tq::Outputs internal();
};

int32_t openSession(int nch, int rate);  // handle, or a negative code
int32_t closeSession(int nch, int32_t handle);

}  // namespace tq::bench
