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
#include <functional>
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
    // A training run: a JSON object /info gives as "training" (the plan, the
    // targets); empty: none.
    std::string training;
    // The page's controls: POST /control/start, /control/pause or
    // /control/next (see controlRefusal) calls this with "start", "pause" or
    // "next" on a server thread.  Unset: no controls, those paths are 404.
    std::function<void(const std::string &action)> control;
};

// One decided frame of a training run, as the page shows it.
struct ViewFeedback {
    long long sample = 0;
    int block = -1;  // into /info's training.blocks; -1 past the plan
    int within = 0, targets = 0;
    double share = 0, threshold = 0, required = 0;
    bool met = false, reward = false, paused = false;
    int inhibit = -1;             // the first that fired, into training.inhibits; -1 none
    double blockLeftSeconds = 0;  // of the block's planned time
    double blockRewardShare = 0;  // rewarded frames / frames of the block so far
};

// Why a control request is refused, or empty when it may act: it must come
// from a loopback address (remoteAddr, as the socket reports it) and carry
// exactly one header X-Taliqor-Control: 1.  A page of another site cannot
// send that header (it needs a CORS preflight, which the view never grants)
// and a form cannot send it at all; with the Host check that every request
// passes, a cross-site form post or script is refused.  (The server also
// refuses a request whose Origin, when sent, names another host.)
std::string controlRefusal(std::string_view remoteAddr, std::size_t controlHeaders, std::string_view controlHeader);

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
    // source's clock and how far the session lags behind the source, in
    // seconds, and the artifact detector's flags of the sample, one byte per
    // channel (artifacts.h; empty: no detector).  A displayed frame carries
    // per channel its samples' flags ORed, as `flags`, when any came with flags.
    void push(std::span<const float> frame, double timestamp, double lagSeconds,
              std::span<const uint8_t> flags = {}) noexcept;

    // A training run's decided frame: the latest is sent to the page as an
    // event `feedback` at most 10 times a second.  Like push(), it never
    // blocks, allocates or makes a system call.
    void feedback(const ViewFeedback &f) noexcept;

    // False while the source is gone; the page shows a banner.
    void setSourcePresent(bool present) noexcept;

    // Something the page should show about the run (kind "gap", "gone",
    // "back" or "end", and a sentence), sent as an event `notice` with the
    // number of samples pushed so far.  For rare events, not per sample: it
    // allocates and takes a lock.  Any thread; a page opened later still gets
    // the last few.
    // verdicts: a signal check's site and verdict per channel, sent as
    // `channels` (the page marks the channels that are not "fine").
    void notice(const std::string &kind, const std::string &text,
                const std::vector<std::pair<std::string, std::string>> &verdicts = {});

    // The URL to print for the user.
    std::string url() const;

    // Samples per displayed frame: rate / 10, at least one.
    int samplesPerFrame() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tq::cli
