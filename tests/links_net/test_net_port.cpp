// Network link worker against the device simulator over loopback TCP, with
// timings scaled down: queries, split replies, queue order, switching, and the
// failure paths (silent device, closing peer, bad reply, SIGPIPE, Close).
#include "Listener.h"
#include "support/ProtocolFixture.h"

#include "links/NetPort.h"
#include "platform/Lock.h"
#include "platform/Thread.h"
#include "platform/WaitList.h"
#include "protocol/FrameTap.h"
#include "sim/KxDevice.h"
#include "sim/TcpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kScale = 0.05; // 2000 ms waits become 100 ms
constexpr auto kBound = 5s;     // no scenario here needs more
constexpr std::size_t kRequestSize = 29;

struct SeenRequest {
    kxsim::Bytes frame;
    Clock::time_point at;
};

// Each test its own loopback address, derived from its name.
std::string AddressForThisTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::size_t h =
        std::hash<std::string>{}(std::string(info->test_suite_name()) + "." + info->name());
    return "127.3." + std::to_string((h >> 8) % 256) + "." + std::to_string(h % 254 + 1);
}

class NetLink : public ProtocolFixture {
protected:
    void SetUp() override {
        ProtocolFixture::SetUp();
        m_session.m_nLinkKind = LINK_NET;
        m_session.SyncState(1); // as after an accepted version: polls are queries until a click
        m_address = AddressForThisTest();
        m_device.SetHost(true);
        m_device.SetFrameObserver([this](bool incoming, const kxsim::Bytes& frame) {
            if (incoming)
                OnRequest(frame);
        });
        ASSERT_TRUE(m_server.Start(m_address, 0)) << m_server.Error();
        m_timings = NetTimings{}.Scaled(kScale);
        m_timings.port = m_server.Port();
    }

    void TearDown() override {
        m_link.reset(); // stops the worker before the fixture drops the queue
        m_server.Stop();
        ProtocolFixture::TearDown();
    }

    // A link of the fixture's session to the test's address.
    std::unique_ptr<CNetPort> MakeLink() {
        auto link = std::make_unique<CNetPort>(m_session, m_timings);
        link->m_strIpAddress = m_address;
        return link;
    }

    // The window's order: connect, empty the queue, queue, start the worker.
    void OpenAndStart(std::initializer_list<BYTE> queued = {SUBJ_VERSION}) {
        m_link = MakeLink();
        ASSERT_EQ(m_link->Connect(), TRUE);
        m_command.ClearRequests();
        for (BYTE subject : queued)
            QueueRequest(subject);
        EXPECT_EQ(m_link->StartThread(), TRUE);
    }

    // Runs `action` on the server thread once the device has answered (or
    // ignored) request number n (1-based, over every connection), before that
    // answer goes out: so it takes effect from request n + 1 on.
    void AfterRequest(int n, std::function<void()> action) {
        std::lock_guard<std::mutex> lock(m_trafficMutex);
        m_afterRequest[n] = std::move(action);
    }
    void IgnoreNext(int count) {
        kxsim::Faults f = m_device.GetFaults();
        f.silentNext = count;
        m_device.SetFaults(f);
    }

    std::vector<SeenRequest> Requests() const {
        std::lock_guard<std::mutex> lock(m_trafficMutex);
        return m_requests;
    }
    bool WaitForRequests(std::size_t n) const {
        return WaitUntil([&] { return Requests().size() >= n; }, kBound);
    }
    std::vector<PostedMessage> Posted(UINT message) const {
        std::vector<PostedMessage> out;
        for (const auto& m : m_target.Messages())
            if (m.message == message)
                out.push_back(m);
        return out;
    }
    int SwitchPending() const {
        std::lock_guard<std::mutex> lock(m_session.m_csComm);
        return m_session.m_bSwitchPending;
    }
    // Closes the link and destroys it, true when Close returned TRUE within
    // bound. On a thread of its own, so that a Close that never returns fails
    // the test instead of hanging it (the link is then left behind).
    bool ClosesWithin(std::chrono::milliseconds bound) {
        CNetPort* link = m_link.release();
        auto closed = std::make_shared<std::promise<BOOL>>();
        std::future<BOOL> result = closed->get_future();
        std::thread([link, closed] {
            closed->set_value(link->Close());
            delete link;
        }).detach();
        return result.wait_for(bound) == std::future_status::ready && result.get() == TRUE;
    }
    // Long enough for one more attempt if the link were (wrongly) to make one.
    std::chrono::milliseconds OneMoreAttempt() const {
        return std::chrono::milliseconds(3 *
                                         (m_timings.recvTimeoutMs + m_timings.reconnectPauseMs));
    }

