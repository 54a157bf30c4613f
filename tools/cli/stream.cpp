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
#include "output.h"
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
    const std::size_t nch = positions.size();
    if (nch != 2 && nch != 4 && nch != 19)
        throw Error("name 2, 4 or 19 channels with --channels, not " + std::to_string(nch));

    Fd in;
    if (!o.input.empty() && o.input != "-") {
        in.fd = ::open(o.input.c_str(), O_RDONLY);
        if (in.fd < 0) throw Error("cannot open " + o.input + ": " + std::strerror(errno));
        in.owned = true;
    }
    Session session(positions, o.subject.hardware, static_cast<int>(o.rate), o.subject.age, o.subject.eyesOpen,
                    o.subject.norms);
    if (!session.coverage().complete())
        std::fprintf(stderr, "taliqor: no norms for %s; their rows read 0.0 (--allow-missing-norms)\n",
                     session.coverage().missingText().c_str());
    // No summary here to say it: norms of a few people, or a provenance.json to mend, on standard error.
    if (const GroupRecordings g = groupRecordingsOf(session.coverage()); g.few() || g.fault)
        std::fprintf(stderr, "taliqor: %s\n", g.text().c_str());
    std::signal(SIGPIPE, SIG_IGN);  // a closed output shows up as EPIPE, reported below

    std::vector<float> sample(nch);
    const std::size_t bytes = nch * sizeof(float);
    long long frames = 0;
    while (true) {
        const std::size_t got = readFull(in.fd, reinterpret_cast<char *>(sample.data()), bytes);
        if (got == 0) break;
        if (got < bytes)
            throw Error("the input ended inside a frame (" + std::to_string(got) + " of " + std::to_string(bytes) +
                        " bytes) after " + std::to_string(frames) + " whole frames");
        const auto frame = session.compute(sample);
        writeAll(STDOUT_FILENO, reinterpret_cast<const char *>(frame.data()), frame.size_bytes(), frames);
        ++frames;
        if (wasInterrupted()) throw Error("interrupted after " + std::to_string(frames) + " frames");
    }
}

}  // namespace tq::cli
