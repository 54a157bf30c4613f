#include "recording.h"

#include <algorithm>
#include <edflib.h>

#include "edfheader.h"
#include "error.h"

namespace tq::cli {
namespace {
std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
}  // namespace

Recording::Recording(const std::string &path) : hdr_(std::make_unique<edf_hdr_struct>()) {
    if (edfopen_file_readonly(path.c_str(), hdr_.get(), EDFLIB_DO_NOT_READ_ANNOTATIONS) != 0)
        throw Error(path + ": " + edfOpenError(hdr_->filetype));
    handle_ = hdr_->handle;
    // EDF pads labels with spaces; the padding is no part of the name.
    for (int i = 0; i < hdr_->edfsignals; ++i) labels_.push_back(trimmed(hdr_->signalparam[i].label));
}

Recording::~Recording() {
    if (handle_ >= 0) edfclose_file(handle_);
}

int Recording::select(const ChannelPick &pick) {
    int rate = 0;
    signal_ = pick.signal;
    scale_.clear();
    samples_ = -1;
    for (int s : signal_) {
        const edf_param_struct &p = hdr_->signalparam[s];
        const std::string &label = labels_[s];
        const int r = wholeRate(p.smp_in_datarecord, hdr_->datarecord_duration, label);
        if (rate != 0 && r != rate)
            throw Error("channels are sampled at different rates (" + std::to_string(rate) + " and " +
                        std::to_string(r) + " Hz)");
        rate = r;
        scale_.push_back(microvoltsPer(trimmed(p.physdimension), label));
        samples_ = samples_ < 0 ? p.smp_in_file : std::min(samples_, p.smp_in_file);
    }
    return rate;
}

long long Recording::read(std::span<float> frames) {
    const std::size_t nch = signal_.size();
    const long long want = std::min<long long>(static_cast<long long>(frames.size() / nch), samples_ - done_);
    if (want <= 0) return 0;
    buffer_.resize(static_cast<std::size_t>(want));
    for (std::size_t c = 0; c < nch; ++c) {
        const int got = edfread_physical_samples(handle_, signal_[c], static_cast<int>(want), buffer_.data());
        if (got != want) throw Error("the recording could not be read past sample " + std::to_string(done_));
        for (long long i = 0; i < want; ++i)
            frames[static_cast<std::size_t>(i) * nch + c] = static_cast<float>(buffer_[i] * scale_[c]);
    }
    done_ += want;
    return want;
}

}  // namespace tq::cli
