#include "view.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "bands.h"
#include "error.h"
#include "json.h"
#include "labels.h"

namespace tq::cli {

namespace {

constexpr int kFramesPerSecond = 10;
constexpr auto kPublishTick = std::chrono::milliseconds(20);
constexpr auto kStatusEvery = std::chrono::milliseconds(500);
constexpr std::size_t kEventsKept = 16;  // a reader further behind skips to the newest

bool isLoopback(const std::string &host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

void appendJsonString(std::string &out, const std::string &s) { out += jsonString(s); }

// Shortest text that reads back as the same float; NaN as null.
void appendNumber(std::string &out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v));
    out.append(buf, r.ptr);
}

void appendDouble(std::string &out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The executable's folder, for the files installed or built beside it.
std::filesystem::path exeDir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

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
    ViewInfo info;
    ViewAddress address;
    int perFrame = 1;

    // The displayed rows: zap and zrp (adjacent in the frame), then zco.
    std::size_t powerCells = 0, zcoFirst = 0, zcoCells = 0, cells = 0;

    // Scoring thread only: sums of the frame being reduced.
    std::vector<double> sum;
    std::vector<uint32_t> count;
    long long samples = 0, frameFirst = 0;
    int inFrame = 0;
    double lastTimestamp = 0, lastLag = 0;

    // A triple buffer: the scoring thread fills back, swaps it with middle and
    // marks it fresh; the publisher swaps a fresh middle with front.
    struct Slot {
        std::vector<float> mean;
        long long first = 0, seq = 0;
        int count = 0;
        double timestamp = 0, lag = 0;
    };
    static constexpr int kFresh = 4;
    Slot slots[3];
    int back = 0, front = 1;
    std::atomic<int> middle{2};
    long long frameSeq = 0;

    std::atomic<bool> present{true};
    std::atomic<bool> stopping{false}, listenEnded{false};

    // Events for the page, newest last; guarded by mutex.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<long long, std::string>> events;
    long long eventSeq = 0;

    httplib::Server server;
    std::thread serverThread, publisherThread;

    std::string infoJson() const;
    std::string frameEvent(const Slot &s) const;
    void publish(std::string event);
    void publisherLoop();
    void serveEvents(httplib::Response &res);
};

std::string LiveView::Impl::infoJson() const {
    const FrameLayout &l = info.layout;
    std::string j = "{\"stream\":";
    appendJsonString(j, info.streamName);
    j += ",\"sourceId\":";
    appendJsonString(j, info.sourceId);
    j += ",\"rate\":";
    appendDouble(j, info.rate);
    j += ",\"age\":";
    appendDouble(j, info.subject.age);
    j += ",\"eyes\":\"";
    j += info.subject.eyesOpen ? "open" : "closed";
    j += "\",\"hardware\":" + std::to_string(info.subject.hardware);
    j += ",\"provenance\":";
    appendJsonString(j, info.normsProvenance);
    j += ",\"samplesPerFrame\":" + std::to_string(perFrame);
    j += ",\"sites\":[";
    for (std::size_t i = 0; i < info.positions.size(); ++i) {
        if (i) j += ',';
        const int p = info.positions[i];  // -1: a channel on no 10-20 site
        appendJsonString(j, p >= 0 ? std::string(positionName(p)) : "ch" + std::to_string(i + 1));
    }
    j += "],\"bands\":[";
    for (int k = 0; k < kColumns; ++k) {
        if (k) j += ',';
        appendJsonString(j, bandLabel(k) + " Hz");
    }
    // Per displayed row whether the database has norms for it.
    auto norms = [&](int measure) {
        std::string s = "[";
        for (int r = 0; r < l.rowCount(measure); ++r) {
            const std::size_t row = static_cast<std::size_t>(l.firstRow(measure) + r);
            if (r) s += ',';
            s += row < info.rowHasNorms.size() && info.rowHasNorms[row] == 0 ? '0' : '1';
        }
        return s + "]";
    };
    j += "],\"norms\":{\"zap\":" + norms(0) + ",\"zrp\":" + norms(1) + ",\"zco\":" + norms(4) + "}}";
    return j;
}

std::string LiveView::Impl::frameEvent(const Slot &s) const {
    const int nch = info.layout.nch, npairs = info.layout.npairs;
    std::string e;
    e.reserve(16 * cells + 256);
    e += "event: frame\ndata: {\"seq\":" + std::to_string(s.seq) + ",\"first\":" + std::to_string(s.first) +
         ",\"count\":" + std::to_string(s.count) + ",\"t\":";
    appendDouble(e, s.timestamp);
    e += ",\"lag\":";
    appendDouble(e, s.lag);
    auto rows = [&](const char *name, std::size_t first, int n) {
        e += ",\"";
        e += name;
        e += "\":[";
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) * kColumns; ++i) {
            if (i) e += ',';
            appendNumber(e, s.mean[first + i]);
        }
        e += ']';
    };
    rows("zap", 0, nch);
    rows("zrp", static_cast<std::size_t>(nch) * kColumns, nch);
    rows("zco", powerCells, npairs);
    e += "}\n\n";
    return e;
}