    kxsim::KxDevice m_device;
    kxsim::TcpServer m_server{m_device};
    std::string m_address;
    NetTimings m_timings;
    std::unique_ptr<CNetPort> m_link;

private:
    void OnRequest(const kxsim::Bytes& frame) {
        std::lock_guard<std::mutex> lock(m_trafficMutex);
        m_requests.push_back({frame, Clock::now()});
        auto it = m_afterRequest.find(static_cast<int>(m_requests.size()));
        if (it != m_afterRequest.end())
            it->second();
    }

    mutable std::mutex m_trafficMutex;
    std::vector<SeenRequest> m_requests;
    std::map<int, std::function<void()>> m_afterRequest;
};

bool IsQuery(const kxsim::Bytes& f, BYTE subject) {
    return f.size() == kRequestSize && f[OFF_CMD] == CMD_QUERY && f[OFF_SUBJECT] == subject;
}

std::chrono::milliseconds Gap(const SeenRequest& a, const SeenRequest& b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at);
}

TEST_F(NetLink, VersionAndStateQueriesAreAnswered) {
    m_device.SetPath(1);
    OpenAndStart({SUBJ_VERSION, SUBJ_STATE});

    ASSERT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, kBound));
    ASSERT_TRUE(m_target.WaitForMessage(WM_DEVICE_STATE, kBound));
    EXPECT_EQ(Posted(WM_VERSION_RESULT).front(), (PostedMessage{WM_VERSION_RESULT, 0, 0}));
    EXPECT_EQ(Snapshot(m_session.m_byCurState, STATE_SIZE)[0], 1)
        << "the device's path was taken over";
    EXPECT_TRUE(WaitUntil([&] { return QueuedCount() == 0; }, kBound));

    const auto requests = Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_TRUE(IsQuery(requests[0].frame, SUBJ_VERSION));
    EXPECT_TRUE(IsQuery(requests[1].frame, SUBJ_STATE));
    for (const auto& r : requests)
        EXPECT_EQ(r.frame[OFF_LINK], LINK_NET);
    EXPECT_EQ(m_server.Connections(), 1);
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);
}

// The link must keep receiving until the parser has the whole reply, with no
// time-out, reconnect or resend, and send the next frame after it.
TEST_F(NetLink, ReplyInSeveralSegmentsIsTakenOnceCompleteAndTheNextFrameFollows) {
    const struct {
        int chunkSize;
        int chunkDelayMs;
        int noiseBytes;
    } cases[] = {
        {1, 1, 0},   // one byte a segment
        {5, 3, 0},   //
        {28, 20, 0}, // only the terminator is late
        {4, 2, 6},   // noise before the sync, in its own segments
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("chunk " + std::to_string(c.chunkSize) + " noise " +
                     std::to_string(c.noiseBytes));
        ++round;
        kxsim::Faults f;
        f.chunkSize = c.chunkSize;
        f.chunkDelayMs = c.chunkDelayMs;
        f.noiseBytes = c.noiseBytes;
        m_device.SetFaults(f);
        const std::size_t before = Requests().size();

        OpenAndStart();
        ASSERT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, kBound, round));
        ASSERT_TRUE(WaitForRequests(before + 2)) << "no frame after the reply";
        const auto requests = Requests();
        EXPECT_TRUE(IsQuery(requests[before].frame, SUBJ_VERSION));
        EXPECT_TRUE(IsQuery(requests[before + 1].frame, SUBJ_STATE)) << "the poll after the reply";
        m_link.reset();

        EXPECT_EQ(Posted(WM_VERSION_RESULT).back().wParam, 0);
        EXPECT_EQ(m_server.Connections(), round)
            << "a reconnect means the split reply was not taken";
        EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);
    }
}

