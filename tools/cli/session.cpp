#include "session.h"

#include <algorithm>
#include <limits>

#include <taliqor.h>

#include "error.h"

namespace tq::cli {

std::string resultMeaning(int32_t code) {
    switch (code) {
#define TQ_MEANING(name, value, meaning) \
    case value: return meaning;
        TALIQOR_RESULT_CODES(TQ_MEANING)
#undef TQ_MEANING
    }
    return "unknown result code " + std::to_string(code);
}

namespace {
// The integrator code has no effect beyond its range check.
constexpr int8_t kIntegrator = 1;

using Rows = float (*)[TALIQOR_BANDS];
}  // namespace

Session::Session(std::span<const int8_t> positions, int hardware, int rate, float age, int eyesOpen) {
    const int nch = static_cast<int>(positions.size());
    layout_ = {nch, nch * (nch - 1) / 2};
    frame_.assign(layout_.floats(), 0.0f);
    // The library leaves zco alone during the warm-up; NaN marks it as not yet computed.
    const std::size_t zco = static_cast<std::size_t>(layout_.firstRow(4)) * kColumns;
    std::fill_n(frame_.begin() + static_cast<std::ptrdiff_t>(zco), layout_.npairs * kColumns,
                std::numeric_limits<float>::quiet_NaN());
    for (int r = 0; r < layout_.rows(); ++r) rows_.push_back(frame_.data() + r * kColumns);

    const auto eyes = static_cast<int8_t>(eyesOpen);
    switch (nch) {
        case 2: handle_ = Taliqor_2Ch_Initial(kIntegrator, hardware, positions.data(), rate, age, eyes, 0); break;
        case 4: handle_ = Taliqor_4Ch_Initial(kIntegrator, hardware, positions.data(), rate, age, eyes, 0); break;
        case 19: handle_ = Taliqor_19Ch_Initial(kIntegrator, hardware, positions.data(), rate, age, eyes, 0); break;
        default: throw Error("score 2, 4 or 19 channels, not " + std::to_string(nch));
    }
    if (handle_ < 1) {
        const int32_t code = handle_;
        handle_ = 0;
        throw Error("the library could not open a session: " + resultMeaning(code) + " (code " +
                    std::to_string(code) + ")");
    }
}

Session::~Session() {
    // Final of any variant closes the session; its result cannot be acted on here.
    if (handle_ > 0) Taliqor_19Ch_Final(handle_);
}

std::span<const float> Session::compute(std::span<const float> sample) {
    float *const *r = rows_.data();
    const int nch = layout_.nch, first = 3 * nch;
    int32_t rc = 0;
    switch (nch) {
        case 2:
            rc = Taliqor_2Ch_ComputeOutput(handle_, sample.data(), Rows(r[0]), Rows(r[nch]), Rows(r[2 * nch]),
                                           r[first], r[first + 1], r[first + 2]);
            break;
        case 4:
            rc = Taliqor_4Ch_ComputeOutput(handle_, sample.data(), Rows(r[0]), Rows(r[nch]), Rows(r[2 * nch]),
                                           Rows(r[first]), Rows(r[first + 6]), Rows(r[first + 12]));
            break;
        default:
            rc = Taliqor_19Ch_ComputeOutput(handle_, sample.data(), rows_.data(), rows_.data() + nch,
                                            rows_.data() + 2 * nch, rows_.data() + first,
                                            rows_.data() + first + layout_.npairs,
                                            rows_.data() + first + 2 * layout_.npairs);
    }
    if (rc != TALIQOR_OK)
        throw Error("the library failed on a sample: " + resultMeaning(rc) + " (code " + std::to_string(rc) + ")");
    return frame_;
}

}  // namespace tq::cli
