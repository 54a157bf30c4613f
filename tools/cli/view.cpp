#include "view.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bands.h"
#include "error.h"
#include "labels.h"
#include "zreading.h"

namespace tq::cli {

namespace {

constexpr int kFramesPerSecond = 10;
constexpr auto kPublishTick = std::chrono::milliseconds(20);
constexpr auto kStatusEvery = std::chrono::milliseconds(500);
constexpr std::size_t kEventsKept = 16;  // a reader further behind skips to the newest
constexpr std::size_t kNoticesKept = 8;  // replayed to a page opened later
constexpr auto kLastEventsWait = std::chrono::milliseconds(1000);  // for open pages, when the view closes
constexpr auto kFeedbackEvery = std::chrono::milliseconds(100);      // the latest decision, 10 times a second
constexpr const char *kControlHeader = "X-Taliqor-Control";

bool isLoopback(const std::string &host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// Every JSON the view sends: bytes that are not UTF-8 become U+FFFD, NaN and
// infinities null.
std::string dumpJson(const nlohmann::json &j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The double whose shortest text is the float's shortest text, so that a
// frame's numbers are written as short as the float they are (0.1f as 0.1,
// not 0.10000000149011612).  NaN and infinities stay as they are.
double asShortDouble(float v) {
    if (!std::isfinite(v)) return v;
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    double d = v;
    std::from_chars(buf, end, d);
    return d;
}

std::string sseEvent(const char *name, const nlohmann::json &data) {
    return std::string("event: ") + name + "\ndata: " + dumpJson(data) + "\n\n";
}

std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "::ffff:127.0.0.1", as a dual-stack socket reports an IPv4 peer, as 127.0.0.1.
std::string_view unmapped(std::string_view addr) {
    constexpr std::string_view kMapped = "::ffff:";
    if (addr.size() > kMapped.size() && lowerCase(addr.substr(0, kMapped.size())) == kMapped &&
        addr.find('.') != std::string_view::npos)
        addr.remove_prefix(kMapped.size());
    return addr;
}

// An address or name as a Host header writes it: IPv6 in brackets.
std::string asHostName(std::string_view addr) {
    addr = unmapped(addr);
    if (addr.find(':') == std::string_view::npos) return lowerCase(addr);
    std::string bracketed = "[";
    return (bracketed += lowerCase(addr)) += ']';
}

// The name of a Host header value without its port; nothing when it is not
// NAME, NAME:PORT, [V6] or [V6]:PORT.
std::optional<std::string> hostName(std::string_view host) {
    std::size_t end = 0;
    if (host.starts_with('[')) {
        end = host.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        ++end;
    } else {
        end = std::min(host.find(':'), host.size());
    }
    const std::string_view name = host.substr(0, end), port = host.substr(end);
    if (name.empty() || name == "[]") return std::nullopt;
    if (!port.empty() && (port.size() < 2 || port[0] != ':' ||
                          !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })))
        return std::nullopt;
    return lowerCase(name);
}

// The names a request on a connection to localAddr may give in Host.
std::vector<std::string> viewHostNames(const ViewAddress &bound, std::string_view localAddr) {
    std::vector<std::string> names;
    auto add = [&](std::string_view n) {
        std::string h = asHostName(n);
        if (!h.empty() && std::find(names.begin(), names.end(), h) == names.end()) names.push_back(std::move(h));
    };
    add(bound.host);
    add(localAddr);
    if (isLoopback(std::string(unmapped(localAddr))))
        for (const char *n : {"localhost", "127.0.0.1", "::1"}) add(n);
    return names;
}

// The executable's folder, for the files installed or built beside it.
std::filesystem::path exeDir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

// Set on the listening thread while it refuses a connection beyond the limit.
thread_local bool tRefuseConnection = false;

// The view's connections: one thread per connection slot, so that an
// accepted connection is served at once; beyond the slots the listening
// thread itself answers 503 and closes the connection, without waiting for
// the request.
class ConnectionSlots : public httplib::TaskQueue {
public:
    explicit ConnectionSlots(int slots) {
        for (int i = 0; i < slots; ++i) threads_.emplace_back([this] { work(); });
    }

