// --view ADDRESS: loopback unless another host is named, and a clear refusal
// of anything that is not PORT, HOST:PORT or [V6]:PORT; which Host headers
// name the view.
//
// ViewServer.*: a LiveView on 127.0.0.1 and clients that misbehave: pages of
// other sites (Host), idle or trickling connections, too many event streams,
// requests of many ranges, names that are no UTF-8.  They open sockets, so
// they run only in a network namespace with nothing but loopback
// (tests/lsl/loopback.sh; ctest's test view_server) and skip elsewhere.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "error.h"
#include "view.h"

// Allocations made by the calling thread, to see that push() makes none
// while the view's own threads go on allocating.
namespace {
thread_local long tAllocations = 0;
}  // namespace

// None of the three inlined, so that the compiler does not take free()
// after new, or delete after malloc(), for a mismatch.
[[gnu::noinline]] void *operator new(std::size_t n) {
    ++tAllocations;
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

using tq::cli::hostNamesView;
using tq::cli::parseViewAddress;

struct Good {
    const char *text, *host;
    int port;
    bool loopback;
};

TEST(ViewAddress, ParsesHostPortAndTellsLoopback) {
    const Good cases[] = {
        {"8080", "127.0.0.1", 8080, true},         {"127.0.0.1:8080", "127.0.0.1", 8080, true},
        {"127.0.0.2:1", "127.0.0.2", 1, true},     {"localhost:65535", "localhost", 65535, true},
        {"[::1]:8080", "::1", 8080, true},         {"0.0.0.0:8080", "0.0.0.0", 8080, false},
        {"192.168.1.5:80", "192.168.1.5", 80, false}, {"[::]:8080", "::", 8080, false},
        {"example.org:443", "example.org", 443, false},
    };
    for (const Good &c : cases) {
        const auto a = parseViewAddress(c.text);
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.loopback, c.loopback) << c.text;
    }
}