// The receive time-out runs from the last byte: a reply that trickles in far
// longer than the time-out in all is taken while no gap reaches it.
TEST_F(NetLink, TricklingReplyIsTakenWhileNoGapReachesTheReceiveTimeOut) {
    // 28 gaps of 80 ms: over two seconds in all, each far below the time-out
    // even on a loaded machine.
    m_timings.recvTimeoutMs = 1500;
    kxsim::Faults f;
    f.chunkSize = 1;
    f.chunkDelayMs = 80;
    m_device.SetFaults(f);
    OpenAndStart();
    ASSERT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, 4 * kBound));
    EXPECT_EQ(Posted(WM_VERSION_RESULT).front().wParam, 0);
    EXPECT_EQ(m_server.Connections(), 1) << "a reconnect means the time-out ran from the send";
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);
    const auto requests = Requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_TRUE(IsQuery(requests[0].frame, SUBJ_VERSION));
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_FALSE(IsQuery(requests[i].frame, SUBJ_VERSION)) << "the version query was resent";
}

TEST_F(NetLink, QueuedRequestsGoBeforePollsInOrder) {
    OpenAndStart({SUBJ_VERSION, SUBJ_STATE, SUBJ_VERSION});

    ASSERT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, kBound, 2));
    ASSERT_TRUE(WaitForRequests(4));
    const auto requests = Requests();
    EXPECT_TRUE(IsQuery(requests[0].frame, SUBJ_VERSION));
    EXPECT_TRUE(IsQuery(requests[1].frame, SUBJ_STATE));
    EXPECT_TRUE(IsQuery(requests[2].frame, SUBJ_VERSION));
    EXPECT_TRUE(IsQuery(requests[3].frame, SUBJ_STATE)) << "then polls";
    EXPECT_EQ(QueuedCount(), 0u);
}

TEST_F(NetLink, WantedStateChangeGoesOutAsASetAndIsAcknowledged) {
    OpenAndStart();
    ASSERT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, kBound));
    const std::size_t before = Requests().size();
    {
        // The window's switch click.
        std::lock_guard<std::mutex> lock(m_session.m_csComm);
        m_session.m_byCurState[0] = 1;
        m_session.m_bSwitchPending = 1;
    }
    ASSERT_TRUE(WaitUntil([&] { return SwitchPending() == 0; }, kBound)) << "no acknowledgement";
    EXPECT_EQ(m_device.Path(), 1);
    EXPECT_EQ(m_device.GetCounters().sets, 1);

    // The frame after the set is a query again.
    const std::size_t setAt = [&] {
        const auto r = Requests();
        for (std::size_t i = before; i < r.size(); ++i)
            if (r[i].frame[OFF_CMD] == CMD_SET_STATE)
                return i;
        return r.size();
    }();
    ASSERT_TRUE(WaitForRequests(setAt + 2));
    const auto requests = Requests();
    ASSERT_LT(setAt, requests.size()) << "no set frame seen";
    EXPECT_EQ(requests[setAt].frame[OFF_SUBJECT], SUBJ_STATE);
    EXPECT_EQ(requests[setAt].frame[OFF_PAYLOAD], 1) << "carries the wanted path";
    EXPECT_TRUE(IsQuery(requests[setAt + 1].frame, SUBJ_STATE));
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);
}

