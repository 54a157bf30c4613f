/*
 * Turns a run's frames into training decisions and keeps the session's record. begin must come
 * first: it builds the trainer and, given a folder, opens the feedback table and the EDF+ file.
 * frame then passes each sample to the EDF+ file, decides on every every_-th one, writes its row
 * and adds it to its block's tally. end closes the last block, moves the table into place and
 * writes the summary from the tallies. Without a folder tsv_ and edf_ stay null, which the other
 * methods test, and the block lines on standard output are the whole result.
 */
#include "trainingRecord.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "error.h"
#include "labels.h"
#include "zscoreLabels.h"

namespace tq::cli {
namespace {

// The shortest text that reads back as the same double (as Python's repr).
struct Shortest {
    char text[32];
    explicit Shortest(double v) {
        // to_chars writes no terminator, so one byte is held back for it. The longest shortest
        // form of a double has 24 characters and fits.
        const auto r = std::to_chars(text, text + sizeof text - 1, v);
        *r.ptr = '\0';
    }
};

// JSON has no number for NaN or infinity.
Json orNull(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Now in UTC, ISO 8601 to the microsecond: "2026-12-17T06:31:05.123456Z".
std::string utcNow() {
    using namespace std::chrono;
    // One reading of the clock serves both parts, so the fraction belongs to the second printed
    // before it.
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const long long micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm t{};
    gmtime_r(&secs, &t);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    // Padded to six digits, 42 microseconds being .000042, so that the texts sort in time order.
    std::snprintf(text + n, sizeof text - n, ".%06lldZ", micros);
    return text;
}

}  // namespace

AtomicFile::AtomicFile(std::string dir, std::string name) : path_((std::filesystem::path(dir) / name).string()) {
    // In the same folder as the final name, since rename cannot move a file across file systems.
    temp_ = (std::filesystem::path(dir) / ("." + name + ".partial-XXXXXX")).string();
    const int fd = mkstemp(temp_.data());
    if (fd < 0) {
        const std::string why = std::strerror(errno);
        temp_.clear();
        throw Error("cannot create " + path_ + ": " + why + " (check that its folder is writable)");
    }
    // The mask can be read only by setting it, so it is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    // mkstemp creates the file with mode 0600. This gives it the mode of an ordinarily created
    // file: 0644 under a umask of 022.
    fchmod(fd, 0666 & ~mask);
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
        close(fd);
        // The destructor does not run for a constructor that throws, so the temporary is removed
        // here.
        std::remove(temp_.c_str());
        throw Error("cannot create " + path_ + ": " + std::strerror(errno));
    }
}

// After a successful commit both members are empty and nothing happens. After a failed rename the
// stream is already closed but temp_ is still set, so the temporary goes.
AtomicFile::~AtomicFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!temp_.empty()) std::remove(temp_.c_str());
}

void AtomicFile::write(const std::string &bytes) {
    // The stream is buffered: a full disk may show up only at the flush in commit.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        throw Error("cannot write " + path_ + ": " + std::strerror(errno));
}

void AtomicFile::commit() {
    // The bytes reach the disk before the rename, so that the final name does not come to stand
    // for a file still partly in memory. ferror also catches an earlier failed write.
    const bool flushed = std::fflush(file_) == 0 && std::ferror(file_) == 0 && fsync(fileno(file_)) == 0;
    // Closed even when the flush failed, and file_ set to null, so that the destructor does not
    // close it a second time.
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (!flushed || closed != 0) throw Error("cannot write " + path_ + ": " + std::strerror(errno));
    if (std::rename(temp_.c_str(), path_.c_str()) != 0)
        throw Error("cannot move " + path_ + " into place: " + std::strerror(errno));
    temp_.clear();
}

// When a step throws, the destructor of f removes the temporary, and a file already there under
// this name stays as it was.
void writeAtomically(const std::string &dir, const std::string &name, const std::string &bytes) {
    AtomicFile f(dir, name);
    f.write(bytes);
    f.commit();
}

