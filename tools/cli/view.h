// A live view of a running session in the browser: the command serves one
// page and pushes frames to it as Server-Sent Events.
//
// The scoring loop calls push() for every sample.  push() only adds the
// sample's Z-scores into preallocated sums; every 100 ms of samples it hands
// the finished mean frame to the server thread through a lock-free triple
// buffer.  It never blocks, allocates or makes a system call, so a slow or
// closed browser costs the session nothing.
//
// The server answers only requests that name this view in their Host header
// (a page of another site that rebinds its name to this address gets 403),
// holds a bounded number of connections and event streams, and times idle
// ones out; see ViewLimits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "provenance.h"
#include "session.h"

namespace tq::cli {

struct ViewInfo {
    std::string streamName, sourceId;  // of the input stream
    double rate = 0;                   // samples per second of the input
    SubjectOptions subject;
    std::string normsProvenance;  // one line on the normative database
    GroupRecordings groupRecordings;  // how many recordings built the norms of the subject's group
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

// Whether a request's Host header value names this view: the address given
// to --view, the address the connection came in on (localAddr, as the
// socket reports it), or, on a loopback connection, localhost, 127.0.0.1 and
// [::1].  The port is not compared; names compare case-insensitively; an
// IPv6 address must be in brackets.
bool hostNamesView(std::string_view host, const ViewAddress &bound, std::string_view localAddr);

// What the server holds at once.  Each connection has a thread of its own.
struct ViewLimits {
    int connections = 24;          // open at once; one more is answered 503 at once and closed
    int eventStreams = 4;          // /events readers at once (the rest stays for pages and /info); more: 503
    int idleSeconds = 3;           // for a request to start, and between the reads of one
    int requestSeconds = 10;       // for one request (line, headers, body) to arrive whole
    int requestsPerConnection = 20;  // then the connection is closed
    std::size_t requestBytes = 16384;  // request line, headers and body of one request
};

// Where the page's files are: beside the command in the build tree, or where
// it was installed.  Error naming the places searched when none holds them.
std::string findWebRoot();

class LiveView {
public:
    // Binds the address and starts serving; Error when it cannot.  Warns on
    // standard error when the address is not a loopback one.
    LiveView(const std::string &address, ViewInfo info, const ViewLimits &limits = {});
    ~LiveView();
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;

    // One sample's frame (layout.floats() values), its time stamp on the
    // source's clock and how far the session lags behind the source, in seconds.
    void push(std::span<const float> frame, double timestamp, double lagSeconds) noexcept;

    // False while the source is gone; the page shows a banner.
    void setSourcePresent(bool present) noexcept;

    // Something the page should show about the run (kind "gap", "gone",
    // "back" or "end", and a sentence), sent as an event `notice` with the
    // number of samples pushed so far.  For rare events, not per sample: it
    // allocates and takes a lock.  Any thread; a page opened later still gets
    // the last few.
    void notice(const std::string &kind, const std::string &text);

    // The URL to print for the user.
    std::string url() const;

    // Samples per displayed frame: rate / 10, at least one.
    int samplesPerFrame() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tq::cli
