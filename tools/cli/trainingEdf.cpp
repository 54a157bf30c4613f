/*
 * Collects raw samples into one-second data records and hands them, with the annotations, to
 * EDFlib, which writes a temporary file in the target folder. sample() fills the record and writes
 * it once it is full, while annotate() goes straight to EDFlib. close() must come last: it writes
 * the partial last record, closes the handle and renames the temporary to raw.edf.
 */
#include "trainingEdf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <edflib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"

namespace tq::cli {

TrainingEdf::TrainingEdf(const std::string &dir, const std::vector<std::string> &labels, int rate, int perSecond)
    : path_((std::filesystem::path(dir) / "raw.edf").string()),
      rate_(rate),
      perSecond_(std::clamp(perSecond, 1, 64)),
      nch_(labels.size()),
      record_(labels.size() * static_cast<std::size_t>(rate), 0.0) {
    // The temporary lies in the target folder, so the rename in close() stays within one file
    // system.
    temp_ = (std::filesystem::path(dir) / ".raw.edf.partial-XXXXXX").string();
    const int fd = mkstemp(temp_.data());  // the name is ours alone; EDFlib then writes into it
    if (fd < 0) {
        temp_.clear();
        throw Error("cannot create " + path_ + ": " + std::strerror(errno));
    }
    // umask can be read only by setting it, so the second call puts the old value back. A mask of
    // 022 gives mode 0644.
    const mode_t mask = umask(0);  // mkstemp makes the file private; the record gets the mode a new file would
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    ::close(fd);
    handle_ = edfopen_file_writeonly(temp_.c_str(), EDFLIB_FILETYPE_EDFPLUS, static_cast<int>(nch_));
    if (handle_ < 0) throw Error("cannot create " + path_ + " (EDFlib error " + std::to_string(handle_) + ")");
    // One digital step is 3276.7 / 32767 = 0.1 uV, and the symmetric limits put 0 uV at digital 0.
    for (int c = 0; c < static_cast<int>(nch_); ++c) {
        const bool ok =
            edf_set_samplefrequency(handle_, c, rate) == 0 &&
            edf_set_physical_maximum(handle_, c, kMaxMicrovolts) == 0 &&
            edf_set_physical_minimum(handle_, c, -kMaxMicrovolts) == 0 &&
            edf_set_digital_maximum(handle_, c, 32767) == 0 && edf_set_digital_minimum(handle_, c, -32767) == 0 &&
            edf_set_label(handle_, c, labels[c].c_str()) == 0 && edf_set_physical_dimension(handle_, c, "uV") == 0;
        if (!ok) throw Error("cannot write the header of " + path_);
    }
    edf_set_equipment(handle_, "taliqor train");
    if (edf_set_number_of_annotation_signals(handle_, perSecond_) != 0)
        throw Error("cannot write the header of " + path_);
}

TrainingEdf::~TrainingEdf() {
    if (handle_ >= 0) edfclose_file(handle_);
    if (!temp_.empty()) std::remove(temp_.c_str());
}

void TrainingEdf::writeRecord() {
    for (std::size_t c = 0; c < nch_; ++c)
        if (edfwrite_physical_samples(handle_, record_.data() + c * static_cast<std::size_t>(rate_)) != 0)
            throw Error("cannot write " + path_);
    filled_ = 0;
}

void TrainingEdf::sample(std::span<const float> raw) {
    for (std::size_t c = 0; c < nch_; ++c)
        record_[c * static_cast<std::size_t>(rate_) + static_cast<std::size_t>(filled_)] = raw[c];
    ++samples_;
    if (++filled_ == rate_) writeRecord();
}

void TrainingEdf::annotate(long long onset, long long duration, const std::string &text) {
    if (edfwrite_annotation_utf8(handle_, tenthsOfMs(onset), duration > 0 ? tenthsOfMs(duration) : -1, text.c_str()) !=
        0)
        throw Error("cannot write an annotation into " + path_);
    ++annotations_;
}

long long TrainingEdf::close() {
    // At 256 samples a second, 600 samples leave 88 in the last record, so places 88 to 255 of
    // each channel are zeroed over the previous second's values. samples_ leaves the padding out
    // and so marks the signal's end.
    if (filled_ > 0) {
        annotate(samples_, -1, "end of signal (the rest of the second is padding)");
        for (std::size_t c = 0; c < nch_; ++c)
            std::fill(record_.begin() + static_cast<long>(c * rate_ + filled_),
                      record_.begin() + static_cast<long>((c + 1) * rate_), 0.0);
        writeRecord();
    }
    const int rc = edfclose_file(handle_);
    // Cleared before the check, so that the destructor does not close the handle again if this
    // throws.
    handle_ = -1;
    if (rc != 0) throw Error("cannot write " + path_);
    if (std::rename(temp_.c_str(), path_.c_str()) != 0)
        throw Error("cannot move " + path_ + " into place: " + std::strerror(errno));
    temp_.clear();
    // Counted in whole records: 600 samples at 256 a second make 3, and with perSecond_ 4 there
    // are 12 places, so 14 annotations return 2.
    const long long room = (samples_ + rate_ - 1) / rate_ * perSecond_;
    return std::max(0LL, annotations_ - room);
}

}  // namespace tq::cli