TEST_F(NetLink, SilentDeviceGivesUpOnTheThirdFailureWithNoFourthAttempt) {
    kxsim::Faults f;
    f.silent = true;
    m_device.SetFaults(f);
    OpenAndStart();

    ASSERT_TRUE(m_target.WaitForMessage(WM_LINK_ERROR, kBound));
    EXPECT_EQ(Posted(WM_LINK_ERROR).front(), (PostedMessage{WM_LINK_ERROR, LINK_NET, 0}));
    Sleep(static_cast<int>(OneMoreAttempt().count()));

    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 3u) << "the first attempt and two resends, no fourth";
    EXPECT_EQ(m_device.GetCounters().requests, 3);
    EXPECT_EQ(m_server.Connections(), 3) << "one reconnect before each resend";
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 1u);
    // Each resend is the same frame, after the receive time-out and the pause.
    const auto minimumGap =
        std::chrono::milliseconds((m_timings.recvTimeoutMs + m_timings.reconnectPauseMs) * 9 / 10);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].frame, requests[0].frame) << "attempt " << i + 1;
        EXPECT_GE(Gap(requests[i - 1], requests[i]), minimumGap) << "attempt " << i + 1;
    }
}

// Closing after each reply: the next frame's send or receive on the dead
// connection fails, and the link reconnects and resends instead of giving up.
TEST_F(NetLink, PeerThatClosesTheConnectionLeadsToAReconnect) {
    kxsim::Faults f;
    f.closeAfterReplies = 1;
    m_device.SetFaults(f);
    OpenAndStart();

    ASSERT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, kBound));
    ASSERT_TRUE(WaitUntil([&] { return m_device.GetCounters().replies >= 4; }, kBound));
    const int connections = m_server.Connections();
    EXPECT_GE(connections, 4);
    EXPECT_EQ(m_device.GetCounters().requests, connections) << "one frame answered per connection";
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);
}

// The first reply fails its check: the link receives until the time-out, then
// reconnects, empties its receive buffer and resends; a good reply is taken.
TEST_F(NetLink, BadReplyLeadsToTimeOutClearedBufferAndResend) {
    kxsim::Faults f;
    f.badCheck = true;
    m_device.SetFaults(f);
    AfterRequest(1, [this] { m_device.SetFaults(kxsim::Faults{}); });
    OpenAndStart();

    ASSERT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, kBound));
    ASSERT_TRUE(WaitForRequests(3));
    const auto requests = Requests();
    EXPECT_EQ(requests[1].frame, requests[0].frame) << "the same frame again";
    EXPECT_GE(Gap(requests[0], requests[1]),
              std::chrono::milliseconds(m_timings.recvTimeoutMs * 9 / 10))
        << "resent before the receive time-out";
    EXPECT_TRUE(IsQuery(requests[2].frame, SUBJ_STATE)) << "then the next frame";
    EXPECT_EQ(m_server.Connections(), 2);
    EXPECT_EQ(m_target.CountOf(WM_VERSION_RESULT), 1u) << "the bad reply was not taken";
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);
}

// Version: one failure, then answered. The poll after it fails twice and is
// answered on its third attempt: the good reply gave it three attempts again.
TEST_F(NetLink, GoodReplyAfterAFailureGivesTheNextFrameThreeAttempts) {
    IgnoreNext(1);                              // version, first attempt
    AfterRequest(2, [this] { IgnoreNext(2); }); // the poll's first two attempts
    OpenAndStart();

    ASSERT_TRUE(WaitForRequests(6)) << "the link stopped early";
    ASSERT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, kBound));
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);
    const auto requests = Requests();
    EXPECT_TRUE(IsQuery(requests[1].frame, SUBJ_VERSION));
    EXPECT_EQ(requests[3].frame, requests[2].frame);
    EXPECT_EQ(requests[4].frame, requests[2].frame) << "the third attempt of the poll";
    EXPECT_EQ(m_server.Connections(), 4);
}