TEST(ViewAddress, RefusesWhatIsNoAddress) {
    for (const char *text : {"", "web", "127.0.0.1:", ":8080", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:80x",
                             "[::1]8080", "[::1]:", "-1"}) {
        try {
            parseViewAddress(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const tq::cli::Error &e) {
            EXPECT_NE(std::string(e.what()).find("HOST:PORT"), std::string::npos) << e.what();
        }
    }
}

struct HostCase {
    const char *host, *bound, *local;  // Host header, --view, the connection's local address
    bool named;
};

// A page of another site that points its name at the view sends that name;
// only the view's own address, the connection's address and, on loopback,
// the loopback names pass.
TEST(ViewHost, NamesOfThisViewPassOthersDoNot) {
    const HostCase cases[] = {
        {"127.0.0.1:8080", "8080", "127.0.0.1", true},
        {"127.0.0.1", "8080", "127.0.0.1", true},
        {"localhost:8080", "8080", "127.0.0.1", true},
        {"LocalHost:9", "8080", "127.0.0.1", true},
        {"[::1]:8080", "8080", "127.0.0.1", true},
        {"[::1]", "[::1]:8080", "::1", true},
        {"localhost", "localhost:8080", "::1", true},
        {"evil.example", "8080", "127.0.0.1", false},
        {"evil.example:8080", "8080", "127.0.0.1", false},
        {"127.0.0.1.evil.example", "8080", "127.0.0.1", false},
        {"localhost.evil.example:8080", "8080", "127.0.0.1", false},
        {"::1", "[::1]:8080", "::1", false},  // IPv6 without brackets
        {"[::1", "[::1]:8080", "::1", false},
        {"127.0.0.1:", "8080", "127.0.0.1", false},
        {"127.0.0.1:80x", "8080", "127.0.0.1", false},
        {"127.0.0.1:80:80", "8080", "127.0.0.1", false},
        {"", "8080", "127.0.0.1", false},
        {":8080", "8080", "127.0.0.1", false},
        // Bound to every address: the one the connection came in on, as a browser elsewhere writes it.
        {"192.168.1.5:8080", "0.0.0.0:8080", "192.168.1.5", true},
        {"192.168.1.5", "[::]:8080", "::ffff:192.168.1.5", true},
        {"[fe80::1]:8080", "[::]:8080", "fe80::1", true},
        {"192.168.1.6", "0.0.0.0:8080", "192.168.1.5", false},
        {"localhost", "0.0.0.0:8080", "192.168.1.5", false},
        {"localhost", "0.0.0.0:8080", "127.0.0.1", true},
        {"evil.example", "0.0.0.0:8080", "192.168.1.5", false},
        {"viewer.lan:8080", "viewer.lan:8080", "192.168.1.5", true},
        {"evil.example", "viewer.lan:8080", "192.168.1.5", false},
    };
    for (const HostCase &c : cases)
        EXPECT_EQ(hostNamesView(c.host, parseViewAddress(c.bound), c.local), c.named)
            << "Host: " << c.host << ", --view " << c.bound << ", local address " << c.local;
}

using tq::cli::LiveView;
using tq::cli::ViewInfo;
using tq::cli::ViewLimits;
using tq::cli::ViewFeedback;
using tq::cli::controlRefusal;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Which control requests may act: only from this machine, only with the
// header the page's buttons send (one of it, saying 1).
TEST(ViewControl, OnlyLoopbackWithTheControlHeader) {
    struct Case {
        const char *remote;
        std::size_t headers;
        const char *value;
        const char *refusal;  // part of the reason; "" when it may act
    };
    const Case cases[] = {
        {"127.0.0.1", 1, "1", ""},
        {"127.5.6.7", 1, "1", ""},
        {"::1", 1, "1", ""},
        {"::ffff:127.0.0.1", 1, "1", ""},
        {"192.168.1.20", 1, "1", "this machine only (loopback), not 192.168.1.20"},
        {"::ffff:10.0.0.1", 1, "1", "not 10.0.0.1"},
        {"fe80::1", 1, "1", "loopback"},
        {"128.0.0.1", 1, "1", "loopback"},
        {"", 1, "1", "loopback"},
        {"127.0.0.1", 0, "", "X-Taliqor-Control: 1"},
        {"127.0.0.1", 1, "0", "X-Taliqor-Control: 1"},
        {"127.0.0.1", 1, "1 ", "X-Taliqor-Control: 1"},
        {"127.0.0.1", 2, "1", "X-Taliqor-Control: 1"},
    };
    for (const Case &c : cases) {
        const std::string why = controlRefusal(c.remote, c.headers, c.value);
        if (*c.refusal == '\0')
            EXPECT_EQ(why, "") << c.remote << " " << c.headers << " " << c.value;
        else
            EXPECT_NE(why.find(c.refusal), std::string::npos)
                << c.remote << " " << c.headers << " '" << c.value << "': " << why;
    }
}

constexpr auto kPatience = std::chrono::seconds(10);  // for anything the server should do "soon"

// Whether every network device here is the loopback one: a namespace of
// tests/lsl/loopback.sh.
bool loopbackOnly() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool only = true;
    for (const ifaddrs *i = list; i; i = i->ifa_next) only = only && std::string(i->ifa_name) == "lo";
    freeifaddrs(list);
    return only;
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("no free port on 127.0.0.1");
    ::close(fd);
    return ntohs(a.sin_port);
}

// A raw client connection, for requests as a browser, a script or an
// attacker may write them.
class Conn {
public:
    explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    ~Conn() { ::close(fd_); }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    bool send(const std::string &text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }

    // What arrives until `enough` says so, the server closes or `patience` ends.
    std::string read(const std::function<bool(const std::string &)> &enough, Clock::duration patience = kPatience) {
        const auto until = Clock::now() + patience;
        while (!closed_ && !enough(got_) && Clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count()))) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                closed_ = true;
            else
                got_.append(buf, static_cast<std::size_t>(n));
        }
        return got_;
    }
    std::string readToEnd(Clock::duration patience = kPatience) {
        return read([](const std::string &) { return false; }, patience);
    }
    std::string readHead(Clock::duration patience = kPatience) {
        return read([](const std::string &t) { return t.find("\r\n\r\n") != std::string::npos; }, patience);
    }
    // Whether the server has closed the connection (what it sent first is read and kept).
    bool closed() const { return closed_; }

private:
    int fd_;
    std::string got_;
    bool closed_ = false;
};

