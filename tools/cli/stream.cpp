// taliqor stream: float32 sample frames in, float32 Z-score frames out, one
// for one, flushed as each is computed.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "commands.h"
#include "edfheader.h"
#include "error.h"
#include "labels.h"
#include "interrupt.h"
#include "pipeline.h"
#include "session.h"

namespace tq::cli {

namespace {

// Fills buf from fd; returns the bytes read, short only at end of input.
std::size_t readFull(int fd, char *buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR && !wasInterrupted()) continue;
            if (errno == EINTR) throw Error("interrupted");
            throw Error(std::string("cannot read the input: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// Writes a whole frame; a reader that goes away ends the run, and so does an
// interrupt while the output is blocked (the signal breaks the write or poll).
void writeAll(int fd, const char *buf, std::size_t n, long long framesDone) {
    while (n > 0) {
        if (wasInterrupted()) throw Error("interrupted after " + std::to_string(framesDone) + " frames");
        const ssize_t w = ::write(fd, buf, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            if (errno == EPIPE)
                throw Error("the output was closed by its reader after " + std::to_string(framesDone) + " frames");
            throw Error(std::string("cannot write the output: ") + std::strerror(errno));
        }
        buf += w;
        n -= static_cast<std::size_t>(w);
    }
}

struct Fd {
    int fd = STDIN_FILENO;
    bool owned = false;
    ~Fd() {
        if (owned) ::close(fd);
    }
};

// Frames of float32 microvolt values, one per channel, from a file, FIFO or
// standard input.
class ByteSource : public Source {
public:
    ByteSource(const std::string &input, std::vector<int8_t> positions, int rate) : sample_(positions.size()) {
        info_.name = input.empty() ? "-" : input;
        info_.positions = info_.feed = std::move(positions);
        info_.labels.assign(info_.positions.size(), "");
        info_.rate = rate;
        if (!input.empty() && input != "-") {
            in_.fd = ::open(input.c_str(), O_RDONLY);
            if (in_.fd < 0) throw Error("cannot open " + input + ": " + std::strerror(errno));
            in_.owned = true;
        }
    }
    const SourceInfo &info() const override { return info_; }
    Event next() override {
        if (read_ > 0 && wasInterrupted()) throw Error("interrupted after " + std::to_string(read_) + " frames");
        const std::size_t bytes = sample_.size() * sizeof(float);
        const std::size_t got = readFull(in_.fd, reinterpret_cast<char *>(sample_.data()), bytes);
        if (got == 0) return {};
        if (got < bytes)
            throw Error("the input ended inside a frame (" + std::to_string(got) + " of " + std::to_string(bytes) +
                        " bytes) after " + std::to_string(read_) + " whole frames");
        ++read_;
        Event e;
        e.kind = Event::Kind::Sample;
        e.sample = sample_;
        return e;
    }

private:
    SourceInfo info_;
    Fd in_;
    std::vector<float> sample_;
    long long read_ = 0;
};

// Each frame to standard output as it is computed; what the database lacks
// for the subject on standard error first, as there is no summary to say it.
class FrameWriter : public Sink {
public:
    void begin(const FrameLayout &, const RunInfo &run) override {
        if (!run.norms.complete())
            std::fprintf(stderr, "taliqor: no norms for %s; their rows read 0.0 (--allow-missing-norms)\n",
                         run.norms.missingText().c_str());
        // Norms of a few people, or a provenance.json to mend.
        if (const GroupRecordings &g = *run.groupRecordings; g.few() || g.fault)
            std::fprintf(stderr, "taliqor: %s\n", g.text().c_str());
        std::signal(SIGPIPE, SIG_IGN);  // a closed output shows up as EPIPE, reported by writeAll
    }
    void frame(const FrameAt &at, std::span<const float> frame) override {
        writeAll(STDOUT_FILENO, reinterpret_cast<const char *>(frame.data()), frame.size_bytes(), at.sample);
    }
};

}  // namespace

void runStream(const StreamOptions &o) {
    static_assert(std::endian::native == std::endian::little, "frames are little-endian float32");
    checkRate(o.rate);
    std::vector<int8_t> positions;
    for (const std::string &label : o.channels) {
        const int p = montagePosition(label);
        if (p < 0) throw Error("unknown channel '" + label + "': not one of the 19 sites of the 10-20 system");
        if (std::find(positions.begin(), positions.end(), p) != positions.end())
            throw Error("channel '" + label + "' is named twice in --channels");
        positions.push_back(static_cast<int8_t>(p));
    }
    requireVariantCount(positions.size());

    ByteSource source(o.input, std::move(positions), static_cast<int>(o.rate));
    LibrarySessions sessions(o.subject, "stream");
    FrameWriter writer;
    Sink *const sinks[] = {&writer};
    const Ending ending = runPipeline(source, sessions, sinks);
    if (ending.error) std::rethrow_exception(ending.error);
    if (ending.failed) throw Error(ending.text);
}

}  // namespace tq::cli