// The peer half-closes and then resets the connection before the first
// send: that send fails with EPIPE, which must not raise SIGPIPE (the test
// program would die) and counts as a failure like any other.
TEST_F(NetLink, PeerGoneBeforeTheSendRaisesNoSigpipe) {
    nettest::Listener peer(m_address);
    ASSERT_TRUE(peer.Ok());
    m_timings.port = peer.Port();
    m_link = MakeLink();
    ASSERT_EQ(m_link->Connect(), TRUE);
    ASSERT_TRUE(
        WaitUntil([&] { return peer.Offered(nettest::Listener::Drop::FinThenReset); }, kBound));
    Sleep(50); // let the FIN and the RST land
    m_command.ClearRequests();
    QueueRequest(SUBJ_VERSION);
    m_link->StartThread();

    // Later attempts reach a peer that never answers: the link gives up.
    ASSERT_TRUE(m_target.WaitForMessage(WM_LINK_ERROR, kBound));
    EXPECT_EQ(Posted(WM_LINK_ERROR).front(), (PostedMessage{WM_LINK_ERROR, LINK_NET, 0}));
}

// Close while the worker waits out the reconnect pause: the pause ends at
// once, and no late WM_LINK_ERROR reaches the window.
TEST_F(NetLink, CloseCutsTheReconnectPauseShortAndPostsNothing) {
    m_timings.reconnectPauseMs = 20000;
    kxsim::Faults f;
    f.silent = true;
    m_device.SetFaults(f);
    OpenAndStart();
    ASSERT_TRUE(WaitForRequests(1));
    Sleep(3 * m_timings.recvTimeoutMs); // receive timed out: the worker is in the pause

    const auto start = Clock::now();
    EXPECT_EQ(m_link->Close(), TRUE);
    EXPECT_LT(Clock::now() - start, 10s) << "Close waited for the whole reconnect pause";
    m_link.reset();
    Sleep(50);
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);
    EXPECT_EQ(m_server.Connections(), 1);
}

// A second link object made while a worker runs (a second window, a test)
// must not take that worker's events: Close of the first still ends it.
TEST_F(NetLink, ASecondLinkObjectLeavesTheRunningWorkerItsOwnEvents) {
    OpenAndStart();
    ASSERT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, kBound));
    const auto other = MakeLink();

    EXPECT_TRUE(ClosesWithin(10s)) << "Close of the first link did not end its worker";
}

extern "C" void NetTestIgnoreSignal(int) {}

// Signals that interrupt the worker's receive are no failure of the device:
// a signal storm neither reconnects nor gives the link up, and the reply that
// comes afterwards on the same connection is taken.
class NetSignals : public ProtocolFixture {};

TEST_F(NetSignals, InterruptedReceiveIsRetriedWithoutCounting) {
    m_session.m_nLinkKind = LINK_NET;
    m_session.SyncState(1);
    const std::string address = "127.3.251.7";
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t size = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);

    NetTimings timings = NetTimings{}.Scaled(kScale);
    timings.port = ntohs(a.sin_port);
    timings.recvTimeoutMs = 600000; // no receive time-out can play a part here
    timings.reconnectPauseMs = 1;   // a (wrong) reconnect would show at once

    struct sigaction action {};
    action.sa_handler = NetTestIgnoreSignal; // no SA_RESTART
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

    auto link = std::make_unique<CNetPort>(m_session, timings);
    link->m_strIpAddress = address;
    ASSERT_EQ(link->Connect(), TRUE);
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    QueueRequest(SUBJ_VERSION);
    ASSERT_EQ(link->StartThread(), TRUE); // the worker takes signals ...
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr); // ... this thread no longer

    kxsim::Bytes request(kRequestSize);
    std::size_t got = 0;
    while (got < request.size()) {
        pollfd p{peer, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        const ssize_t n = recv(peer, request.data() + got, request.size() - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    // The worker now waits for the reply; interrupt it again and again.
    const auto stormEnd = Clock::now() + 300ms;
    while (Clock::now() < stormEnd) {
        kill(getpid(), SIGUSR1);
        std::this_thread::sleep_for(2ms);
    }
    pollfd offered{listener, POLLIN, 0};
    EXPECT_EQ(poll(&offered, 1, 200), 0) << "the link reconnected after interrupted receives";
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);

    kxsim::KxDevice device;
    device.SetHost(true);
    for (const kxsim::Bytes& reply : device.Feed(request))
        ASSERT_EQ(send(peer, reply.data(), reply.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(reply.size()));
    EXPECT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, kBound))
        << "the reply on the same connection was taken";

    close(listener); // a reconnect now fails at once
    close(peer);
    EXPECT_EQ(link->Close(), TRUE);
    link.reset();
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    sigaction(SIGUSR1, &old, nullptr);
}