// The status code of a response's text; 0 when there is none.
int statusOf(const std::string &response) {
    int code = 0;
    return std::sscanf(response.c_str(), "HTTP/1.%*d %d", &code) == 1 ? code : 0;
}
std::string bodyOf(const std::string &response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}
std::string get(const std::string &path, const std::string &host) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// The events of one /events stream, read on a thread of their own.
class EventReader {
public:
    explicit EventReader(int port) : thread_([this, port] { run(port); }) {}
    ~EventReader() {
        stop_ = true;
        thread_.join();
    }

    // The data of the next event `name` (after the one returned last), within `patience`.
    std::optional<Json> next(const std::string &name, Clock::duration patience = kPatience) {
        std::unique_lock lock(mutex_);
        std::optional<Json> found;
        std::size_t &at = taken_[name];
        changed_.wait_for(lock, patience, [&] {
            for (; at < events_.size() && !found; ++at)
                if (events_[at].first == name) found = Json::parse(events_[at].second);
            return found.has_value() || ended_;
        });
        return found;
    }

private:
    void run(int port) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        std::string buf;
        client.Get("/events", [&](const char *data, std::size_t n) {
            buf.append(data, n);
            for (std::size_t end; (end = buf.find("\n\n")) != std::string::npos; buf.erase(0, end + 2)) {
                std::string name, payload;
                std::istringstream block(buf.substr(0, end));
                for (std::string line; std::getline(block, line);) {
                    if (line.starts_with("event: ")) name = line.substr(7);
                    if (line.starts_with("data: ")) payload = line.substr(6);
                }
                if (name.empty()) continue;  // a comment that keeps the connection checked
                const std::lock_guard lock(mutex_);
                events_.emplace_back(name, payload);
                changed_.notify_all();
            }
            return !stop_;
        });
        const std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::map<std::string, std::size_t> taken_;  // per event name, how far next() has looked
    bool ended_ = false;
    std::thread thread_;
};

class ViewServer : public ::testing::Test {
protected:
    static constexpr int kRate = 100;  // 10 samples a frame

    void SetUp() override {
        if (!loopbackOnly())
            GTEST_SKIP() << "needs a network namespace with only loopback: run through tests/lsl/loopback.sh "
                            "(ctest -R view_server does)";
        port_ = freePort();
    }

    ViewInfo info(const std::string &streamName = "eeg") const {
        ViewInfo i;
        i.streamName = streamName;
        i.sourceId = "test";
        i.rate = kRate;
        i.positions = {0, 1};
        i.layout = tq::cli::FrameLayout::of(2);
        i.rowHasNorms.assign(static_cast<std::size_t>(i.layout.rows()), 1);
        return i;
    }
    std::unique_ptr<LiveView> start(const ViewLimits &limits = {}, const std::string &streamName = "eeg") {
        return std::make_unique<LiveView>("127.0.0.1:" + std::to_string(port_), info(streamName), limits);
    }
    std::string self() const { return "127.0.0.1:" + std::to_string(port_); }

