// --view ADDRESS: loopback unless another host is named, and a clear refusal
// of anything that is not PORT, HOST:PORT or [V6]:PORT.
#include <gtest/gtest.h>

#include "error.h"
#include "view.h"

namespace {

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

}  // namespace
