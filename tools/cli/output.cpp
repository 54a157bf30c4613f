#include "output.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <unistd.h>

#include "bands.h"
#include "error.h"
#include "labels.h"
#include "norms/normFormat.h"

namespace tq::cli {
namespace {

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string number(double v) {
    char s[32];
    std::snprintf(s, sizeof s, "%.10g", v);
    return s;
}

std::string errnoText() { return std::strerror(errno); }

// Temporary name beside the target, so that the final rename stays on one filesystem.
std::string tempBeside(const std::string &path) {
    const std::filesystem::path p(path);
    return (p.parent_path() / ("." + p.filename().string() + ".partial-" + std::to_string(getpid()))).string();
}

// The database scored against, what it covers and the rows it lacks norms for.
void normsJson(std::ostringstream &j, const RunInfo &run, const FrameLayout &layout) {
    const Coverage &c = run.norms;
    const auto &g = norms::kAgeGroupBounds[c.group];
    j << "  \"norms\": {\n";
    j << "    \"database\": " << quoted(c.database.string()) << ",\n";
    j << "    \"chosen_by\": " << quoted(run.normsChosenBy) << ",\n";
    j << "    \"synthetic\": " << (c.synthetic ? "true" : "false") << ",\n";
    j << "    \"age_group\": {\"index\": " << c.group << ", \"from_age\": " << g.lower << ", \"below_age\": " << g.upper
      << "},\n";
    j << "    \"eyes\": \"" << (c.eyesOpen ? "open" : "closed") << "\",\n";
    j << "    \"covers\": [";
    for (std::size_t i = 0; i < c.covers.size(); ++i)
        j << (i ? ", " : "") << "{\"eyes\": \"" << (c.covers[i].eyesOpen ? "open" : "closed")
          << "\", \"from_age\": " << c.covers[i].fromAge << ", \"below_age\": " << c.covers[i].belowAge << "}";
    j << "],\n";
    const std::vector<bool> rows = c.rows();
    j << "    \"rows_without_norms\": [";
    for (int r = 0, n = 0; r < static_cast<int>(rows.size()) && r < layout.rows(); ++r)
        if (!rows[r]) j << (n++ ? ", " : "") << r;
    j << "],\n    \"channels_without_norms\": [";
    for (int ch = 0, n = 0; ch < static_cast<int>(c.channel.size()); ++ch)
        if (!c.channel[ch]) j << (n++ ? ", " : "") << ch;
    j << "],\n    \"pairs_without_norms\": [";
    for (int p = 0, n = 0; p < c.pairs(); ++p)
        if (!c.asymmetry[p] || !c.coherence[p]) j << (n++ ? ", " : "") << p;
    j << "],\n    \"note\": \"rows without norms hold 0.0, which is not a Z-score: leave them out\"\n  },\n";
}

}  // namespace

std::string sidecarPath(const std::string &npyPath) {
    std::filesystem::path p(npyPath);
    if (p.extension() == ".npy") p.replace_extension();
    return p.string() + ".json";
}

std::string sidecarJson(const RunInfo &run, const FrameLayout &layout, const std::string &arrayName) {
    std::ostringstream j;
    j << "{\n";
    j << "  \"format\": \"taliqor z-scores 2\",\n";
    j << "  \"array\": " << quoted(arrayName) << ",\n";
    j << "  \"dtype\": \"float32\",\n";
    j << "  \"axes\": [\"frame\", \"row\", \"column\"],\n";
    j << "  \"shape\": [" << run.frames << ", " << layout.rows() << ", " << kColumns << "],\n";
    j << "  \"frame_sample\": {\"first\": 0, \"step\": " << run.every
      << ", \"note\": \"frame f holds the Z-scores after sample f*step (0-based); time in seconds = sample / "
         "sampling_rate\"},\n";
    j << "  \"sampling_rate\": " << run.rate << ",\n";
    j << "  \"samples\": " << run.samples << ",\n";
    j << "  \"recording\": " << quoted(run.recording) << ",\n";
    j << "  \"age\": " << number(run.age) << ",\n";
    j << "  \"eyes\": \"" << (run.eyesOpen ? "open" : "closed") << "\",\n";
    j << "  \"hardware\": " << run.hardware << ",\n";
    j << "  \"coherence_warmup_samples\": " << run.rate / 2 << ",\n";
    j << "  \"settings\": {\"command\": " << quoted(run.command) << ", \"age\": " << number(run.age)
      << ", \"eyes\": \"" << (run.eyesOpen ? "open" : "closed") << "\", \"hardware\": " << run.hardware
      << ", \"every\": " << run.every << ", \"allow_missing_norms\": " << (run.allowMissingNorms ? "true" : "false")
      << ", \"allow_nonfinite\": " << (run.allowNonfinite ? "true" : "false") << "},\n";
    normsJson(j, run, layout);

    j << "  \"measures\": [\n";
    const char *what[kMeasures] = {"absolute power", "relative power", "power ratio",
                                   "amplitude asymmetry", "coherence", "phase"};
    for (int m = 0; m < kMeasures; ++m) {
        j << "    {\"name\": \"" << kMeasureNames[m] << "\", \"measure\": \"" << what[m]
          << "\", \"rows\": [" << layout.firstRow(m) << ", " << layout.firstRow(m) + layout.rowCount(m)
          << "], \"row_axis\": \"" << (m < 3 ? "channels" : "pairs") << "\", \"column_axis\": \""
          << (m == 2 ? "ratio_slots" : "bands") << "\"" << (m == 4 ? ", \"computed_from_sample\": " : "");
        if (m == 4) j << run.rate / 2 - 1;
        j << "}" << (m + 1 < kMeasures ? "," : "") << "\n";
    }
    j << "  ],\n";

    j << "  \"channels\": [";
    for (int c = 0; c < layout.nch; ++c) j << (c ? ", " : "") << quoted(positionName(run.positions[c]));
    j << "],\n  \"recording_labels\": [";
    for (int c = 0; c < layout.nch; ++c) j << (c ? ", " : "") << quoted(run.recordingLabels[c]);
    j << "],\n  \"pairs\": [";
    for (int a = 0, p = 0; a < layout.nch; ++a)
        for (int b = a + 1; b < layout.nch; ++b, ++p)
            j << (p ? ", " : "") << "[" << a << ", " << b << "]";
    j << "],\n  \"bands\": [\n";
    for (int k = 0; k < kColumns; ++k) {
        const BandInfo b = band(k);
        j << "    {\"name\": " << quoted(b.name) << ", \"low_hz\": " << number(b.lowHz)
          << ", \"high_hz\": " << number(b.highHz) << "}" << (k + 1 < kColumns ? "," : "") << "\n";
    }
    j << "  ],\n  \"ratio_slots\": [\n";
    for (int s = 0; s < kColumns; ++s)
        j << "    {\"name\": " << quoted(ratioLabel(s)) << ", \"numerator_band\": " << ratioNumerator(s)
          << ", \"denominator_band\": " << ratioDenominator(s) << "}" << (s + 1 < kColumns ? "," : "") << "\n";
    j << "  ]\n}\n";
    return j.str();
}

NpyOutput::NpyOutput(std::string path, long long frames, int rows)
    : path_(std::move(path)), temp_(tempBeside(path_)), sidecarTemp_(tempBeside(sidecarPath(path_))), frames_(frames) {
    file_ = std::fopen(temp_.c_str(), "wb");
    if (file_ == nullptr) throw Error("cannot create " + path_ + ": " + errnoText());
    buffer_.resize(1 << 20);
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());