    // A GET for `path`, asked again while the view answers 503 (it is full
    // for now), until another status or `patience` runs out.
    int statusOnceFree(const std::string &path, Clock::duration patience = kPatience) {
        const auto until = Clock::now() + patience;
        for (;;) {
            int status = 0;
            try {
                Conn c(port_);
                c.send(get(path, self()));
                status = statusOf(path == "/events" ? c.readHead() : c.readToEnd());
            } catch (const std::runtime_error &) {
            }
            if ((status != 503 && status != 0) || Clock::now() >= until) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    int port_ = 0;
};

// A page of another site whose name was pointed at this address sends its own
// name in Host: every path refuses it, the page and its files included.
TEST_F(ViewServer, RefusesRequestsForOtherHosts) {
    const auto view = start();
    struct Case {
        std::string request;
        int status;
    };
    const std::string port = std::to_string(port_);
    const Case cases[] = {
        {get("/info", self()), 200},
        {get("/info", "localhost:" + port), 200},
        {get("/info", "[::1]:" + port), 200},
        {get("/", self()), 200},
        {get("/info", "evil.example"), 403},
        {get("/info", "evil.example:" + port), 403},
        {get("/info", "127.0.0.1.evil.example:" + port), 403},
        {get("/", "evil.example:" + port), 403},
        {get("/index.html", "evil.example"), 403},
        {get("/view.js", "evil.example"), 403},
        {get("/events", "evil.example"), 403},
        {get("/no-such-file", "evil.example"), 403},
        {"GET /info HTTP/1.0\r\n\r\n", 200},  // no browser: every browser sends Host
        {"GET /info HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
        {"GET /info HTTP/1.1\r\nHost: " + self() + "\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 400},
    };
    for (const Case &c : cases) {
        Conn conn(port_);
        conn.send(c.request);
        const std::string response = conn.readToEnd();
        EXPECT_EQ(statusOf(response), c.status) << c.request << response;
        if (c.status == 403) {
            EXPECT_NE(bodyOf(response).find("127.0.0.1, localhost, [::1]"), std::string::npos) << response;
            EXPECT_EQ(response.find("\"stream\""), std::string::npos) << response;
        }
    }
    // The event stream too, for a page of this view.
    Conn events(port_);
    events.send(get("/events", self()));
    EXPECT_EQ(statusOf(events.readHead()), 200);
}

// Connections beyond the limit are told so at once; idle ones are closed
// after idleSeconds, so the view answers again.
TEST_F(ViewServer, IdleConnectionsAreClosedAndThoseBeyondTheLimitRefused) {
    ViewLimits limits;
    limits.connections = 6;
    limits.idleSeconds = 2;
    const auto view = start(limits);
    std::vector<std::unique_ptr<Conn>> idle, beyond;
    for (int i = 0; i < limits.connections; ++i) idle.push_back(std::make_unique<Conn>(port_));
    for (int i = 0; i < 4; ++i) beyond.push_back(std::make_unique<Conn>(port_));
    for (auto &c : beyond) {
        const std::string response = c->readToEnd(std::chrono::seconds(limits.idleSeconds));
        EXPECT_EQ(statusOf(response), 503) << response;
        EXPECT_NE(response.find("6 connections at once"), std::string::npos) << response;
        EXPECT_TRUE(c->closed());
    }
    for (auto &c : idle) {
        EXPECT_EQ(c->readToEnd(), "");
        EXPECT_TRUE(c->closed()) << "an idle connection is kept open";
    }
    EXPECT_EQ(statusOnceFree("/info"), 200);
}

// With the command's own limits: a flood of connections that send nothing
// leaves the view answering within seconds, and none of them stays open.
TEST_F(ViewServer, AFloodOfIdleConnectionsPasses) {
    const auto view = start();
    std::vector<std::unique_ptr<Conn>> flood;
    for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<Conn>(port_));
    EXPECT_EQ(statusOnceFree("/info"), 200);
    int open = 0;
    for (auto &c : flood) open += (c->readToEnd(), !c->closed());
    EXPECT_EQ(open, 0) << "connections still open after " << kPatience.count() << " s";
}

// A request sent a byte at a time, each just within the read timeout, is
// cut off after requestSeconds.
TEST_F(ViewServer, ARequestThatTricklesInIsCutOff) {
    ViewLimits limits;
    limits.idleSeconds = 2;
    limits.requestSeconds = 3;
    const auto view = start(limits);
    Conn c(port_);
    bool sent = c.send("GET /info HTTP/1.1\r\nHost: " + self() + "\r\nX-Slow: ");
    const auto until = Clock::now() + kPatience;
    while (sent && !c.closed() && Clock::now() < until) {
        c.read([](const std::string &) { return false; }, std::chrono::milliseconds(500));
        sent = c.send("a");
    }
    EXPECT_TRUE(c.closed() || !sent) << "a request trickling in for " << kPatience.count() << " s is still read";
}

// Event streams beyond eventStreams are refused; the pages and /info keep
// their share of the connections, and a stream closed gives its place back.
TEST_F(ViewServer, EventStreamsAreCappedAndLeaveRoomForTheRest) {
    const ViewLimits limits;
    const auto view = start();
    std::vector<std::unique_ptr<Conn>> readers;
    for (int i = 0; i < 3 * limits.eventStreams; ++i) {
        readers.push_back(std::make_unique<Conn>(port_));
        readers.back()->send(get("/events", self()));
    }
    int streaming = 0, refused = 0;
    for (auto &r : readers) {
        const std::string head = r->readHead();
        streaming += statusOf(head) == 200;
        refused += statusOf(head) == 503 && bodyOf(r->read([](const std::string &t) {
                                                return t.find("at once") != std::string::npos;
                                            })).find("event streams (/events) at once") != std::string::npos;
    }
    EXPECT_EQ(streaming, limits.eventStreams);
    EXPECT_EQ(refused, 2 * limits.eventStreams);
    Conn info(port_);
    info.send(get("/info", self()));
    EXPECT_EQ(statusOf(info.readToEnd()), 200) << "/info beside " << readers.size() << " event readers";
    readers.clear();
    EXPECT_EQ(statusOnceFree("/events"), 200) << "the places of closed streams are given back";
}

// A Range of many parts would have the whole multipart answer built in
// memory, as large as the parts together: such a request gets the file, once
// (200).  One range is served as asked (206).
TEST_F(ViewServer, ManyRangesGetTheWholeFileOnce) {
    const auto view = start();
    std::ifstream in(tq::cli::findWebRoot() + "/index.html", std::ios::binary);
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(page.size(), 100u);
    std::string many = "bytes=0-";
    for (int i = 1; i < 2700; ++i) many += ",0-";
    struct Case {
        std::string range;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"bytes=0-9", 206, page.substr(0, 10)},
        {"bytes=0-9,20-29", 200, page},
        {many, 200, page},
    };
    for (const Case &c : cases) {
        Conn conn(port_);
        conn.send("GET /index.html HTTP/1.1\r\nHost: " + self() + "\r\nRange: " + c.range +
                  "\r\nConnection: close\r\n\r\n");
        const std::string response = conn.readToEnd();
        EXPECT_EQ(statusOf(response), c.status) << c.range.substr(0, 40) << response.substr(0, 200);
        EXPECT_EQ(bodyOf(response).size(), c.body.size()) << c.range.substr(0, 40);
        EXPECT_TRUE(bodyOf(response) == c.body) << c.range.substr(0, 40);
    }
}

// Names from the stream (any bytes a source chose) and notices still make
// valid JSON: control characters escaped, bytes that are not UTF-8 as U+FFFD.
TEST_F(ViewServer, InfoAndNoticesAreValidJsonWhateverTheBytes) {
    const std::string name = "EEG \x01 \"q\" \\ \xff\xfe end";
    const auto view = start({}, name);
    Conn c(port_);
    c.send(get("/info", self()));
    const std::string body = bodyOf(c.readToEnd());
    Json info;
    ASSERT_NO_THROW(info = Json::parse(body)) << body;
    EXPECT_EQ(info["stream"], "EEG \x01 \"q\" \\ \xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_EQ(info["sites"], Json::array({"Fp1", "Fp2"}));

    view->notice("gone", "no samples from \xc3(\x02");
    view->notice("back", "samples again");
    EventReader late(port_);  // opened after both: gets them first
    const std::pair<const char *, const char *> sent[] = {{"gone", "no samples from \xEF\xBF\xBD(\x02"},
                                                          {"back", "samples again"}};
    for (const auto &[kind, text] : sent) {
        const auto n = late.next("notice");
        ASSERT_TRUE(n) << "no notice " << kind;
        EXPECT_EQ((*n)["kind"], kind);
        EXPECT_EQ((*n)["text"], text);
        EXPECT_EQ((*n)["samples"], 0);
        EXPECT_FALSE(n->contains("channels")) << "a notice without verdicts carries no channels";
    }
    // A signal check's verdicts go with its notice, in channel order.
    view->notice("signal-check", "1 of 2 channels look unusable: Fp2 (flat)", {{"Fp1", "fine"}, {"Fp2", "flat"}});
    const auto check = late.next("notice");
    ASSERT_TRUE(check) << "no signal-check notice";
    EXPECT_EQ((*check)["kind"], "signal-check");
    EXPECT_EQ((*check)["channels"], Json::parse(R"([{"site":"Fp1","verdict":"fine"},{"site":"Fp2","verdict":"flat"}])"));
}

// The page reads a Z-score as the command does: /info gives the bound of
// "within the norm" and the colour scale (zreading.h), and the page's files
// hold no figure of their own for them; it also gives how many recordings
// built the norms of the subject's group.
TEST_F(ViewServer, InfoGivesTheReadingOfAZScoreAndTheGroupsSize) {
    ViewInfo i = info();
    i.groupRecordings = {3, "", false};
    const LiveView view("127.0.0.1:" + std::to_string(port_), i);
    Conn c(port_);
    c.send(get("/info", self()));
    const Json j = Json::parse(bodyOf(c.readToEnd()));
    EXPECT_EQ(j["within"], 1.96);
    EXPECT_EQ(j["colourLimit"], 3.0);
    EXPECT_EQ(j["groupRecordings"]["count"], 3);
    EXPECT_EQ(j["groupRecordings"]["few"], true);
    EXPECT_NE(j["groupRecordings"]["text"].get<std::string>().find(
                  "Warning: the norms of this age group and eyes state were built from 3 recordings"),
              std::string::npos)
        << j["groupRecordings"];
    for (const char *file : {"/index.html", "/view.js", "/headmap.js"}) {
        Conn f(port_);
        f.send(get(file, self()));
        const std::string page = bodyOf(f.readToEnd());
        ASSERT_GT(page.size(), 100u) << file;
        EXPECT_EQ(page.find("1.96"), std::string::npos) << file << " holds a bound of its own";
        EXPECT_EQ(page.find("Z_LIMIT = 3"), std::string::npos) << file << " holds a colour scale of its own";
    }
}

// A frame is the mean of its samples' finite Z-scores, each written as the
// float it is; a cell without any finite sample, and a time that is not
// finite, are null.  Notices count the samples pushed before them.
TEST_F(ViewServer, FramesAndNoticesOnAnOpenStream) {
    const auto view = start();
    EventReader page(port_);
    ASSERT_TRUE(page.next("status")) << "the stream does not start";
    const ViewInfo i = info();
    const std::size_t zco = static_cast<std::size_t>(i.layout.firstRow(4) * tq::cli::kColumns);
    std::vector<float> frame(i.layout.floats(), 0.5f);
    frame[1] = NAN;
    frame[2] = 0.1f;
    frame[zco] = -3.25f;
    const int perFrame = view->samplesPerFrame();
    for (int s = 0; s < perFrame; ++s) {
        frame[0] = s % 2 ? 2.0f : 1.0f;
        view->push(frame, s < perFrame - 1 ? s / double(kRate) : INFINITY, NAN);
    }
    view->notice("gap", "a gap of 2.5 s");
    const auto f = page.next("frame");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["first"], 0);
    EXPECT_EQ((*f)["count"], perFrame);
    EXPECT_TRUE((*f)["t"].is_null());
    EXPECT_TRUE((*f)["lag"].is_null());
    EXPECT_EQ((*f)["zap"][0], 1.5);
    EXPECT_TRUE((*f)["zap"][1].is_null());
    EXPECT_EQ((*f)["zap"][2], 0.1);  // not 0.10000000149011612
    EXPECT_EQ((*f)["zap"][3], 0.5);
    EXPECT_EQ((*f)["zco"][0], -3.25);
    EXPECT_EQ((*f)["zap"].size(), 2u * tq::cli::kColumns);
    const auto n = page.next("notice");
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)["kind"], "gap");
    EXPECT_EQ((*n)["samples"], perFrame);
}

