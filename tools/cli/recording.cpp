/*
 * Opens an EDF, EDF+ or BDF recording through EDFlib and hands its samples out as microvolt
 * floats. A Recording is used in a fixed order: the constructor opens the file and collects the
 * labels, select fixes the channels and their scales, and read then moves forward through the
 * file, counting in done_. RecordingSource sits on top of it, picks the channels, refills a chunk
 * of one second through read and deals that out one Sample event at a time. Sites the file lacks
 * keep a slot in each sample that stays at zero. Failures are thrown as Error.
 */
#include "recording.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <edflib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "edfheader.h"
#include "error.h"
#include "interrupt.h"

namespace tq::cli {
namespace {
std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
}  // namespace

namespace {

// Gives the fixed 256 bytes plus 256 for each signal, or an empty string when the file is shorter
// than 256 bytes or its signal count is out of range. A file that ends inside the signal part
// gives a shorter string, so the length has to be checked before indexing.
std::string readHeader(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::string h(256, '\0');
    if (!f.read(h.data(), 256)) return "";
    // The signal count is the last four characters of the fixed part; text that is no number reads
    // as 0 and is turned away. With 20 signals the whole header takes 256 + 256 * 20 = 5376 bytes.
    const long ns = std::strtol(h.substr(252, 4).c_str(), nullptr, 10);
    if (ns <= 0 || ns > EDFLIB_MAXSIGNALS) return "";
    h.resize(256 + 256 * static_cast<std::size_t>(ns));
    f.read(h.data() + 256, static_cast<std::streamsize>(h.size() - 256));
    h.resize(256 + static_cast<std::size_t>(f.gcount()));
    return h;
}

// An open file with no name: created unlinked (or unlinked at once where the
// filesystem cannot), so that nothing is left behind however the run ends.
struct UnnamedFile {
    int fd = -1;
    ~UnnamedFile() {
        if (fd >= 0) close(fd);
    }
    // A path that opens this file again, for a reader that takes only paths.
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

// A copy of the file with the given header ranges blanked, in the temporary directory.
void blankedCopy(const std::string &path, const std::vector<std::pair<std::size_t, std::size_t>> &ranges,
                 UnnamedFile &copy) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string where = "cannot make a temporary copy of " + path + " in " + dir.string() + " (set TMPDIR to a writable directory): ";
    // Not every filesystem supports O_TMPFILE, so a failure here falls through to a named file.
    // Mode 0600 keeps the copied recording from other users.
    copy.fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (copy.fd < 0) {
        std::string name = (dir / "taliqor-edf-XXXXXX").string();
        // mkostemp writes the name it chose over the X's in place, so the unlink below removes the
        // right file.
        copy.fd = mkostemp(name.data(), O_CLOEXEC);
        if (copy.fd < 0) throw Error(where + std::strerror(errno));
        unlink(name.c_str());
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    std::size_t at = 0;
    // The last block is usually short: read then fails, but gcount is above 0 and the block is
    // still copied.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        const std::size_t n = static_cast<std::size_t>(in.gcount());
        // The ranges are offsets in the file, while at is the offset of the first byte in buf, so
        // only the overlap is blanked. A range of 80 bytes from 1048570 loses 6 bytes in the first
        // block of 1048576 and the other 74 at the start of the next.
        for (const auto &[start, length] : ranges)
            for (std::size_t i = std::max(start, at); i < std::min(start + length, at + n); ++i) buf[i - at] = ' ';
        // A write may take fewer bytes than it was given, so it goes on from done until the block
        // is out.
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = write(copy.fd, buf.data() + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw Error(where + std::strerror(errno));
            done += static_cast<std::size_t>(w);
        }
        at += n;
    }
    if (in.bad()) throw Error("cannot read " + path);
}

}  // namespace

Recording::Recording(const std::string &path) : hdr_(std::make_unique<edf_hdr_struct>()) {
    // A FIFO or a device would block or never end; the reader opens the file
    // more than once, which only a regular file allows.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw Error(path + ": " + (errno == ENOENT ? std::string("no such file") : std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        throw Error(path + " is not a regular file (" +
                    (S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISDIR(st.st_mode) ? "a directory" : "a device or socket") +
                    "): save the recording to a file first, or feed live samples to taliqor stream");
    if (edfopen_file_readonly(path.c_str(), hdr_.get(), EDFLIB_DO_NOT_READ_ANNOTATIONS) != 0) {
        // EDFlib leaves its error code in filetype. It is saved before the second attempt reuses
        // hdr_, so if the copy fails too, the message gives the reason the user's own file was
        // refused.
        const int why = hdr_->filetype;
        const auto stray = why == EDFLIB_FILE_CONTAINS_FORMAT_ERRORS ? strayAnnotationFields(readHeader(path))
                                                                      : decltype(strayAnnotationFields("")){};
        if (stray.empty()) throw Error(path + ": " + edfOpenError(why));
        // Read a copy with those fields blank; it has no name, and goes when closed.
        UnnamedFile copy;
        blankedCopy(path, stray, copy);
        const int rc = edfopen_file_readonly(copy.path().c_str(), hdr_.get(), EDFLIB_DO_NOT_READ_ANNOTATIONS);
        if (rc != 0) throw Error(path + ": " + edfOpenError(why));
        std::fprintf(stderr,
                     "taliqor: note: %s: the annotation channel's transducer or prefilter field is not blank as "
                     "EDF+ requires; read as if it were\n",
                     path.c_str());
    }
    handle_ = hdr_->handle;
    // EDF pads labels with spaces; the padding is no part of the name.
    for (int i = 0; i < hdr_->edfsignals; ++i) labels_.push_back(trimmed(hdr_->signalparam[i].label));
}