void LiveView::Impl::publish(std::string event) {
    {
        const std::lock_guard lock(mutex);
        events.emplace_back(++eventSeq, std::move(event));
        if (events.size() > kEventsKept) events.pop_front();
    }
    changed.notify_all();
}

void LiveView::Impl::publisherLoop() {
    auto nextStatus = std::chrono::steady_clock::now();
    long long lastSamples = -1;
    while (!stopping.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(kPublishTick);
        if (middle.load(std::memory_order_acquire) & kFresh) {
            front = middle.exchange(front, std::memory_order_acq_rel) & 3;
            publish(frameEvent(slots[front]));
            lastSamples = slots[front].first + slots[front].count;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextStatus) {
            nextStatus = now + kStatusEvery;
            publish(std::string("event: status\ndata: {\"present\":") +
                    (present.load(std::memory_order_relaxed) ? "true" : "false") +
                    ",\"samples\":" + std::to_string(lastSamples) + "}\n\n");
        }
    }
    changed.notify_all();
}

void LiveView::Impl::serveEvents(httplib::Response &res) {
    res.set_header("Cache-Control", "no-store");
    // Each request starts with the newest event, then follows.
    auto seen = std::make_shared<long long>(-1);
    res.set_chunked_content_provider("text/event-stream", [this, seen](std::size_t, httplib::DataSink &sink) {
        std::vector<std::string> out;
        {
            std::unique_lock lock(mutex);
            if (*seen < 0) *seen = std::max<long long>(0, eventSeq - 1);
            changed.wait_for(lock, std::chrono::milliseconds(250),
                             [&] { return stopping.load() || eventSeq > *seen; });
            if (stopping.load()) {
                sink.done();
                return true;
            }
            for (const auto &[seq, text] : events)
                if (seq > *seen) out.push_back(text);
            *seen = eventSeq;
        }
        if (out.empty()) return sink.write(": \n\n", 3);  // keeps the connection checked
        for (const std::string &text : out)
            if (!sink.write(text.data(), text.size())) return false;
        return true;
    });
}

LiveView::LiveView(const std::string &address, ViewInfo info) : impl_(std::make_unique<Impl>()) {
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
    for (auto &s : v.slots) s.mean.assign(v.cells, 0.0f);
    v.info = std::move(info);

    const std::string root = findWebRoot();
    if (!v.server.set_mount_point("/", root)) throw Error("cannot serve the live view's page from " + root);
    const std::string info_ = v.infoJson();
    v.server.Get("/info", [info_](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(info_, "application/json");
    });
    v.server.Get("/events", [&v](const httplib::Request &, httplib::Response &res) { v.serveEvents(res); });
    if (!v.server.bind_to_port(v.address.host, v.address.port))
        throw Error("--view: cannot listen on " + v.address.host + ":" + std::to_string(v.address.port) +
                    " (in use, or not an address of this machine); choose another port");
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
    v.stopping = true;
    v.changed.notify_all();
    v.server.stop();
    if (v.serverThread.joinable()) v.serverThread.join();
    if (v.publisherThread.joinable()) v.publisherThread.join();
}

void LiveView::push(std::span<const float> frame, double timestamp, double lagSeconds) noexcept {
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
    if (v.inFrame++ == 0) v.frameFirst = v.samples;
    ++v.samples;
    v.lastTimestamp = timestamp;
    v.lastLag = lagSeconds;
    if (v.inFrame < v.perFrame) return;

    Impl::Slot &s = v.slots[v.back];
    for (std::size_t i = 0; i < v.cells; ++i) {
        s.mean[i] = v.count[i] ? static_cast<float>(v.sum[i] / v.count[i]) : std::nanf("");
        v.sum[i] = 0;
        v.count[i] = 0;
    }
    s.first = v.frameFirst;
    s.count = v.inFrame;
    s.seq = v.frameSeq++;
    s.timestamp = v.lastTimestamp;
    s.lag = v.lastLag;
    v.inFrame = 0;
    v.back = v.middle.exchange(v.back | Impl::kFresh, std::memory_order_acq_rel) & 3;
}

void LiveView::setSourcePresent(bool present) noexcept { impl_->present.store(present, std::memory_order_relaxed); }

std::string LiveView::url() const {
    const ViewAddress &a = impl_->address;
    const bool v6 = a.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port) + "/";
}

int LiveView::samplesPerFrame() const { return impl_->perFrame; }

}  // namespace tq::cli