// What the view has when it closes reaches the open pages: the frame
// finished last and the notice of the end, however soon after them it closes.
TEST_F(ViewServer, ClosingDeliversTheLastFrameAndNotice) {
    auto view = start();
    EventReader page(port_);
    ASSERT_TRUE(page.next("status")) << "the stream does not start";
    const std::vector<float> frame(info().layout.floats(), 0.5f);
    const int perFrame = view->samplesPerFrame();
    for (int s = 0; s < 3 * perFrame; ++s) view->push(frame, s / double(kRate), 0.01);
    view->notice("end", "--seconds reached");
    view.reset();
    std::optional<Json> last;
    while (const auto f = page.next("frame")) last = f;  // some may be skipped for newer ones
    ASSERT_TRUE(last) << "no frame";
    EXPECT_EQ((*last)["first"], 2 * perFrame);
    const auto end = page.next("notice");
    ASSERT_TRUE(end) << "no notice";
    EXPECT_EQ((*end)["kind"], "end");
    EXPECT_EQ((*end)["samples"], 3 * perFrame);
}

// push() runs once per sample on the scoring thread: it adds and hands over,
// and allocates nothing, at the end of a frame neither.
TEST_F(ViewServer, PushAllocatesNothing) {
    const auto view = start();
    const std::vector<float> frame(info().layout.floats(), 0.5f);
    view->push(frame, 0, 0);
    const long before = tAllocations;
    for (int s = 1; s < 5 * view->samplesPerFrame(); ++s) view->push(frame, s / double(kRate), 0.01);
    EXPECT_EQ(tAllocations - before, 0);
}


