/*
 * Writes a run's scores as a NumPy array with a JSON sidecar that describes it, under temporary
 * names until both are complete. NpyOutput checks its two targets, streams frames into a temporary
 * file and, in commit, rewrites the header with the final count, writes the sidecar text it is
 * handed and renames both. That text comes from sidecarObject and dumpJson, so a caller can add
 * fields between the two. The order is constructor, append for each frame, then one commit;
 * destroying the object without a commit discards the temporary files.
 */
#include "output.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "bands.h"
#include "error.h"
#include "labels.h"
#include "norms/normFormat.h"

namespace tq::cli {
namespace {

std::string errnoText() { return std::strerror(errno); }

// A number as the sidecar has always written it (ten significant digits),
// for values that come from floats.
double tenDigits(double v) {
    char s[32];
    // A float widened to double shows digits it never held: 0.1f is 0.10000000149..., which
    // becomes 0.1000000015 here.
    std::snprintf(s, sizeof s, "%.10g", v);
    return std::strtod(s, nullptr);
}

// The database scored against, what it covers and the rows it lacks norms for.
Json normsJson(const RunInfo &run, const FrameLayout &layout) {
    const Coverage &c = run.norms;
    const auto &g = norms::kAgeGroupBounds[c.group];
    Json covers = Json::array();
    for (const auto &k : c.covers)
        covers.push_back({{"eyes", k.eyesOpen ? "open" : "closed"}, {"from_age", k.fromAge}, {"below_age", k.belowAge}});
    Json rowsWithout = Json::array(), channelsWithout = Json::array(), pairsWithout = Json::array();
    const std::vector<bool> rows = c.rows();
    for (int r = 0; r < static_cast<int>(rows.size()) && r < layout.rows(); ++r)
        if (!rows[r]) rowsWithout.push_back(r);
    for (int ch = 0; ch < static_cast<int>(c.channel.size()); ++ch)
        if (!c.channel[ch]) channelsWithout.push_back(ch);
    // One missing norm of the two is enough to list a pair, so a listed pair may still have the
    // other.
    for (int p = 0; p < c.pairs(); ++p)
        if (!c.asymmetry[p] || !c.coherence[p]) pairsWithout.push_back(p);
    return {{"database", c.database.string()},
            {"chosen_by", run.normsChosenBy},
            {"synthetic", c.synthetic},
            {"age_group", {{"index", c.group}, {"from_age", g.lower}, {"below_age", g.upper}}},
            {"eyes", c.eyesOpen ? "open" : "closed"},
            {"covers", covers},
            {"rows_without_norms", rowsWithout},
            {"channels_without_norms", channelsWithout},
            {"pairs_without_norms", pairsWithout},
            {"note", "rows without norms hold 0.0, which is not a Z-score: leave them out"},
            {"group_recordings", groupRecordingsJson(run.groupRecordings ? *run.groupRecordings
                                                                          : groupRecordingsOf(c))}};
}

}  // namespace

GroupRecordings groupRecordingsOf(const Coverage &norms) {
    return groupRecordings(norms.database, norms.group, norms.eyesOpen, norms.synthetic);
}

std::string normsProvenance(const Coverage &norms, const std::string &chosenBy) {
    std::string line = norms.database.string() + " (" + chosenBy + ")";
    if (norms.synthetic) return line + ": a synthetic test database, not norms of real subjects";
    // A file that cannot be opened yields no lines, so the plain line is returned. "## Source"
    // does not match, because its second character is not a space.
    std::ifstream about(norms.database / "PROVENANCE.md");
    for (std::string heading; std::getline(about, heading);)
        if (heading.starts_with("# ")) return line + ": " + heading.substr(2);
    return line;
}

// Other endings are kept: "run.1.npy" gives "run.1.json", but "scores.dat" gives
// "scores.dat.json". The result therefore never equals the array's own path.
std::string sidecarPath(const std::string &npyPath) {
    std::filesystem::path p(npyPath);
    if (p.extension() == ".npy") p.replace_extension();
    return p.string() + ".json";
}

std::string dumpJson(const Json &j) {
    // Names from outside (a recording's file name, a stream's name) may hold
    // bytes that are not UTF-8: they are written as U+FFFD.
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The counts in run are copied as they stand, so they must be final. positions and recordingLabels
// need at least layout.nch entries, because the channel loop indexes them unchecked.
Json sidecarObject(const RunInfo &run, const FrameLayout &layout, const std::string &arrayName) {
    const char *eyes = run.eyesOpen ? "open" : "closed";
    Json j;
    j["format"] = "taliqor z-scores 2";
    j["array"] = arrayName;
    j["dtype"] = "float32";
    j["axes"] = {"frame", "row", "column"};
    j["shape"] = {run.frames, layout.rows(), kColumns};
    j["frame_sample"] = {{"first", 0},
                         {"step", run.every},
                         {"note", "frame f holds the Z-scores after sample f*step (0-based); time in seconds = "
                                  "sample / sampling_rate"}};
    j["sampling_rate"] = run.rate;
    j["samples"] = run.samples;
    j["recording"] = run.recording;
    j["age"] = tenDigits(run.age);
    j["eyes"] = eyes;
    j["hardware"] = run.hardware;
    j["coherence_warmup_samples"] = run.rate / 2;
    j["settings"] = {{"command", run.command},
                     {"age", tenDigits(run.age)},
                     {"eyes", eyes},
                     {"hardware", run.hardware},
                     {"every", run.every},
                     {"allow_missing_norms", run.allowMissingNorms},
                     {"allow_nonfinite", run.allowNonfinite}};
    j["norms"] = normsJson(run, layout);

    const char *what[kMeasures] = {"absolute power", "relative power", "power ratio",
                                   "amplitude asymmetry", "coherence", "phase"};
    Json measures = Json::array();
    for (int m = 0; m < kMeasures; ++m) {
        // "rows" is a half-open range: the first row and one past the last. Index 2, the power
        // ratio, is the one measure whose columns are ratio slots and not bands.
        Json e = {{"name", kMeasureNames[m]},
                  {"measure", what[m]},
                  {"rows", {layout.firstRow(m), layout.firstRow(m) + layout.rowCount(m)}},
                  {"row_axis", m < 3 ? "channels" : "pairs"},
                  {"column_axis", m == 2 ? "ratio_slots" : "bands"}};
        // Samples count from 0: at a rate of 256 this is 127, the 128th sample, in step with a
        // warm-up of 128.
        if (m == 4) e["computed_from_sample"] = run.rate / 2 - 1;
        measures.push_back(e);
    }
    j["measures"] = measures;

    Json channels = Json::array(), labels = Json::array(), pairs = Json::array();
    for (int c = 0; c < layout.nch; ++c) {
        channels.push_back(std::string(positionName(run.positions[c])));
        labels.push_back(run.recordingLabels[c]);
    }
    // Each pair appears once, lower channel first: three channels give [0,1], [0,2], [1,2]. A
    // pair's place in this list is the only number the list gives it, so the loop order matters.
    for (int a = 0; a < layout.nch; ++a)
        for (int b = a + 1; b < layout.nch; ++b) pairs.push_back({a, b});
    j["channels"] = channels;
    j["recording_labels"] = labels;
    j["pairs"] = pairs;
    Json bands = Json::array(), slots = Json::array();
    for (int k = 0; k < kColumns; ++k) {
        const BandInfo b = band(k);
        bands.push_back({{"name", b.name}, {"low_hz", tenDigits(b.lowHz)}, {"high_hz", tenDigits(b.highHz)}});
    }
    for (int s = 0; s < kColumns; ++s)
        slots.push_back({{"name", ratioLabel(s)},
                         {"numerator_band", ratioNumerator(s)},
                         {"denominator_band", ratioDenominator(s)}});
    j["bands"] = bands;
    j["ratio_slots"] = slots;
    return j;
}

std::string sidecarJson(const RunInfo &run, const FrameLayout &layout, const std::string &arrayName) {
    return dumpJson(sidecarObject(run, layout, arrayName));
}

namespace {

// The NPY 1.0 header for a shape, padded with spaces to `length` bytes (0: the
// least multiple of 64 that leaves room for any 64-bit frame count, so that the
// count can be written again in place at the end).
std::string npyHeader(long long frames, int rows, std::size_t length) {
    std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (";
    dict.append(std::to_string(frames)).append(", ").append(std::to_string(rows)).append(", ");
    dict.append(std::to_string(kColumns)).append("), }");
    // 10 is the fixed part before the dictionary, 19 the digits of the largest 64-bit count, 1 the
    // newline, and 63 rounds up. With 0 frames and 100 rows the dictionary is 65 bytes, so 158 /
    // 64 * 64 gives 128.
    if (length == 0) length = (10 + dict.size() + 19 + 1 + 63) / 64 * 64;
    // A longer count takes its digits from this padding, so the header keeps its size. In the
    // example, 52 spaces and the newline bring the dictionary to 118, and 118 + 10 = 128.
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
    // The dot and the suffix count towards the limit: for "partial" the suffix is 15 bytes, so the
    // base is cut at 255 - 1 - 15 = 239. Staying in the target's directory lets the later rename
    // work within one filesystem.
    if (base.size() > kNameMax - 1 - suffix.size()) base.resize(kNameMax - 1 - suffix.size());
    name = (p.parent_path() / std::string(".").append(base).append(suffix)).string();
    // mkstemp fills in the X characters in name itself, so the caller gets the real name. On
    // failure name is emptied, so nothing later tries to remove it.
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

// stat follows symlinks, so the checks apply to what a name points to. An input that cannot be
// examined is skipped.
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

// Both targets are checked before anything is created. sidecar_ is derived from path_, which
// relies on path_ being declared first.
NpyOutput::NpyOutput(std::string path, long long frames, int rows, const std::vector<std::string> &inputs)
    : path_(std::move(path)), sidecar_(sidecarPath(path_)), inputs_(inputs), frames_(frames), rows_(rows) {
    checkOutputTarget(path_, inputs_);
    checkOutputTarget(sidecar_, inputs_);
    file_ = createBeside(path_, "partial", temp_);
    buffer_.resize(1 << 20);
    // The buffer must be set before the first write and must outlive the stream, hence a member.
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    // An unknown length stands as 0 for now. The size is kept because commit must overwrite
    // exactly these bytes and leave the data after them alone.
    const std::string head = npyHeader(frames_ < 0 ? 0 : frames_, rows_, 0);
    headerBytes_ = head.size();
    if (std::fwrite(head.data(), 1, head.size(), file_) != head.size())
        throw Error("cannot write " + path_ + ": " + errnoText());
}

NpyOutput::NpyOutput(std::string path, int rows, const std::vector<std::string> &inputs)
    : NpyOutput(std::move(path), -1, rows, inputs) {}

NpyOutput::~NpyOutput() {
    // Closing happens while buffer_ still exists, since fclose may flush from it. Names already
    // moved into place are empty by now, so finished outputs stay.
    if (file_ != nullptr) std::fclose(file_);
    if (!temp_.empty()) std::remove(temp_.c_str());
    if (!sidecarTemp_.empty()) std::remove(sidecarTemp_.c_str());
}

// Needs the open file, so it must not follow commit. With 100 rows a frame is exactly 1000 floats,
// or 4000 bytes.
void NpyOutput::append(std::span<const float> frame) {
    static_assert(std::endian::native == std::endian::little, "NPY output is written as little-endian float32");
    if (frame.size() != static_cast<std::size_t>(rows_) * kColumns)
        throw Error("internal error: a frame of " + std::to_string(frame.size()) + " values for " +
                    std::to_string(rows_) + " rows");
    if (std::fwrite(frame.data(), sizeof(float), frame.size(), file_) != frame.size())
        throw Error("cannot write " + path_ + ": " + errnoText());
    ++written_;
}

// Both temporary files are written and closed before the first rename, so a write error leaves
// earlier outputs untouched. Whatever has not been moved when it throws is left to the destructor.
void NpyOutput::commit(const std::string &sidecar) {
    if (frames_ >= 0 && written_ != frames_)
        throw Error("internal error: " + std::to_string(written_) + " frames written, " + std::to_string(frames_) +
                    " announced");
    // The shape as written, in the room the header kept for it.
    const std::string head = npyHeader(written_, rows_, headerBytes_);
    bool ok = std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(head.data(), 1, head.size(), file_) == head.size();
    ok = std::fflush(file_) == 0 && ok;
    // Saved before fclose, which may change errno.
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
    // createBeside serves here to find a free name; its empty file must go again because link
    // refuses a name that exists. The link keeps the old data reachable while path_ stays in place
    // until the rename. If no link can be made, previous is empty and the commit goes on.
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
        // With a link, the old array goes back over the new one; with no earlier array, the new
        // one is removed. An earlier array that could not be linked is lost, and the message says
        // so.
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
