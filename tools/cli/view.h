// A live view of a running session in the browser: the command serves one
// page and pushes frames to it as Server-Sent Events.
//
// The scoring loop calls push() for every sample.  push() only adds the
// sample's Z-scores into preallocated sums; every 100 ms of samples it hands
// the finished mean frame to the server thread through a lock-free triple
// buffer.  It never blocks, allocates or makes a system call, so a slow or
// closed browser costs the session nothing.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "commands.h"
#include "session.h"

namespace tq::cli {

struct ViewInfo {
    std::string streamName, sourceId;  // of the input stream
    double rate = 0;                   // samples per second of the input
    SubjectOptions subject;
    std::string normsProvenance;  // one line on the normative database
    std::vector<int8_t> positions;  // montage positions, in feed order
    FrameLayout layout;
    std::vector<uint8_t> rowHasNorms;  // per frame row; 0: the database has no norms for it
};

// "PORT", "HOST:PORT" or "[V6]:PORT" to the host and port to bind; the host
// defaults to 127.0.0.1.  Error on anything else.
struct ViewAddress {
    std::string host;
    int port = 0;
    bool loopback = true;
};
ViewAddress parseViewAddress(const std::string &address);

// Where the page's files are: beside the command in the build tree, or where
// it was installed.  Error naming the places searched when none holds them.
std::string findWebRoot();

class LiveView {
public:
    // Binds the address and starts serving; Error when it cannot.  Warns on
    // standard error when the address is not a loopback one.
    LiveView(const std::string &address, ViewInfo info);
    ~LiveView();
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;

    // One sample's frame (layout.floats() values), its time stamp on the
    // source's clock and how far the session lags behind the source, in seconds.
    void push(std::span<const float> frame, double timestamp, double lagSeconds) noexcept;

    // False while the source is gone; the page shows a banner.
    void setSourcePresent(bool present) noexcept;

    // The URL to print for the user.
    std::string url() const;

    // Samples per displayed frame: rate / 10, at least one.
    int samplesPerFrame() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tq::cli