// The training's controls: POST /control/start|pause|next reach the run only
// from this view's own page (Host, Origin), with the control header; a
// cross-site form (no custom header, another Origin) and other paths and
// methods are refused, and nothing refused reaches the run.
TEST_F(ViewServer, ControlsActOnlyForThisViewsPage) {
    std::mutex m;
    std::vector<std::string> acted;
    ViewInfo i = info();
    i.training = R"({"blocks": [{"name": "a", "kind": "training", "seconds": 1}]})";
    i.control = [&](const std::string &action) {
        const std::lock_guard lock(m);
        acted.push_back(action);
    };
    const auto view = std::make_unique<LiveView>(self(), std::move(i));
    const std::string port = std::to_string(port_);
    auto post = [&](const std::string &path, const std::string &host, const std::string &headers) {
        return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
               "Content-Length: 0\r\nConnection: close\r\n\r\n";
    };
    const std::string control = "X-Taliqor-Control: 1\r\n";
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    struct Case {
        std::string request;
        int status;
        const char *acts;  // the action it hands on; "" none
    };
    const Case cases[] = {
        {post("/control/pause", self(), control), 200, "pause"},
        {post("/control/next", "localhost:" + port, control + "Origin: http://localhost:" + port + "\r\n"), 200,
         "next"},
        {post("/control/start", self(), control + "Origin: http://" + self() + "\r\n"), 200, "start"},
        {post("/control/pause", self(), ""), 403, ""},
        {post("/control/pause", self(), form), 403, ""},  // a cross-site form post
        {post("/control/pause", self(), "X-Taliqor-Control: 0\r\n"), 403, ""},
        {post("/control/pause", self(), control + control), 403, ""},
        {post("/control/pause", "evil.example:" + port, control), 403, ""},
        {post("/control/pause", self(), control + "Origin: http://evil.example:" + port + "\r\n"), 403, ""},
        {post("/control/pause", self(), control + "Origin: null\r\n"), 403, ""},
        {post("/control/stop", self(), control), 404, ""},
        {post("/control/pause/x", self(), control), 404, ""},
        {get("/control/pause", self()), 404, ""},
    };
    std::vector<std::string> want;
    for (const Case &c : cases) {
        Conn conn(port_);
        conn.send(c.request);
        const std::string response = conn.readToEnd();
        EXPECT_EQ(statusOf(response), c.status) << c.request << response;
        if (*c.acts) {
            want.push_back(c.acts);
            EXPECT_EQ(Json::parse(bodyOf(response))["action"], c.acts) << response;
        }
    }
    const std::lock_guard lock(m);
    EXPECT_EQ(acted, want);
}