// Each pause at the end of a pass, made far longer than the bound on Close:
// waiting one out would fail the test.
struct NetPauseRow {
    const char* name;
    int NetTimings::*pause;
    bool afterReply; // the pause follows a receive pass
};

class NetClosePause : public NetLink, public testing::WithParamInterface<NetPauseRow> {};

TEST_P(NetClosePause, CloseDoesNotWaitOutThePause) {
    m_timings.*(GetParam().pause) = 120000;
    OpenAndStart();
    if (GetParam().afterReply)
        ASSERT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, kBound));
    else
        Sleep(100); // the first pass (the fetch) ends in the pause
    EXPECT_TRUE(ClosesWithin(10s)) << "Close waited out the pause";
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, NetClosePause,
    testing::Values(NetPauseRow{"EndOfPass", &NetTimings::passPauseMs, false},
                    NetPauseRow{"EndOfReceivePass", &NetTimings::recvPassPauseMs, true}),
    [](const testing::TestParamInfo<NetPauseRow>& row) { return std::string(row.param.name); });

} // namespace

namespace {

// The thread that taps what it sends: the link's worker.
class WorkerIdTap final : public IFrameTap {
public:
    void OnFrame(const TappedFrame& frame) override {
        if (frame.direction == FrameDirection::Sent)
            m_tid.store(gettid());
    }
    // Whether the worker sleeps in the kernel ('S' in its stat line).
    bool WorkerSleeps() const {
        const pid_t tid = m_tid.load();
        if (tid == 0)
            return false;
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), {});
        const std::size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
    }

private:
    std::atomic<pid_t> m_tid{0};
};

// A silent device with a receive time-out far longer than the bound on Close:
// Close must wake the worker from its wait for the reply. Without a pause at
// the end of the sending pass, the only place the worker can sleep once its
// request is out is that wait (nobody else takes g_csComm here).
TEST_F(NetLink, CloseDoesNotWaitOutTheReceiveTimeOut) {
    kxsim::Faults f;
    f.silent = true;
    m_device.SetFaults(f);
    m_timings.recvTimeoutMs = 120000;
    m_timings.passPauseMs = 0;
    WorkerIdTap tap;
    m_session.SetFrameTap(&tap);
    OpenAndStart();
    ASSERT_TRUE(WaitForRequests(1));
    ASSERT_TRUE(WaitUntil([&] { return tap.WorkerSleeps(); }, kBound))
        << "the worker never settled into its wait for the reply";
    EXPECT_TRUE(ClosesWithin(10s)) << "Close waited out the receive time-out";
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);
    m_session.SetFrameTap(nullptr); // no worker left to call it
}

} // namespace

namespace {

// The worker's wake-ups, counted rather than timed: an exchange (fetch, send
// and receive passes) waits in the kernel for its three pass pauses, and once
// more when the reply has not come by the receive pass. The events the worker
// sets for itself and the look at the stop event cost no wait at all.
TEST_F(NetLink, AnExchangeWaitsOnlyForItsPausesAndItsReply) {
    OpenAndStart();
    ASSERT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, kBound));
    ASSERT_TRUE(WaitForRequests(3));
    const std::size_t first = Requests().size();
    const long before = WaitSystemCalls();
    constexpr std::size_t kExchanges = 20;
    ASSERT_TRUE(WaitForRequests(first + kExchanges));
    const long waits = WaitSystemCalls() - before;
    const std::size_t exchanges = Requests().size() - first;
    EXPECT_LE(waits, static_cast<long>(4 * (exchanges + 1)))
        << waits << " waits in the kernel for " << exchanges << " exchanges";
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);
}

} // namespace
