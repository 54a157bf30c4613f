#include "session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <taliqor.h>
#include <taliqor_tools.h>

#include "error.h"
#include "labels.h"
#include "storedDatabase.h"

namespace tq::cli {

namespace fs = std::filesystem;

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

TaliqorToolsImage toolsImage(const StoredDatabase &db) {
    const NormImage norms = db.image();
    TaliqorToolsImage image{};
    for (int f = 0; f < TALIQOR_TOOLS_FILES; ++f) {
        image.bytes[f] = norms.bytes[f];
        image.size[f] = norms.size[f];
    }
    return image;
}
}  // namespace

Session::Session(std::span<const int8_t> positions, int hardware, int rate, float age, int eyesOpen,
                 const NormsOptions &norms)
    : norms_(norms), rate_(rate), positions_(positions.begin(), positions.end()),
      frame_(static_cast<int>(positions.size())) {
    const int nch = static_cast<int>(positions.size());
    if (!host::isVariant(nch)) throw Error("score 2, 4 or 19 channels, not " + std::to_string(nch));
    // The library leaves zco alone during the warm-up; NaN marks it as not yet computed.
    std::fill_n(frame_.measure(4), frame_.measureFloats(4), std::numeric_limits<float>::quiet_NaN());

    // The database is read once: the coverage below and the session's norms
    // come from these same bytes, whatever happens to the folder meanwhile.
    const fs::path dir = norms_.dir.empty() ? databaseBesideLibrary() : fs::absolute(norms_.dir).lexically_normal();
    // Beside the library the files must carry the dates the library accepts
    // there; a folder of one's own is the user's to date or not.
    const StoredDatabase db = readStoredDatabase(dir, norms_.dir.empty());
    const TaliqorToolsImage image = toolsImage(db);
    const auto eyes = static_cast<int8_t>(eyesOpen);
    handle_ = TaliqorTools_OpenSessionOnImage(&image, nch, kIntegrator, hardware, positions.data(), rate, age, eyes);
    if (handle_ < 1) {
        const int32_t code = handle_;
        handle_ = 0;
        throw Error("the library could not open a session: " + resultMeaning(code) + " (code " +
                    std::to_string(code) + ")");
    }
    coverage_ = coverageOf(db, age, eyesOpen, positions);
    if (!coverage_.complete() && !norms_.allowMissingNorms) {
        host::closeSession(host::kLinked, nch, handle_);
        handle_ = 0;
        throw Error(coverage_.refusal(age));
    }
}

Session::~Session() {
    // Its result cannot be acted on here.
    if (handle_ > 0) host::closeSession(host::kLinked, frame_.layout().nch, handle_);
}

std::string Session::normsChosenBy() const { return norms_.dir.empty() ? "beside the library" : "--norms"; }

std::span<const float> Session::compute(std::span<const float> sample) {
    if (!norms_.allowNonfinite)
        for (std::size_t c = 0; c < sample.size(); ++c)
            if (!std::isfinite(sample[c])) {
                char at[64];
                std::snprintf(at, sizeof at, "sample %lld (0-based, at %.3f s)", fed_, double(fed_) / rate_);
                const std::string channel = positions_[c] >= 0 ? std::string(positionName(positions_[c]))
                                                              : "channel " + std::to_string(c + 1);
                throw Error(std::string(at) + " of " + channel + " is " +
                            (std::isnan(sample[c]) ? "NaN" : sample[c] > 0 ? "+inf" : "-inf") +
                            ": from a non-finite input on, that channel's Z-scores and those of its pairs are NaN "
                            "for the rest of the session. Check the input (an EDF's physical range, for example), "
                            "or go on with --allow-nonfinite");
            }
    ++fed_;
    const int32_t rc = frame_.compute(host::kLinked, handle_, sample.data());
    if (rc != TALIQOR_OK)
        throw Error("the library failed on a sample: " + resultMeaning(rc) + " (code " + std::to_string(rc) + ")");
    return frame_.values();
}

}  // namespace tq::cli