    void enqueue(std::function<void()> fn) override {
        {
            const std::lock_guard lock(mutex_);
            if (busy_ + jobs_.size() < threads_.size()) {
                jobs_.push_back(std::move(fn));
                ready_.notify_one();
                return;
            }
        }
        tRefuseConnection = true;
        fn();
        tRefuseConnection = false;
    }

    void shutdown() override {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        ready_.notify_all();
        for (std::thread &t : threads_) t.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                ++busy_;
            }
            fn();
            const std::lock_guard lock(mutex_);
            --busy_;
        }
    }

    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> jobs_;
    std::size_t busy_ = 0;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable ready_;
};

// A request's stream that gives no more than `budget` bytes, and nothing
// after `until`: a request line or header without end, or a body, cannot
// grow the process's memory, and a client that sends its request a byte at a
// time, each within the read timeout, cannot hold its connection for long.
class BoundedStream : public httplib::Stream {
public:
    BoundedStream(httplib::Stream &inner, std::size_t budget, std::chrono::steady_clock::time_point until)
        : inner_(inner), left_(budget), until_(until) {}
    bool is_readable() const override { return left_ > 0 && inner_.is_readable(); }
    bool is_writable() const override { return inner_.is_writable(); }
    ssize_t read(char *ptr, std::size_t size) override {
        if (left_ == 0 || std::chrono::steady_clock::now() >= until_) {
            cut_ = true;
            return -1;
        }
        const ssize_t n = inner_.read(ptr, std::min(size, left_));
        if (n > 0) left_ -= static_cast<std::size_t>(n);
        return n;
    }
    ssize_t write(const char *ptr, std::size_t size) override { return inner_.write(ptr, size); }
    void get_remote_ip_and_port(std::string &ip, int &port) const override { inner_.get_remote_ip_and_port(ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { inner_.get_local_ip_and_port(ip, port); }
    socket_t socket() const override { return inner_.socket(); }
    // Whether a read was refused: the rest of the connection is not worth reading.
    bool cut() const { return cut_; }

private:
    httplib::Stream &inner_;
    std::size_t left_;
    std::chrono::steady_clock::time_point until_;
    bool cut_ = false;
};

// httplib's server with the view's limits on each connection: how long it
// may stay idle, how many requests it may make, how many bytes and seconds
// one request may take, and a refusal beyond the connection slots.
// Keep-alive and timeouts are taken from the library's settings, set from
// the limits.
class ViewServer : public httplib::Server {
public:
    explicit ViewServer(const ViewLimits &limits) : limits_(limits) {
        set_read_timeout(limits.idleSeconds);
        set_keep_alive_timeout(limits.idleSeconds);
        set_keep_alive_max_count(static_cast<std::size_t>(std::max(1, limits.requestsPerConnection)));
        set_payload_max_length(limits.requestBytes);
        new_task_queue = [this] { return new ConnectionSlots(std::max(1, limits_.connections)); };
    }

    // After bind_to_port: room for more connections waiting to be accepted
    // than the library's 5, so that a burst (a page's files, or a flood
    // answered 503) is not met with dropped connection attempts, which
    // clients retry only a second later.
    void deepenBacklog() {
        [[maybe_unused]] const int r = ::listen(svr_sock_, SOMAXCONN);
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        bool ok = false;
        if (tRefuseConnection)
            refuse(sock);
        else
            ok = serve(sock);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    // Up to requestsPerConnection requests, each within idleSeconds of the last.
    bool serve(socket_t sock) {
        bool ok = false;
        for (std::size_t left = keep_alive_max_count_; left > 0 && requestComing(sock); --left) {
            bool closed = false, cut = false;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limits_.requestSeconds);
            // The library's socket stream with the server's timeouts, around one request.
            ok = httplib::detail::process_client_socket(
                sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
                [&](httplib::Stream &strm) {
                    BoundedStream bounded(strm, limits_.requestBytes, until);
                    const bool done = process_request(bounded, left == 1, closed, ignoreMultipleRanges);
                    cut = bounded.cut();
                    return done;
                });
            if (!ok || closed || cut) break;
        }
        return ok;
    }

    // Whether the client sends (or closes) within the keep-alive timeout;
    // false at once when the server stops.
    bool requestComing(socket_t sock) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        while (svr_sock_ != INVALID_SOCKET) {
            pollfd p{sock, POLLIN, 0};
            if (::poll(&p, 1, 100) != 0) return true;  // readable, closed or failed: the read will tell
            if (std::chrono::steady_clock::now() >= until) return false;
        }
        return false;
    }

    // A Range of several parts would make the library build the multipart
    // answer in memory, as large as the parts together: such a request gets
    // the whole file instead (200), as a server may.  The header goes too,
    // since the library answers 206 to a request that has one.
    static void ignoreMultipleRanges(httplib::Request &req) {
        if (req.ranges.size() <= 1) return;
        req.ranges.clear();
        req.headers.erase("Range");
    }

    // 503 on the listening thread: never waits, so it takes what the client
    // has sent already (to close without a reset) and writes what fits.
    void refuse(socket_t sock) const {
        char buf[4096];
        for (int i = 0; i < 4 && ::recv(sock, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
        }
        const std::string body = "the live view serves " + std::to_string(limits_.connections) +
                                 " connections at once; close another page or try again in a few seconds\n";
        const std::string text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                 "Content-Length: " + std::to_string(body.size()) +
                                 "\r\nRetry-After: " + std::to_string(limits_.idleSeconds) +
                                 "\r\nConnection: close\r\n\r\n" + body;
        [[maybe_unused]] const ssize_t n = ::send(sock, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    ViewLimits limits_;
};

}  // namespace

bool hostNamesView(std::string_view host, const ViewAddress &bound, std::string_view localAddr) {
    const auto name = hostName(host);
    if (!name) return false;
    const auto names = viewHostNames(bound, localAddr);
    return std::find(names.begin(), names.end(), *name) != names.end();
}

std::string controlRefusal(std::string_view remoteAddr, std::size_t controlHeaders, std::string_view controlHeader) {
    const std::string peer(unmapped(remoteAddr));
    if (peer == "localhost" || !isLoopback(peer))
        return "the controls answer this machine only (loopback), not " + peer.substr(0, 100);
    if (controlHeaders != 1 || controlHeader != "1")
        return std::string("a control needs the header ") + kControlHeader + ": 1 (the page's buttons send it)";
    return {};
}

ViewAddress parseViewAddress(const std::string &address) {
    ViewAddress a;
    std::string host = "127.0.0.1", port = address;
    if (address.starts_with("[")) {
        const auto close = address.find("]:");
        if (close == std::string::npos) throw Error("--view " + address + ": write an IPv6 address as [ADDR]:PORT, any other as HOST:PORT");
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else if (const auto colon = address.rfind(':'); colon != std::string::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    int p = -1;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    if (host.empty() || port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p < 1 ||
        p > 65535)
        throw Error("--view " + address + ": give PORT or HOST:PORT, for example 127.0.0.1:8080");
    a.host = host;
    a.port = p;
    a.loopback = isLoopback(host);
    return a;
}

std::string findWebRoot() {
    const std::filesystem::path dir = exeDir();
    const std::filesystem::path candidates[] = {dir / "web", dir / ".." / "share" / "taliqor" / "web",
                                                std::filesystem::path(TALIQOR_INSTALL_DATA) / "web"};
    std::string searched;
    for (const auto &c : candidates) {
        if (std::filesystem::exists(c / "index.html")) return c.lexically_normal().string();
        searched += (searched.empty() ? "" : ", ") + c.lexically_normal().string();
    }
    throw Error("cannot find the live view's page (index.html) in " + searched +
                "; build the taliqor target or reinstall the command");
}

struct LiveView::Impl {
    explicit Impl(const ViewLimits &l) : limits(l), server(l) {}

    ViewInfo info;
    ViewAddress address;
    ViewLimits limits;
    int perFrame = 1;

    // The displayed rows: zap and zrp (adjacent in the frame), then zco.
    std::size_t powerCells = 0, zcoFirst = 0, zcoCells = 0, cells = 0;

    // Scoring thread only: sums of the frame being reduced.
    std::vector<double> sum;
    std::vector<uint32_t> count;
    std::vector<uint8_t> flags;  // per channel, the artifact bits of the frame's samples ORed
    bool flagged = false;        // some sample of the frame came with flags
    long long samples = 0, frameFirst = 0;
    int inFrame = 0;
    double lastTimestamp = 0, lastLag = 0;
    std::atomic<long long> pushed{0};  // samples, for notice() from any thread

    // A triple buffer: the scoring thread fills back, swaps it with middle and
    // marks it fresh; the publisher swaps a fresh middle with front.
    struct Slot {
        std::vector<float> mean;
        std::vector<uint8_t> flags;  // empty when no sample of the frame came with flags
        long long first = 0, seq = 0;
        int count = 0;
        double timestamp = 0, lag = 0;
    };
    static constexpr int kFresh = 4;
    Slot slots[3];
    int back = 0, front = 1;
    std::atomic<int> middle{2};
    long long frameSeq = 0;

    // The latest training decision, by a triple buffer as the frames.
    ViewFeedback feedbackSlots[3];
    int feedbackBack = 0, feedbackFront = 1;
    std::atomic<int> feedbackMiddle{2};

    std::atomic<bool> present{true};
    std::atomic<bool> closing{false};  // the publisher's last round
    std::atomic<bool> stopping{false}, listenEnded{false};

    // Guarded by mutex: events for the page, newest last; the last notices,
    // for pages opened later; per open event stream, the last event written.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<long long, std::string>> events, notices;
    long long eventSeq = 0;
    std::list<long long> streams;

    ViewServer server;
    std::thread serverThread, publisherThread;

    std::string infoJson() const;
    std::string frameEvent(const Slot &s) const;
    void publish(std::string event, bool isNotice = false);
    void publishFreshFrame(long long &lastSamples);
    void publishFreshFeedback();
    void publisherLoop();
    void serveControl(const httplib::Request &req, httplib::Response &res) const;
    bool hostAllowed(const httplib::Request &req, httplib::Response &res) const;
    void serveEvents(httplib::Response &res);
    void waitForStreams(std::chrono::milliseconds most);
};

std::string LiveView::Impl::infoJson() const {
    const FrameLayout &l = info.layout;
    nlohmann::json sites = nlohmann::json::array(), bands = nlohmann::json::array();
    for (std::size_t i = 0; i < info.positions.size(); ++i) {
        const int p = info.positions[i];  // -1: a channel on no 10-20 site
        sites.push_back(p >= 0 ? std::string(positionName(p)) : "ch" + std::to_string(i + 1));
    }
    for (int k = 0; k < kColumns; ++k) bands.push_back(bandLabel(k) + " Hz");
    // Per displayed row whether the database has norms for it (1) or not (0).
    auto norms = [&](int measure) {
        nlohmann::json has = nlohmann::json::array();
        for (int r = 0; r < l.rowCount(measure); ++r) {
            const std::size_t row = static_cast<std::size_t>(l.firstRow(measure) + r);
            has.push_back(row < info.rowHasNorms.size() && info.rowHasNorms[row] == 0 ? 0 : 1);
        }
        return has;
    };
    const nlohmann::json j = {
        {"stream", info.streamName},
        {"sourceId", info.sourceId},
        {"rate", info.rate},
        {"age", info.subject.age},
        {"eyes", info.subject.eyesOpen ? "open" : "closed"},
        {"hardware", info.subject.hardware},
        {"provenance", info.normsProvenance},
        {"groupRecordings", groupRecordingsJson(info.groupRecordings)},
        // How the page reads a Z-score, from the numbers the command and its summary use.
        {"within", kWithinNormZ},
        {"colourLimit", kColourLimitZ},
        {"samplesPerFrame", perFrame},
        {"sites", std::move(sites)},
        {"bands", std::move(bands)},
        {"norms", {{"zap", norms(0)}, {"zrp", norms(1)}, {"zco", norms(4)}}},
    };
    if (info.training.empty()) return dumpJson(j);
    nlohmann::json withTraining = j;
    withTraining["training"] = nlohmann::json::parse(info.training);
    withTraining["controls"] = static_cast<bool>(info.control);
    return dumpJson(withTraining);
}

std::string LiveView::Impl::frameEvent(const Slot &s) const {
    const auto nch = static_cast<std::size_t>(info.layout.nch), npairs = static_cast<std::size_t>(info.layout.npairs);
    auto rows = [&](std::size_t first, std::size_t n) {
        nlohmann::json a = nlohmann::json::array();
        a.get_ref<nlohmann::json::array_t &>().reserve(n * kColumns);
        for (std::size_t i = 0; i < n * kColumns; ++i) a.push_back(asShortDouble(s.mean[first + i]));
        return a;
    };
    const nlohmann::json j = {
        {"seq", s.seq},
        {"first", s.first},
        {"count", s.count},
        {"t", s.timestamp},
        {"lag", s.lag},
        {"zap", rows(0, nch)},
        {"zrp", rows(nch * kColumns, nch)},
        {"zco", rows(powerCells, npairs)},
    };
    if (s.flags.empty()) return sseEvent("frame", j);
    nlohmann::json withFlags = j;
    withFlags["flags"] = s.flags;
    return sseEvent("frame", withFlags);
}

void LiveView::Impl::publish(std::string event, bool isNotice) {
    {
        const std::lock_guard lock(mutex);
        ++eventSeq;
        if (isNotice) {
            notices.emplace_back(eventSeq, event);
            if (notices.size() > kNoticesKept) notices.pop_front();
        }
        events.emplace_back(eventSeq, std::move(event));
        if (events.size() > kEventsKept) events.pop_front();
    }
    changed.notify_all();
}

void LiveView::Impl::publishFreshFrame(long long &lastSamples) {
    if (!(middle.load(std::memory_order_acquire) & kFresh)) return;
    front = middle.exchange(front, std::memory_order_acq_rel) & 3;
    publish(frameEvent(slots[front]));
    lastSamples = slots[front].first + slots[front].count;
}

void LiveView::Impl::publishFreshFeedback() {
    if (!(feedbackMiddle.load(std::memory_order_acquire) & kFresh)) return;
    feedbackFront = feedbackMiddle.exchange(feedbackFront, std::memory_order_acq_rel) & 3;
    const ViewFeedback &f = feedbackSlots[feedbackFront];
    const auto orNull = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
    publish(sseEvent("feedback", {{"sample", f.sample},
                                  {"block", f.block},
                                  {"within", f.within},
                                  {"targets", f.targets},
                                  {"share", orNull(f.share)},
                                  {"threshold", orNull(f.threshold)},
                                  {"required", orNull(f.required)},
                                  {"met", f.met},
                                  {"reward", f.reward},
                                  {"paused", f.paused},
                                  {"inhibit", f.inhibit},
                                  {"blockLeft", orNull(f.blockLeftSeconds)},
                                  {"blockRewardShare", orNull(f.blockRewardShare)}}));
}

void LiveView::Impl::publisherLoop() {
    auto nextStatus = std::chrono::steady_clock::now(), nextFeedback = nextStatus;
    long long lastSamples = -1;
    while (!closing.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(kPublishTick);
        publishFreshFrame(lastSamples);
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextFeedback) {
            nextFeedback = now + kFeedbackEvery;
            publishFreshFeedback();
        }
        if (now >= nextStatus) {
            nextStatus = now + kStatusEvery;
            publish(sseEvent("status", {{"present", present.load(std::memory_order_relaxed)},
                                        {"samples", lastSamples}}));
        }
    }
    // The frame finished last, however soon after it the view closes.
    publishFreshFrame(lastSamples);
    publishFreshFeedback();
}

// POST /control/ACTION: only from this machine, with the control header,
// and from no page of another origin.
void LiveView::Impl::serveControl(const httplib::Request &req, httplib::Response &res) const {
    std::string why = controlRefusal(req.remote_addr, req.get_header_value_count(kControlHeader),
                                     req.get_header_value(kControlHeader));
    if (why.empty() && req.has_header("Origin")) {
        const std::string origin = req.get_header_value("Origin");
        const std::size_t scheme = origin.find("://");
        if (scheme == std::string::npos ||
            !hostNamesView(std::string_view(origin).substr(scheme + 3), address, req.local_addr))
            why = "Origin: " + origin.substr(0, 100) + " is not this view's page";
    }
    res.set_header("Cache-Control", "no-store");
    if (!why.empty()) {
        res.status = 403;
        res.set_content("control refused: " + why + "\n", "text/plain; charset=utf-8");
        return;
    }
    const std::string action = req.matches[1];
    info.control(action);
    res.set_content(dumpJson({{"action", action}}), "application/json");
}

// Every path answers only requests that name this view in Host, so that a
// page of another site whose name is made to point here cannot read it.
// HTTP/1.0 has no Host; browsers always send one, so such a request is no
// browser page's and is served.
bool LiveView::Impl::hostAllowed(const httplib::Request &req, httplib::Response &res) const {
    const std::size_t hosts = req.get_header_value_count("Host");
    if (hosts == 0 && req.version == "HTTP/1.0") return true;
    if (hosts != 1) {
        res.status = 400;
        res.set_content("an HTTP/1.1 request needs one Host header\n", "text/plain; charset=utf-8");
        return false;
    }
    const std::string host = req.get_header_value("Host");
    if (hostNamesView(host, address, req.local_addr)) return true;
    std::string names;
    for (const std::string &n : viewHostNames(address, req.local_addr)) names += (names.empty() ? "" : ", ") + n;
    res.status = 403;
    res.set_content("Host: " + host.substr(0, 100) + " is not this live view; it answers requests for " + names +
                        " (any port) only: open " +
                        (address.loopback ? "http://127.0.0.1:" + std::to_string(address.port) + "/"
                                          : "the address given to --view") +
                        "\n",
                    "text/plain; charset=utf-8");
    return false;
}

void LiveView::Impl::serveEvents(httplib::Response &res) {
    std::list<long long>::iterator self;
    std::vector<std::string> replay;
    {
        const std::lock_guard lock(mutex);
        if (streams.size() >= static_cast<std::size_t>(std::max(0, limits.eventStreams))) {
            res.status = 503;
            res.set_header("Retry-After", "5");
            res.set_content("the live view serves " + std::to_string(limits.eventStreams) +
                                " event streams (/events) at once; close another page of it\n",
                            "text/plain; charset=utf-8");
            return;
        }
        // A new stream starts with the notices kept, then the newest event, then follows.
        const long long seen = std::max<long long>(0, eventSeq - 1);
        for (const auto &[seq, text] : notices)
            if (seq <= seen) replay.push_back(text);
        self = streams.insert(streams.end(), seen);
    }
    // Leaves the streams when the response goes, however the stream ended.
    struct Leave {
        Impl &v;
        std::list<long long>::iterator self;
        ~Leave() {
            {
                const std::lock_guard lock(v.mutex);
                v.streams.erase(self);
            }
            v.changed.notify_all();
        }
    };
    auto slot = std::make_shared<Leave>(*this, self);
    res.set_header("Cache-Control", "no-store");
    auto provide = [this, self, slot, replay = std::move(replay)](std::size_t, httplib::DataSink &sink) mutable {
        std::vector<std::string> out = std::move(replay);
        long long upTo = 0;
        {
            std::unique_lock lock(mutex);
            if (out.empty())
                changed.wait_for(lock, std::chrono::milliseconds(250),
                                 [&] { return stopping.load() || eventSeq > *self; });
            if (stopping.load() && eventSeq <= *self) {
                sink.done();
                return true;
            }
            for (const auto &[seq, text] : events)
                if (seq > *self) out.push_back(text);
            upTo = eventSeq;
        }
        if (out.empty()) return sink.write(": \n\n", 3);  // keeps the connection checked
        for (const std::string &text : out)
            if (!sink.write(text.data(), text.size())) return false;
        {
            const std::lock_guard lock(mutex);
            *self = upTo;
        }
        changed.notify_all();
        return true;
    };
    res.set_chunked_content_provider("text/event-stream", std::move(provide));
}

// Until every open event stream has written the newest event, or `most`.
void LiveView::Impl::waitForStreams(std::chrono::milliseconds most) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, most, [&] {
        return std::all_of(streams.begin(), streams.end(), [&](long long seen) { return seen >= eventSeq; });
    });
}

LiveView::LiveView(const std::string &address, ViewInfo info, const ViewLimits &limits)
    : impl_(std::make_unique<Impl>(limits)) {
    Impl &v = *impl_;
    v.address = parseViewAddress(address);
    const FrameLayout &l = info.layout;
    if (info.rate <= 0) throw Error("the live view needs the stream's rate");
    v.perFrame = std::max(1, static_cast<int>(std::lround(info.rate / kFramesPerSecond)));
    v.powerCells = static_cast<std::size_t>(2 * l.nch) * kColumns;
    v.zcoFirst = static_cast<std::size_t>(l.firstRow(4)) * kColumns;
    v.zcoCells = static_cast<std::size_t>(l.npairs) * kColumns;
    v.cells = v.powerCells + v.zcoCells;
    v.sum.assign(v.cells, 0.0);
    v.count.assign(v.cells, 0);
    v.flags.assign(static_cast<std::size_t>(l.nch), 0);
    for (auto &s : v.slots) {
        s.mean.assign(v.cells, 0.0f);
        s.flags.reserve(static_cast<std::size_t>(l.nch));
    }
    v.info = std::move(info);

    const std::string root = findWebRoot();
    if (!v.server.set_mount_point("/", root)) throw Error("cannot serve the live view's page from " + root);
    v.server.set_pre_routing_handler([&v](const httplib::Request &req, httplib::Response &res) {
        return v.hostAllowed(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                       : httplib::Server::HandlerResponse::Handled;
    });
    const std::string info_ = v.infoJson();
    v.server.Get("/info", [info_](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(info_, "application/json");
    });
    v.server.Get("/events", [&v](const httplib::Request &, httplib::Response &res) { v.serveEvents(res); });
    if (v.info.control)
        v.server.Post(R"(/control/(start|pause|next))",
                      [&v](const httplib::Request &req, httplib::Response &res) { v.serveControl(req, res); });
    if (!v.server.bind_to_port(v.address.host, v.address.port))
        throw Error("--view: cannot listen on " + v.address.host + ":" + std::to_string(v.address.port) +
                    " (in use, or not an address of this machine); choose another port");
    v.server.deepenBacklog();
    if (!v.address.loopback)
        std::fprintf(stderr,
                     "taliqor: warning: the live view listens on %s, reachable from other machines; the page "
                     "has no login, so anyone who can reach this address sees the session\n",
                     v.address.host.c_str());
    v.serverThread = std::thread([&v] {
        v.server.listen_after_bind();
        v.listenEnded = true;
    });
    // stop() only reaches a server that is already running: wait for it, so
    // that a view closed at once still ends.
    while (!v.server.is_running() && !v.listenEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    v.publisherThread = std::thread([&v] { v.publisherLoop(); });
}

LiveView::~LiveView() {
    Impl &v = *impl_;
    // The last frame is published, and open pages get it and the last notice
    // (the end of the run) before their streams end.
    v.closing = true;
    if (v.publisherThread.joinable()) v.publisherThread.join();
    v.waitForStreams(kLastEventsWait);
    v.stopping = true;
    v.changed.notify_all();
    v.server.stop();
    if (v.serverThread.joinable()) v.serverThread.join();
}

void LiveView::push(std::span<const float> frame, double timestamp, double lagSeconds,
                    std::span<const uint8_t> flags) noexcept {
    Impl &v = *impl_;
    auto add = [&](std::size_t at, const float *__restrict z, std::size_t n) {
        double *__restrict s = v.sum.data() + at;
        uint32_t *__restrict c = v.count.data() + at;
        for (std::size_t i = 0; i < n; ++i) {
            // NaN and infinities (exponent bits all set) add 0 and are not
            // counted; masked rather than branched, so the loop vectorises.
            const uint32_t bits = std::bit_cast<uint32_t>(z[i]);
            const uint32_t ok = (bits & 0x7f800000u) != 0x7f800000u;
            s[i] += double(std::bit_cast<float>(bits & (0u - ok)));
            c[i] += ok;
        }
    };
    add(0, frame.data(), v.powerCells);
    add(v.powerCells, frame.data() + v.zcoFirst, v.zcoCells);
    if (flags.size() == v.flags.size()) {
        for (std::size_t c = 0; c < flags.size(); ++c) v.flags[c] |= flags[c];
        v.flagged = true;
    }
    if (v.inFrame++ == 0) v.frameFirst = v.samples;
    ++v.samples;
    v.pushed.store(v.samples, std::memory_order_relaxed);
    v.lastTimestamp = timestamp;
    v.lastLag = lagSeconds;
    if (v.inFrame < v.perFrame) return;

    Impl::Slot &s = v.slots[v.back];
    for (std::size_t i = 0; i < v.cells; ++i) {
        s.mean[i] = v.count[i] ? static_cast<float>(v.sum[i] / v.count[i]) : std::nanf("");
        v.sum[i] = 0;
        v.count[i] = 0;
    }
    // Within the capacity reserved: no allocation.
    s.flags.clear();
    if (v.flagged) s.flags.assign(v.flags.begin(), v.flags.end());
    std::fill(v.flags.begin(), v.flags.end(), uint8_t{0});
    v.flagged = false;
    s.first = v.frameFirst;
    s.count = v.inFrame;
    s.seq = v.frameSeq++;
    s.timestamp = v.lastTimestamp;
    s.lag = v.lastLag;
    v.inFrame = 0;
    v.back = v.middle.exchange(v.back | Impl::kFresh, std::memory_order_acq_rel) & 3;
}

void LiveView::feedback(const ViewFeedback &f) noexcept {
    Impl &v = *impl_;
    v.feedbackSlots[v.feedbackBack] = f;
    v.feedbackBack = v.feedbackMiddle.exchange(v.feedbackBack | Impl::kFresh, std::memory_order_acq_rel) & 3;
}

void LiveView::setSourcePresent(bool present) noexcept { impl_->present.store(present, std::memory_order_relaxed); }

void LiveView::notice(const std::string &kind, const std::string &text,
                      const std::vector<std::pair<std::string, std::string>> &verdicts) {
    Impl &v = *impl_;
    const long long samples = v.pushed.load(std::memory_order_relaxed);
    nlohmann::json data = {{"kind", kind}, {"text", text}, {"samples", samples}};
    if (!verdicts.empty()) {
        nlohmann::json channels = nlohmann::json::array();
        for (const auto &[site, verdict] : verdicts) channels.push_back({{"site", site}, {"verdict", verdict}});
        data["channels"] = std::move(channels);
    }
    v.publish(sseEvent("notice", data), true);
}

std::string LiveView::url() const {
    const ViewAddress &a = impl_->address;
    const bool v6 = a.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port) + "/";
}

int LiveView::samplesPerFrame() const { return impl_->perFrame; }

}  // namespace tq::cli
