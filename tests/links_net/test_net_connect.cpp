// Network link without a device: timings, the address check and Connect.
#include "Listener.h"
#include "support/RecordingTarget.h"

#include "links/NetPort.h"
#include "protocol/Session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

class NetConnect : public ::testing::Test {
protected:
    void SetUp() override { m_session.m_nLinkKind = LINK_NET; }
    // A link of this session to address.
    std::unique_ptr<CNetPort> LinkTo(const std::string& address, const NetTimings& timings) {
        auto link = std::make_unique<CNetPort>(m_session, timings);
        link->m_strIpAddress = address;
        return link;
    }
    CSession m_session;
    static NetTimings TimingsFor(int port) {
        NetTimings t = NetTimings{}.Scaled(0.05);
        t.port = port;
        return t;
    }
};

TEST(NetTimingsTest, DefaultsAreTheProgramsRealValues) {
    const NetTimings t;
    const struct {
        const char* name;
        int actual;
        int expected;
    } rows[] = {
        {"recvTimeoutMs", t.recvTimeoutMs, 2000},
        {"waitTimeoutMs", t.waitTimeoutMs, 2000},
        {"reconnectPauseMs", t.reconnectPauseMs, 2000},
        {"passPauseMs", t.passPauseMs, 20},
        {"recvPassPauseMs", t.recvPassPauseMs, 10},
        {"reconnectResetPauseMs", t.reconnectResetPauseMs, 10},
        {"closeResetPauseMs", t.closeResetPauseMs, 700},
        {"closeStopPollMs", t.closeStopPollMs, 20},
        {"retryLimit", t.retryLimit, 2},
        {"port", t.port, 8899},
        {"connectTimeoutMs", t.connectTimeoutMs, 2000},
        {"recvErrorLimit", t.recvErrorLimit, 3},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.actual, r.expected) << r.name;
    // Compared as text only: no test connects to the built-in default.
    EXPECT_STREQ(kDefaultIpAddress, "192.168.1.254");
}

TEST(NetTimingsTest, ScaledShrinksTimesAndKeepsCountsAndPort) {
    const NetTimings t = NetTimings{}.Scaled(0.1);
    EXPECT_EQ(t.recvTimeoutMs, 200);
    EXPECT_EQ(t.waitTimeoutMs, 200);
    EXPECT_EQ(t.reconnectPauseMs, 200);
    EXPECT_EQ(t.passPauseMs, 2);
    EXPECT_EQ(t.recvPassPauseMs, 1);
    EXPECT_EQ(t.reconnectResetPauseMs, 1);
    EXPECT_EQ(t.closeResetPauseMs, 70);
    EXPECT_EQ(t.closeStopPollMs, 2);
    EXPECT_EQ(t.connectTimeoutMs, 200);
    EXPECT_EQ(t.retryLimit, 2);
    EXPECT_EQ(t.recvErrorLimit, 3);
    EXPECT_EQ(t.port, 8899);

    // A tiny factor must not turn a time into 0: SO_RCVTIMEO 0 waits forever.
    const NetTimings tiny = NetTimings{}.Scaled(0.0001);
    for (int ms : {tiny.recvTimeoutMs, tiny.waitTimeoutMs, tiny.passPauseMs, tiny.closeStopPollMs,
                   tiny.connectTimeoutMs, tiny.reconnectResetPauseMs})
        EXPECT_GE(ms, 1);
}

TEST(NetAddress, OnlyStrictDottedIPv4TextIsTaken) {
    // Text checks only: nothing here opens a socket.
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"127.0.0.1", true},
        {"192.168.1.254", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"", false},
        {"1.2.3", false},
        {"256.1.1.1", false},
        {"1.2.3.256", false},
        {"1.2.3.4.5", false},
        {"1.2.3.4.", false},
        {".1.2.3", false},
        {"1..2.3", false},
        {"abc", false},
        {" 127.0.0.1", false},
        {"127.0.0.1 ", false},
        {"127.0.0.1\n", false},
        {std::string("127.0.0.1\0x", 11), false},
        {"127.1", false},
        {"0x7f.0.0.1", false},
        {"0177.0.0.1", false},
        {"127.0.0.01", false},
        {"2130706433", false},
        {"+1.2.3.4", false},
        {"1.2.3.-4", false},
        {"1.2.3.0004", false},
        {"::1", false},
        {std::string(5000, '1'), false},
        {"127.0.0.1" + std::string(5000, '.'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsDottedIPv4(c.text), c.ok) << '"' << c.text.substr(0, 40) << '"';
}