// The protocol is kept by reference and must outlive the sink.
TrainingSink::TrainingSink(const Protocol &protocol, std::string dir, long long every, std::string subject)
    : protocol_(protocol), dir_(std::move(dir)), every_(every), subject_(std::move(subject)) {}

void TrainingSink::begin(const FrameLayout &layout, const RunInfo &run) {
    rate_ = run.rate;
    recording_ = run.recording;
    started_ = utcNow();
    const std::vector<bool> rows = run.norms.rows();
    std::vector<bool> valueHasNorms(layout.floats(), true);
    // A frame holds kColumns values per row, so v / kColumns is the value's row. Rows beyond the
    // end of the norms' list count as having norms.
    for (std::size_t v = 0; v < valueHasNorms.size(); ++v)
        valueHasNorms[v] = v / kColumns >= rows.size() || rows[v / kColumns];
    trainer_ =
        std::make_unique<Trainer>(protocol_, zscoreLabels(layout, run.positions), valueHasNorms, run.rate, every_);
    if (waitForStart_) trainer_->waitForStart();
    controls_.reserve(16);
    controlText_.reserve(64);
    tally_.assign(trainer_->plan().size(), {});
    // One counter per inhibit, in the order of inhibitNames, which is also the order of the bits
    // in Decision::fired.
    for (BlockTally &t : tally_) t.fired.assign(trainer_->inhibitNames().size(), 0);
    if (dir_.empty()) return;  // no record asked for
    // In place from the start, while feedback.tsv gets its name only in end.
    writeAtomically(dir_, "protocol.toml", protocol_.bytes);
    tsv_ = std::make_unique<AtomicFile>(dir_, "feedback.tsv");
    std::vector<std::string> channels;
    for (int8_t p : run.positions) channels.emplace_back(p >= 0 ? std::string(positionName(p)) : "none");
    // Room for every reward period: one starts at most once per reward frame and
    // the frame or refractory time after it; and for the blocks.
    const long long refractory = (protocol_.refractoryMs * run.rate + 500) / 1000;
    // The least distance between two reward starts, in samples. At 500 samples a second, every_ 10
    // and a refractory time of 250 ms: refractory is 125, spacing 10 + 125 = 135, and perSecond
    // 634 / 135 + 1 = 5.
    const long long spacing = every_ + std::max(every_, refractory);
    const int perSecond = static_cast<int>((run.rate + spacing - 1) / spacing + 1);
    edf_ = std::make_unique<TrainingEdf>(dir_, channels, run.rate, perSecond);
    tsv_->write(
        "sample\ttime_s\tblock\tkind\twithin\ttargets\tshare\tthreshold\trequired_share\tmet\treward\tinhibit"
        "\tpaused\tcontrol\n");
}

void TrainingSink::writeRow(const FrameAt &at, const Decision &d) {
    const Block *block = d.block >= 0 ? trainer_->plan()[d.block].block : nullptr;
    // Named objects, because fprintf below reads their text buffers.
    const Shortest share(d.share), threshold(d.threshold), required(d.required);
    const char *inhibit = d.firstFired < 0 ? "-" : trainer_->inhibitNames()[d.firstFired].c_str();
    // The fields must keep the number and order of the header's columns in begin.
    if (std::fprintf(tsv_->file(), "%lld\t%.6f\t%s\t%s\t%d\t%d\t%s\t%s\t%s\t%d\t%d\t%s\t%d\t%s\n", at.sample,
                     static_cast<double>(at.sample) / rate_, block ? block->name.c_str() : "-",
                     block ? blockKindName(block->kind) : "-", d.within, d.targets, share.text, threshold.text,
                     required.text, d.met ? 1 : 0, d.reward ? 1 : 0, inhibit, d.paused ? 1 : 0,
                     controlText_.empty() ? "-" : controlText_.c_str()) < 0)
        throw Error("cannot write " + tsv_->path() + ": " + std::strerror(errno));
}

