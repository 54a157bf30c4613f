// One library session over the public C entry points, closed on destruction.
// Each sample's Z-scores land in one flat frame (host::Frame):
//   zap, zrp, zpr  nch rows of 10, then zaa, zco, zpha  npairs rows of 10.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../host/variants.h"
#include "coverage.h"
#include "labels.h"

namespace tq::cli {

using host::FrameLayout;
using host::kColumns;
using host::kMeasureNames;
using host::kMeasures;

// What a library result code means, from the header's code table.
std::string resultMeaning(int32_t code);

// Which database a session scores against and what it may go on through.
struct NormsOptions {
    std::string dir;                 // empty: TQNORM beside the library
    bool allowMissingNorms = false;  // score channels and pairs without norms (their rows read 0.0)
    bool allowNonfinite = false;     // feed NaN or infinite input samples on
};


// What the command's run loop needs of a session: its frame layout, the
// database it scores against, and one frame per sample (pipeline.h).
class Scorer {
public:
    virtual ~Scorer() = default;
    virtual const FrameLayout &layout() const = 0;
    virtual const Coverage &coverage() const = 0;
    virtual std::string normsChosenBy() const = 0;
    virtual std::span<const float> compute(std::span<const float> sample) = 0;
};

class Session : public Scorer {
public:
    // nch must be 2, 4 or 19 (positions -1 for channels without a site).
    // Before anything is scored, the database is checked for norms of every
    // channel and pair in the subject's age group and eyes state; Error with
    // what the database covers when some lack them (unless allowed), or with
    // the library's reason when it refuses the session.
    Session(std::span<const int8_t> positions, int hardware, int rate, float age, int eyesOpen,
            const NormsOptions &norms = {});
    ~Session() override;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const FrameLayout &layout() const override { return frame_.layout(); }
    // The database scored against and the rows it has norms for.
    const Coverage &coverage() const override { return coverage_; }
    // "--norms" or "beside the library".
    std::string normsChosenBy() const override;

    // Feeds one sample (nch microvolt values); returns the frame it produced.
    // zco rows stay NaN until half a second of samples has been seen.  A NaN
    // or infinite value is an Error naming the sample and channel unless
    // allowNonfinite: the library cannot recover from one.
    std::span<const float> compute(std::span<const float> sample) override;

private:
    NormsOptions norms_;
    Coverage coverage_;
    int rate_ = 0;
    long long fed_ = 0;
    std::vector<int8_t> positions_;
    int32_t handle_ = 0;
    host::Frame frame_;
};

}  // namespace tq::cli