    // NPY 1.0: magic, version, header length, then a Python dict literal padded
    // with spaces so that the data starts on a 64-byte boundary.
    std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(frames) + ", " +
                       std::to_string(rows) + ", " + std::to_string(kColumns) + "), }";
    const std::size_t total = (10 + dict.size() + 1 + 63) / 64 * 64;
    dict.append(total - 10 - dict.size() - 1, ' ');
    dict += '\n';
    const auto len = static_cast<uint16_t>(dict.size());
    const char head[10] = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0, static_cast<char>(len & 0xff),
                           static_cast<char>(len >> 8)};
    std::fwrite(head, 1, sizeof head, file_);
    std::fwrite(dict.data(), 1, dict.size(), file_);
}

NpyOutput::~NpyOutput() {
    if (file_ != nullptr) std::fclose(file_);
    if (!committed_) {
        std::remove(temp_.c_str());
        std::remove(sidecarTemp_.c_str());
    }
}

void NpyOutput::append(std::span<const float> frame) {
    static_assert(std::endian::native == std::endian::little, "NPY output is written as little-endian float32");
    if (std::fwrite(frame.data(), sizeof(float), frame.size(), file_) != frame.size())
        throw Error("cannot write " + path_ + ": " + errnoText());
    ++written_;
}

void NpyOutput::commit(const std::string &sidecar) {
    if (written_ != frames_)
        throw Error("internal error: " + std::to_string(written_) + " frames written, " + std::to_string(frames_) +
                    " announced");
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) throw Error("cannot write " + path_ + ": " + errnoText());
    std::FILE *s = std::fopen(sidecarTemp_.c_str(), "wb");
    if (s == nullptr) throw Error("cannot create " + sidecarPath(path_) + ": " + errnoText());
    const bool ok = std::fwrite(sidecar.data(), 1, sidecar.size(), s) == sidecar.size();
    if (std::fclose(s) != 0 || !ok) throw Error("cannot write " + sidecarPath(path_) + ": " + errnoText());
    if (std::rename(sidecarTemp_.c_str(), sidecarPath(path_).c_str()) != 0)
        throw Error("cannot move the output into place at " + sidecarPath(path_) + ": " + errnoText());
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
        const std::string why = errnoText();
        std::remove(sidecarPath(path_).c_str());  // no sidecar without its array
        throw Error("cannot move the output into place at " + path_ + ": " + why);
    }
    committed_ = true;
}

}  // namespace tq::cli