// Lenient parsers (inet_addr, inet_aton, a C-string view of the text) read each
// of these as 127.0.0.1: if one slipped through, the listener would see it.
TEST_F(NetConnect, MalformedAddressTextNeverReachesConnect) {
    nettest::Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.Ok());
    const std::string texts[] = {
        "",
        "127.1",
        "127.0.1",
        " 127.0.0.1",
        "127.0.0.1 ",
        "127.0.0.1\t",
        "0x7f.0.0.1",
        "0177.0.0.1",
        "127.0.0.01",
        "2130706433",
        "127.0.0.1.5",
        "256.0.0.1",
        std::string("127.0.0.1\0junk", 14),
        "127.0.0.1 " + std::string(5000, 'x'),
    };
    const int before = OpenDescriptors();
    for (const auto& text : texts) {
        const auto port = LinkTo(text, TimingsFor(listener.Port()));
        EXPECT_EQ(port->Connect(), FALSE) << '"' << text.substr(0, 40) << '"';
        EXPECT_FALSE(listener.Offered()) << '"' << text.substr(0, 40) << "\" reached connect";
    }
    EXPECT_EQ(OpenDescriptors(), before) << "a refused address left a socket behind";

    // The listener does see a proper address, so the check above can fail.
    const auto port = LinkTo("127.0.0.1", TimingsFor(listener.Port()));
    EXPECT_EQ(port->Connect(), TRUE);
    EXPECT_TRUE(WaitUntil([&] { return listener.Offered(); }, 2s));
    EXPECT_EQ(port->Close(), TRUE);
}

TEST_F(NetConnect, RefusedConnectionFailsCleanAndALaterConnectWorks) {
    const std::string address = "127.3.1.1";
    nettest::Listener server(address, /*listening=*/false);
    ASSERT_TRUE(server.Ok());
    CNetPort port(m_session, TimingsFor(server.Port()));
    port.m_strIpAddress = address;
    const int before = OpenDescriptors();
    EXPECT_EQ(port.Connect(), FALSE);
    EXPECT_EQ(port.Connect(), FALSE);
    EXPECT_EQ(OpenDescriptors(), before) << "a refused connection left a socket behind";

    // The same link object, once something listens on that port, starts clean.
    ASSERT_TRUE(server.Listen());
    EXPECT_EQ(port.Connect(), TRUE);
    EXPECT_EQ(OpenDescriptors(), before + 1);
    EXPECT_EQ(port.Connect(), TRUE) << "a second Connect replaces the first socket";
    EXPECT_EQ(OpenDescriptors(), before + 1);
    EXPECT_EQ(port.Close(), TRUE) << "Close without a worker";
    EXPECT_EQ(OpenDescriptors(), before);
}

// A peer whose accept queue is full drops the handshake: on loopback that is a
// black-holed address. Connect must give up after its time-out.
TEST_F(NetConnect, UnansweredHandshakeEndsAtTheConnectTimeout) {
    const std::string address = "127.3.1.2";
    nettest::Listener full(address, /*listening=*/true, /*backlog=*/0);
    ASSERT_TRUE(full.Ok());
    NetTimings t = TimingsFor(full.Port());
    t.connectTimeoutMs = 150;
    const auto first = LinkTo(address, t), second = LinkTo(address, t), third = LinkTo(address, t);
    // Fill the accept queue (backlog 0 still admits one, sometimes two).
    (void)first->Connect();
    (void)second->Connect();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(third->Connect(), FALSE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "connect was not bounded";
}

} // namespace