Recording::~Recording() {
    if (handle_ >= 0) edfclose_file(handle_);
}

// Replaces any earlier selection but does not rewind done_, so it belongs before the first read.
// The pick must hold at least one signal, since read divides by their number, and each signal must
// be a valid index into labels_.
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
        // The shortest channel sets the length: signals of 5000 and 4800 samples give 4800. The
        // starting -1 stands for no channel seen yet.
        samples_ = samples_ < 0 ? p.smp_in_file : std::min(samples_, p.smp_in_file);
    }
    return rate;
}

long long Recording::read(std::span<float> frames) {
    const std::size_t nch = signal_.size();
    // Counts whole frames only. With 19 channels a span of 4864 floats asks for 256 samples per
    // channel, or for 10 when just 10 are left.
    const long long want = std::min<long long>(static_cast<long long>(frames.size() / nch), samples_ - done_);
    if (want <= 0) return 0;
    buffer_.resize(static_cast<std::size_t>(want));
    for (std::size_t c = 0; c < nch; ++c) {
        // EDFlib keeps a separate read position for each signal, so every selected channel must be
        // read by the same amount to stay aligned with the others.
        const int got = edfread_physical_samples(handle_, signal_[c], static_cast<int>(want), buffer_.data());
        // want never goes past samples_, so a short count is a failure and not the end of the
        // recording.
        if (got != want) throw Error("the recording could not be read past sample " + std::to_string(done_));
        for (long long i = 0; i < want; ++i)
            frames[static_cast<std::size_t>(i) * nch + c] = static_cast<float>(buffer_[i] * scale_[c]);
    }
    done_ += want;
    return want;
}

RecordingSource::RecordingSource(const std::string &path, const std::vector<std::string> &channels,
                                 bool allowMissingSites)
    : rec_(path) {
    const ChannelPick pick = pickChannels(rec_.labels(), channels, allowMissingSites);
    const std::size_t nch = pick.signal.size();
    requireVariantCount(nch);
    ChannelPick present;
    info_.positions = info_.feed = pick.position;
    for (std::size_t c = 0; c < nch; ++c) {
        info_.labels.push_back(pick.signal[c] < 0 ? "" : rec_.labels()[pick.signal[c]]);
        if (pick.signal[c] < 0) {
            info_.feed[c] = -1;
            continue;
        }
        present.signal.push_back(pick.signal[c]);
        present.position.push_back(pick.position[c]);
        // Read channels are packed, fed channels are not: if only channel 3 of 19 is missing,
        // slot_ holds 0, 1, 2, 4 and so on to 18, and sample_[3] is never written after it is
        // zeroed.
        slot_.push_back(static_cast<int>(c));
    }
    info_.name = std::filesystem::path(path).filename().string();
    info_.rate = rec_.select(present);
    info_.samples = rec_.samples();
    if (info_.samples <= 0) throw Error(path + ": the recording holds no samples");
    chunk_.resize(static_cast<std::size_t>(info_.rate) * slot_.size());
    sample_.assign(nch, 0.0f);
}

Event RecordingSource::next() {
    if (next_ == got_) {
        // Checked only when a new chunk is due, so a second already read is dealt out whole.
        // started_ leaves the check out before the first chunk.
        if (started_ && wasInterrupted()) throw Error("interrupted; no output written");
        started_ = true;
        got_ = rec_.read(chunk_);
        next_ = 0;
        // got_ and next_ are both 0 here, so a further call asks read again and gets the same
        // empty event.
        if (got_ == 0) return {};
    }
    const std::size_t nread = slot_.size();
    for (std::size_t c = 0; c < nread; ++c) sample_[slot_[c]] = chunk_[next_ * nread + c];
    ++next_;
    Event e;
    e.kind = Event::Kind::Sample;
    e.sample = sample_;
    return e;
}

}  // namespace tq::cli