void TrainingSink::frame(const FrameAt &at, std::span<const float> frame) {
    // Before the every_ test: the EDF+ file takes the raw signal of each sample, not just of the
    // decided ones.
    if (edf_) edf_->sample(at.raw);
    // Cleared first, so that later sinks see null on a sample without a decision.
    decided_ = nullptr;
    if (at.sample % every_ != 0) return;
    const Decision &d = trainer_->decide(at.sample, frame, at.flags);
    decided_ = &d;
    // Must come before a reward period is opened below. A reward that lasts across the change is
    // split: open since 100 with a new block at 300, it is annotated as 200 samples in the old
    // block and opened again at 300.
    if (d.block != lastBlock_ && lastBlock_ >= 0) closeBlock(lastBlock_, at.sample);
    if (edf_ && d.reward && rewardSince_ < 0) rewardSince_ = at.sample;
    if (edf_ && !d.reward && rewardSince_ >= 0) {
        edf_->annotate(rewardSince_, at.sample - rewardSince_, "reward");
        rewardSince_ = -1;
    }
    lastBlock_ = d.block;
    // Before writeRow, which prints the controlText_ filled here, so the controls stand in the row
    // of the frame they followed.
    applyControls(at.sample);
    if (tsv_) writeRow(at, d);
    // Frames outside a block have their row but no tally.
    if (d.block < 0) return;
    BlockTally &t = tally_[d.block];
    if (t.firstSample < 0) t.firstSample = at.sample;
    t.lastSample = at.sample;
    t.lastPlanSample = d.planSample;
    ++t.frames;
    t.rewarded += d.reward ? 1 : 0;
    t.sumAbsZ += d.sumAbsZ;
    t.finiteTargets += d.finiteTargets;
    // Overwritten on each frame, so the block's last value remains.
    t.thresholdEnd = d.threshold;
    t.requiredEnd = d.required;
    // Bit i stands for inhibit i: a value of 5 counts for inhibits 0 and 2.
    for (std::size_t i = 0; i < t.fired.size(); ++i) t.fired[i] += (d.fired >> i) & 1u;
}

// The controls posted since the last frame act from the next sample on.
void TrainingSink::applyControls(long long sample) {
    // Cleared before the early return, or the last controls would be repeated in the rows that
    // follow.
    controlText_.clear();
    if (inbox_ == nullptr || !inbox_->take(controls_)) return;
    for (Control c : controls_) {
        trainer_->control(c, sample);
        if (!controlText_.empty()) controlText_ += ',';
        controlText_ += controlName(c);
    }
}

// A block ends at sample end: its line, and its annotation (with a reward
// period still open) in the EDF+ file.
void TrainingSink::closeBlock(int b, long long end) {
    // Printed without a record folder too.
    printBlock(b, end);
    if (!edf_) return;
    if (rewardSince_ >= 0) edf_->annotate(rewardSince_, end - rewardSince_, "reward");
    rewardSince_ = -1;
    const PlannedBlock &p = trainer_->plan()[b];
    const long long start = trainer_->blockRunStart(b);
    edf_->annotate(start, end - start, p.block->name + " (" + blockKindName(p.block->kind) + ")");
}

void TrainingSink::printBlock(int b, long long end) const {
    const PlannedBlock &p = trainer_->plan()[b];
    const BlockTally &t = tally_[b];
    std::printf("%-24s %-8s %6.1f s  reward %5.1f %%  mean |Z| %5.2f  threshold %.3g  share %.3g",
                p.block->name.c_str(), blockKindName(p.block->kind), double(end - trainer_->blockRunStart(b)) / rate_,
                t.frames ? 100.0 * double(t.rewarded) / double(t.frames) : 0.0,
                t.finiteTargets ? t.sumAbsZ / double(t.finiteTargets) : NAN, t.thresholdEnd, t.requiredEnd);
    for (std::size_t i = 0; i < t.fired.size(); ++i)
        std::printf("  %s %.1f %%", trainer_->inhibitNames()[i].c_str(),
                    t.frames ? 100.0 * double(t.fired[i]) / double(t.frames) : 0.0);
    std::printf("\n");
    // Shows the line as the block ends, also when standard output is a pipe.
    std::fflush(stdout);
}