// A live run's view (no control handler) has no controls at all.
TEST_F(ViewServer, ALiveViewHasNoControls) {
    const auto view = start();
    Conn conn(port_);
    conn.send("POST /control/pause HTTP/1.1\r\nHost: " + self() +
              "\r\nX-Taliqor-Control: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(conn.readToEnd()), 404);
}

// A control from another machine is refused even with the right Host and
// header: the view listens on an address of this namespace that is not a
// loopback one, and the request comes from it.
TEST_F(ViewServer, ControlsRefuseAnotherMachine) {
    const char *kOther = "192.0.2.7";  // a documentation address, added to lo in this namespace only
    if (std::system("ip addr add 192.0.2.7/32 dev lo 2>/dev/null || ip addr show dev lo | grep -q 192.0.2.7") != 0)
        GTEST_SKIP() << "cannot add " << kOther << " to lo here (needs root in the test's network namespace)";
    std::atomic<int> acted{0};
    ViewInfo i = info();
    i.training = "{}";
    i.control = [&](const std::string &) { ++acted; };
    testing::internal::CaptureStderr();  // the warning about a non-loopback address
    const auto view = std::make_unique<LiveView>(std::string(kOther) + ":" + std::to_string(port_), std::move(i));
    testing::internal::GetCapturedStderr();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(inet_pton(AF_INET, kOther, &a.sin_addr), 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const std::string request = "POST /control/next HTTP/1.1\r\nHost: " + std::string(kOther) + ":" +
                                std::to_string(port_) +
                                "\r\nX-Taliqor-Control: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    std::string response;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(statusOf(response), 403) << response;
    EXPECT_NE(bodyOf(response).find("loopback"), std::string::npos) << response;
    EXPECT_EQ(acted.load(), 0);
}

// A training's decided frames reach the page as `feedback` events (the
// latest, at most ten a second), with null for what is not a number, and
// /info carries the training and says the controls are there.
TEST_F(ViewServer, FeedbackAndTrainingInfoReachThePage) {
    ViewInfo i = info();
    i.training = R"({"blocks": [{"name": "rest \u00e9", "kind": "rest", "seconds": 2}], "targets": []})";
    i.control = [](const std::string &) {};
    const auto view = std::make_unique<LiveView>(self(), std::move(i));
    Conn conn(port_);
    conn.send(get("/info", self()));
    const Json infoJson = Json::parse(bodyOf(conn.readToEnd()));
    EXPECT_EQ(infoJson["training"]["blocks"][0]["name"], "rest \u00e9");
    EXPECT_EQ(infoJson["controls"], true);

    EventReader page(port_);
    ASSERT_TRUE(page.next("status")) << "the stream does not start";
    ViewFeedback f;
    f.sample = 160;
    f.block = 0;
    f.within = 3;
    f.targets = 4;
    f.share = 0.75;
    f.threshold = 1.5;
    f.required = 0.7;
    f.met = true;
    f.reward = false;
    f.paused = true;
    f.inhibit = 1;
    f.blockLeftSeconds = 0.4;
    f.blockRewardShare = NAN;
    const long before = tAllocations;
    view->feedback(f);
    EXPECT_EQ(tAllocations - before, 0) << "feedback() allocated on the scoring thread";
    const auto got = page.next("feedback");
    ASSERT_TRUE(got) << "no feedback event";
    EXPECT_EQ((*got)["sample"], 160);
    EXPECT_EQ((*got)["block"], 0);
    EXPECT_EQ((*got)["within"], 3);
    EXPECT_EQ((*got)["share"], 0.75);
    EXPECT_EQ((*got)["paused"], true);
    EXPECT_EQ((*got)["reward"], false);
    EXPECT_EQ((*got)["inhibit"], 1);
    EXPECT_EQ((*got)["blockLeft"], 0.4);
    EXPECT_TRUE((*got)["blockRewardShare"].is_null());
}


// With an artifact detector, a frame says per channel which kinds of
// artifact its samples had (their flags ORed), and the next frame starts
// clean; without one, frames have no flags.  Flags cost push() no allocation.
TEST_F(ViewServer, FramesCarryTheirSamplesArtifactFlags) {
    const auto view = start();
    EventReader page(port_);
    ASSERT_TRUE(page.next("status")) << "the stream does not start";
    const std::vector<float> frame(info().layout.floats(), 0.5f);
    const int perFrame = view->samplesPerFrame();
    struct Case {
        std::vector<std::vector<uint8_t>> samples;  // the flags of each sample of one frame, cycled; {} none
        Json want;                                  // the frame's flags; null: none
    };
    const Case cases[] = {
        {{}, nullptr},
        {{{0, 0}}, Json::array({0, 0})},
        {{{1, 0}, {0, 0}, {4, 2}}, Json::array({5, 2})},
        {{{0, 32}}, Json::array({0, 32})},  // the frame before leaves nothing behind
    };
    long long s = 0;
    for (const Case &c : cases) {
        const long before = tAllocations;
        for (int i = 0; i < perFrame; ++i, ++s) {
            const std::span<const uint8_t> flags =
                c.samples.empty() ? std::span<const uint8_t>() : c.samples[std::size_t(i) % c.samples.size()];
            view->push(frame, double(s) / kRate, 0.0, flags);
        }
        EXPECT_EQ(tAllocations - before, 0) << "push() allocated with flags " << c.want;
        const auto f = page.next("frame");
        ASSERT_TRUE(f) << "no frame";
        if (c.want.is_null())
            EXPECT_FALSE(f->contains("flags")) << *f;
        else
            EXPECT_EQ((*f)["flags"], c.want);
    }
}

}  // namespace
