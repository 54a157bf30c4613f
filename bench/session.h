// A session of any variant over a throw-away normative database, for the
// benchmarks, the peer driver and the exactness check.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "../tools/host/variants.h"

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

// The benchmarks' subject (30 years, eyes closed, no hardware correction) on
// the variant of nch channels over its montage: a handle, or a negative code.
int32_t openSession(int nch, int rate);

}  // namespace tq::bench