void TrainingSink::end(const Ending &ending) {
    // The run ended before begin had built the trainer, so there is nothing to record.
    if (!trainer_) return;
    // No later frame closes a block that is still running at the end. If the plan had already left
    // its last block, lastBlock_ is negative and that block is closed.
    if (lastBlock_ >= 0) closeBlock(lastBlock_, ending.run.samples);
    if (!tsv_) return;
    tsv_->commit();
    if (const long long dropped = edf_->close())
        std::fprintf(stderr,
                     "taliqor: note: %s/raw.edf lacks the last %lld annotations (more reward periods than "
                     "EDF+ has room for); feedback.tsv has every reward\n",
                     dir_.c_str(), dropped);

    Json blocks = Json::array();
    const std::vector<std::string> &names = trainer_->inhibitNames();
    // Goes over the whole plan: a block never reached has 0 frames and null shares, which keeps it
    // apart from one with a share of 0.
    for (std::size_t b = 0; b < tally_.size(); ++b) {
        const PlannedBlock &p = trainer_->plan()[b];
        const BlockTally &t = tally_[b];
        Json fired = Json::object();
        for (std::size_t i = 0; i < names.size(); ++i)
            fired[names[i]] = t.frames ? Json(double(t.fired[i]) / double(t.frames)) : Json(nullptr);
        // A block is complete when its last decided frame lies within every_ samples of its
        // planned end. For start 0, 1000 samples and every_ 10, a last frame at 990 completes it
        // and one at 980 does not. first_sample falls back to the planned start when the block has
        // no start in the run.
        blocks.push_back({{"name", p.block->name},
                          {"kind", blockKindName(p.block->kind)},
                          {"first_sample", trainer_->blockRunStart(static_cast<int>(b)) >= 0
                                               ? trainer_->blockRunStart(static_cast<int>(b))
                                               : p.start},
                          {"planned_samples", p.samples},
                          {"frames", t.frames},
                          {"complete", t.lastPlanSample >= 0 && t.lastPlanSample + every_ >= p.start + p.samples},
                          {"reward_share", t.frames ? Json(double(t.rewarded) / double(t.frames)) : Json(nullptr)},
                          {"mean_abs_z", t.finiteTargets ? Json(t.sumAbsZ / double(t.finiteTargets)) : Json(nullptr)},
                          {"inhibit_share", fired},
                          {"threshold_at_end", orNull(t.thresholdEnd)},
                          {"required_share_at_end", orNull(t.requiredEnd)}});
    }
    Json j;
    j["format"] = "taliqor training summary 1";
    j["protocol"] = "protocol.toml";
    j["protocol_name"] = protocol_.name;
    j["recording"] = recording_;
    j["started"] = started_;
    if (!subject_.empty()) j["subject"] = subject_;
    j["sampling_rate"] = rate_;
    j["every"] = every_;
    j["samples"] = ending.run.samples;
    j["ended"] = ending.text;
    j["failed"] = ending.failed;
    j["targets"] = trainer_->targetValues().size();
    j["inhibits"] = names;
    j["blocks"] = blocks;
    j["note"] =
        "reward_share and inhibit_share: fractions of the block's frames; mean_abs_z: over the frames "
        "and targets with a finite Z";
    // Written last, so a folder with this session's summary already has its feedback table in
    // place.
    writeAtomically(dir_, "summary.json", dumpJson(j));
}

}  // namespace tq::cli
