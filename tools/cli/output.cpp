#include "output.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "bands.h"
#include "error.h"
#include "json.h"
#include "labels.h"
#include "norms/normFormat.h"

namespace tq::cli {
namespace {

std::string quoted(std::string_view s) { return jsonString(s); }

std::string number(double v) {
    char s[32];
    std::snprintf(s, sizeof s, "%.10g", v);
    return s;
}

std::string errnoText() { return std::strerror(errno); }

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

namespace {

// The NPY 1.0 header for a shape, padded with spaces to `length` bytes (0: the
// least multiple of 64 that leaves room for any 64-bit frame count, so that the
// count can be written again in place at the end).
std::string npyHeader(long long frames, int rows, std::size_t length) {
    std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (";
    dict.append(std::to_string(frames)).append(", ").append(std::to_string(rows)).append(", ");
    dict.append(std::to_string(kColumns)).append("), }");
    if (length == 0) length = (10 + dict.size() + 19 + 1 + 63) / 64 * 64;
    dict.append(length - 10 - dict.size() - 1, ' ');
    dict += '\n';
    const auto len = static_cast<uint16_t>(dict.size());
    std::string head = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0, static_cast<char>(len & 0xff),
                        static_cast<char>(len >> 8)};
    return head.append(dict);
}

// A new, empty file beside the target under a hidden name that fits in a
// directory entry whenever the target's name does.  Created exclusively, so an
// existing file or symlink of that name is never followed.
std::FILE *createBeside(const std::string &target, const std::string &tag, std::string &name) {
    const std::filesystem::path p(target);
    constexpr std::size_t kNameMax = 255;
    const std::string suffix = "." + tag + "-XXXXXX";
    std::string base = p.filename().string();
    if (base.size() > kNameMax - 1 - suffix.size()) base.resize(kNameMax - 1 - suffix.size());
    name = (p.parent_path() / std::string(".").append(base).append(suffix)).string();
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        const std::string why = errnoText();
        name.clear();
        throw Error("cannot create " + target + ": " + why);
    }
    // mkstemp makes the file private; an output gets the mode a new file would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    std::FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        std::remove(name.c_str());
        name.clear();
        throw Error("cannot create " + target + ": " + errnoText());
    }
    return f;
}

const char *kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

void checkOutputTarget(const std::string &target, const std::vector<std::string> &inputs) {
    struct stat t {};
    if (stat(target.c_str(), &t) != 0) {
        if (errno == ENOENT) return;  // a new file (or a dangling symlink, which the rename replaces)
        throw Error("cannot write " + target + ": " + errnoText());
    }
    if (!S_ISREG(t.st_mode))
        throw Error(target + " exists and is " + kindOf(t.st_mode) +
                    ": name a new file for the output (it is only ever written as a regular file)");
    for (const std::string &input : inputs) {
        struct stat i {};
        if (stat(input.c_str(), &i) == 0 && i.st_dev == t.st_dev && i.st_ino == t.st_ino)
            throw Error(target + " is the input " + input + ": name another file for the output");
    }
}

NpyOutput::NpyOutput(std::string path, long long frames, int rows, const std::vector<std::string> &inputs)
    : path_(std::move(path)), sidecar_(sidecarPath(path_)), inputs_(inputs), frames_(frames), rows_(rows) {
    checkOutputTarget(path_, inputs_);
    checkOutputTarget(sidecar_, inputs_);
    file_ = createBeside(path_, "partial", temp_);
    buffer_.resize(1 << 20);
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    const std::string head = npyHeader(frames_ < 0 ? 0 : frames_, rows_, 0);
    headerBytes_ = head.size();
    if (std::fwrite(head.data(), 1, head.size(), file_) != head.size())
        throw Error("cannot write " + path_ + ": " + errnoText());
}

NpyOutput::NpyOutput(std::string path, int rows, const std::vector<std::string> &inputs)
    : NpyOutput(std::move(path), -1, rows, inputs) {}

NpyOutput::~NpyOutput() {
    if (file_ != nullptr) std::fclose(file_);
    if (!temp_.empty()) std::remove(temp_.c_str());
    if (!sidecarTemp_.empty()) std::remove(sidecarTemp_.c_str());
}

void NpyOutput::append(std::span<const float> frame) {
    static_assert(std::endian::native == std::endian::little, "NPY output is written as little-endian float32");
    if (frame.size() != static_cast<std::size_t>(rows_) * kColumns)
        throw Error("internal error: a frame of " + std::to_string(frame.size()) + " values for " +
                    std::to_string(rows_) + " rows");
    if (std::fwrite(frame.data(), sizeof(float), frame.size(), file_) != frame.size())
        throw Error("cannot write " + path_ + ": " + errnoText());
    ++written_;
}

void NpyOutput::commit(const std::string &sidecar) {
    if (frames_ >= 0 && written_ != frames_)
        throw Error("internal error: " + std::to_string(written_) + " frames written, " + std::to_string(frames_) +
                    " announced");
    // The shape as written, in the room the header kept for it.
    const std::string head = npyHeader(written_, rows_, headerBytes_);
    bool ok = std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(head.data(), 1, head.size(), file_) == head.size();
    ok = std::fflush(file_) == 0 && ok;
    const std::string why = errnoText();
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (!ok || closed != 0) throw Error("cannot write " + path_ + ": " + (ok ? errnoText() : why));

    std::FILE *s = createBeside(sidecar_, "partial", sidecarTemp_);
    const bool wrote = std::fwrite(sidecar.data(), 1, sidecar.size(), s) == sidecar.size();
    if (std::fclose(s) != 0 || !wrote) throw Error("cannot write " + sidecar_ + ": " + errnoText());

    // Both targets again (they may have changed during the run), then the
    // array and its sidecar, with the earlier array kept as a hard link until
    // the sidecar is in place: both files change, or neither does.
    checkOutputTarget(path_, inputs_);
    checkOutputTarget(sidecar_, inputs_);
    std::string previous;
    if (access(path_.c_str(), F_OK) == 0) {
        std::fclose(createBeside(path_, "previous", previous));
        if (std::remove(previous.c_str()) != 0 || link(path_.c_str(), previous.c_str()) != 0) previous.clear();
    }
    const bool hadArray = access(path_.c_str(), F_OK) == 0;
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
        const std::string whyArray = errnoText();
        if (!previous.empty()) std::remove(previous.c_str());
        throw Error("cannot move the output into place at " + path_ + ": " + whyArray);
    }
    temp_.clear();
    if (std::rename(sidecarTemp_.c_str(), sidecar_.c_str()) != 0) {
        const std::string whySidecar = errnoText();
        if (!previous.empty())
            std::rename(previous.c_str(), path_.c_str());
        else if (!hadArray)
            std::remove(path_.c_str());
        throw Error("cannot move the output into place at " + sidecar_ + ": " + whySidecar +
                    (hadArray && previous.empty() ? " (the earlier " + path_ + " was replaced)" : ""));
    }
    sidecarTemp_.clear();
    if (!previous.empty()) std::remove(previous.c_str());
}

}  // namespace tq::cli
