// The serial link against the device simulator served on a pseudo-terminal:
// queries answered, queued requests before polls, a switch, replies in
// pieces, replies that fail their check and a line whose output is held.
#include "SerialLinkFixture.h"
#include "TraceCapture.h"
#include "platform/Lock.h"
#include "platform/Trace.h"
#include "protocol/VersionInfo.h"
#include "sim/KxDevice.h"
#include "sim/PtyServer.h"
#include "support/WireRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;

class SerialSimTest : public SerialLinkFixture {
protected:
    void SetUp() override {
        SerialLinkFixture::SetUp();
        m_device.SetFrameObserver([this](bool incoming, const kxsim::Bytes& frame) {
            if (!incoming || frame.size() < 14)
                return;
            std::lock_guard<std::mutex> lock(m_seenMutex);
            m_requests.push_back(frame);
        });
        ASSERT_TRUE(m_server.Start()) << m_server.Error();
    }
    void TearDown() override {
        m_port.reset(); // the link goes before its device
        m_server.Stop();
        m_device.SetFrameObserver(nullptr);
        SerialLinkFixture::TearDown();
    }
    void Start(const SerialTimings& timings = SerialTimings{}.Scaled(0.1)) {
        StartLink(m_server.SlavePath(), timings);
    }
    // Requests the device took so far: (command, subject) of each.
    std::vector<std::pair<int, int>> Requests() {
        std::lock_guard<std::mutex> lock(m_seenMutex);
        std::vector<std::pair<int, int>> kinds;
        for (const auto& f : m_requests)
            kinds.emplace_back(f[OFF_CMD], f[OFF_SUBJECT]);
        return kinds;
    }
    std::size_t RequestCount() {
        std::lock_guard<std::mutex> lock(m_seenMutex);
        return m_requests.size();
    }
    template <class F> auto Locked(F f) {
        std::lock_guard<std::mutex> lock(m_session.m_csComm);
        return f();
    }

    kxsim::KxDevice m_device;
    kxsim::PtyServer m_server{m_device};
    std::mutex m_seenMutex;
    std::vector<kxsim::Bytes> m_requests;
};

constexpr std::pair<int, int> kStateQuery{CMD_QUERY, SUBJ_STATE};
constexpr std::pair<int, int> kVersionQuery{CMD_QUERY, SUBJ_VERSION};
constexpr std::pair<int, int> kSetState{CMD_SET_STATE, SUBJ_STATE};

TEST_F(SerialSimTest, QueuedRequestsGoOutInOrderBeforePollsAndAreAnswered) {
    m_device.SetPath(1);
    // The state query first: a poll (also a state query) slipped in between
    // would show as a second state query before the version query.
    QueueRequest(SUBJ_STATE);
    QueueRequest(SUBJ_VERSION);
    Start();

    ASSERT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, 3s));
    ASSERT_TRUE(WaitUntil([&] { return RequestCount() >= 4; }, 3s)) << "polls follow";
    const auto requests = Requests();
    EXPECT_EQ(requests[0], kStateQuery);
    EXPECT_EQ(requests[1], kVersionQuery);
    EXPECT_EQ(requests[2], kStateQuery);
    EXPECT_EQ(QueuedCount(), 0u) << "each answered request left the queue";

    const auto messages = m_target.Messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], (PostedMessage{WM_DEVICE_STATE, 0, 0})) << "the device's path was shown";
    EXPECT_EQ(messages[1], (PostedMessage{WM_VERSION_RESULT, VERSION_OK, 0}));
    EXPECT_EQ(Locked([this] { return m_session.m_byCurState[0]; }), 1);
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);
    EXPECT_EQ(m_device.GetCounters().versionQueries, 1) << "answered at once, never repeated";
}

TEST_F(SerialSimTest, WantedStateChangeIsSentAsASetAndAcknowledged) {
    Start();
    ASSERT_TRUE(WaitUntil([&] { return RequestCount() >= 2; }, 3s)) << "polling";
    Locked([this] {
        // What a click on the big button does.
        m_session.m_byCurState[0] = 1;
        m_session.m_bSwitchPending = 1;
        return 0;
    });
    ASSERT_TRUE(
        WaitUntil([&] { return Locked([this] { return m_session.m_bSwitchPending; }) == 0; }, 3s))
        << "the device acknowledged the set";
    EXPECT_EQ(m_device.Path(), 1);
    EXPECT_EQ(m_device.GetCounters().sets, 1);
    ASSERT_TRUE(
        WaitUntil([&] { return RequestCount() >= 1 && Requests().back() != kSetState; }, 3s));
    const auto requests = Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), kSetState), 1)
        << "one set, then state queries again";
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);
}

TEST_F(SerialSimTest, ReplyInPiecesIsHandledOnceCompleteAndTheNextFrameFollowsAtOnce) {
    kxsim::Faults faults;
    faults.chunkSize = 5;
    faults.chunkDelayMs = 15;
    m_device.SetFaults(faults);
    // Waits far longer than the test: only a handled reply can bring the
    // next frame, never a time-out.
    SerialTimings timings = SerialTimings{}.Scaled(0.1);
    timings.queuedWaitMs = timings.pollWaitMs = timings.pollSyncedWaitMs = 60000;
    QueueRequest(SUBJ_VERSION);
    Start(timings);

    ASSERT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, 3s));
    ASSERT_TRUE(WaitUntil([&] { return RequestCount() >= 2; }, 3s));
    const auto requests = Requests();
    EXPECT_EQ(requests[0], kVersionQuery);
    EXPECT_EQ(requests[1], kStateQuery);
    EXPECT_EQ(m_target.Messages(),
              (std::vector<PostedMessage>{{WM_VERSION_RESULT, VERSION_OK, 0}}));
    EXPECT_EQ(QueuedCount(), 0u);
}

TEST_F(SerialSimTest, ReplyWithABadCheckIsNeverAcceptedAndTheFrameIsRepeated) {
    kxsim::Faults faults;
    faults.badCheck = true;
    m_device.SetFaults(faults);
    QueueRequest(SUBJ_VERSION);
    Start(SerialTimings{}.Scaled(0.05));

    ASSERT_TRUE(m_target.WaitForMessage(WM_LINK_ERROR, 5s));
    EXPECT_EQ(m_target.Messages(), (std::vector<PostedMessage>{{WM_LINK_ERROR, LINK_SERIAL, 0}}))
        << "no version verdict from a reply that failed its check";
    EXPECT_EQ(m_device.GetCounters().versionQueries, 3)
        << "sent when prepared, after the first and after the third time-out";
    EXPECT_EQ(QueuedCount(), 1u) << "the request was never answered";
}

TEST_F(SerialSimTest, AfterABadReplyOnlyTheRewriteThatClearedTheReceiveBufferIsAnswered) {
    kxsim::Faults faults;
    faults.badCheck = true;
    m_device.SetFaults(faults);
    QueueRequest(SUBJ_VERSION);
    Start();

    ASSERT_TRUE(WaitUntil([&] { return m_device.GetCounters().replies >= 1; }, 3s));
    m_device.SetFaults(kxsim::Faults{});
    ASSERT_TRUE(m_target.WaitForMessage(WM_VERSION_RESULT, 3s));
    // The refused frame keeps the receive buffer shut until the rewrite at
    // the third time-out clears it: the good reply to the first repeat is
    // ignored, the one to the second is taken.
    EXPECT_EQ(m_device.GetCounters().versionQueries, 3);
    EXPECT_EQ(m_target.Messages(),
              (std::vector<PostedMessage>{{WM_VERSION_RESULT, VERSION_OK, 0}}));
    EXPECT_EQ(QueuedCount(), 0u);
}

// The line's output held: tcflow(TCOOFF) on the terminal stops its output for
// every opener, the link's descriptor too, so its writes get nothing out.
class SerialHeldLineTest : public SerialSimTest {
protected:
    void SetUp() override {
        SerialSimTest::SetUp();
        m_session.SetFrameTap(&m_wire);
        m_line = open(m_server.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m_line, 0);
        ASSERT_EQ(tcflow(m_line, TCOOFF), 0);
    }
    void TearDown() override {
        m_port.reset(); // no worker left to tap or trace
        m_session.SetFrameTap(nullptr);
        SetTraceSink({});
        if (m_line >= 0)
            close(m_line);
        SerialSimTest::TearDown();
    }
    void Resume() { ASSERT_EQ(tcflow(m_line, TCOON), 0); }

    WireRecorder m_wire;
    int m_line = -1;
};

// Rows: no trace, and a trace whose output is gone (each line it writes
// fails and leaves errno changed), which must not change what the link
// makes of its own write.
class SerialHeldLineWrite : public SerialHeldLineTest, public testing::WithParamInterface<bool> {};

TEST_P(SerialHeldLineWrite, IsTappedAsFailedAfterItsTimeOutAndWholeFramesFollowOnceItFlows) {
    if (GetParam())
        SetTraceSink([](const std::string&) { errno = EPIPE; });
    SerialTimings timings = SerialTimings{}.Scaled(0.1); // a 300 ms write time-out
    timings.pollWaitMs = 2000; // the line flows again well before the rewrite
    const auto start = std::chrono::steady_clock::now();
    Start(timings);

    ASSERT_TRUE(
        WaitUntil([&] { return m_wire.Has(FrameDirection::Sent, WireNote::WriteFailed); }, 10s));
    const WireRecorder::Seen failed = m_wire.Frames().front();
    EXPECT_EQ(failed.note, WireNote::WriteFailed);
    EXPECT_EQ(failed.command, CMD_QUERY);
    const std::string tail = ", write failed";
    EXPECT_TRUE(failed.text.size() > tail.size() &&
                failed.text.compare(failed.text.size() - tail.size(), tail.size(), tail) == 0)
        << failed.text;
    EXPECT_GE(failed.at - start, std::chrono::milliseconds(timings.writeWaitMs))
        << "given up only after the write time-out";
    EXPECT_EQ(RequestCount(), 0u) << "no byte reached the device";
    Resume();

    ASSERT_TRUE(WaitUntil(
        [&] { return m_wire.Count(FrameDirection::Received, WireNote::Frame) >= 2; }, 10s))
        << "the device answers again";
    const auto frames = m_wire.Frames();
    const auto lastFailed = std::find_if(frames.rbegin(), frames.rend(), [](const auto& f) {
        return f.note == WireNote::WriteFailed;
    });
    for (auto f = lastFailed.base(); f != frames.end(); ++f) {
        if (f->direction == FrameDirection::Sent) {
            EXPECT_EQ(f->note, WireNote::Frame) << f->text;
        }
    }
    EXPECT_FALSE(m_wire.Has(FrameDirection::Sent, WireNote::WritePartial));
    const auto requests = Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_TRUE(std::all_of(requests.begin(), requests.end(), [](const auto& r) {
        return r == kStateQuery;
    })) << "whole state polls reached the device";
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);
}

INSTANTIATE_TEST_SUITE_P(Trace, SerialHeldLineWrite, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& row) {
                             return std::string(row.param ? "ThatFails" : "None");
                         });

TEST_F(SerialHeldLineTest, CloseEndsAWriteWaitingForTheLineWithoutWaitingOutItsTimeOut) {
    SerialTimings timings = SerialTimings{}.Scaled(0.1);
    timings.writeWaitMs = 120000;
    TraceCapture trace;
    Start(timings);
    // Just before the write that found no room waits for it.
    ASSERT_TRUE(WaitUntil([&] { return !trace.With("写 5\n").empty(); }, 10s));

    auto closing = std::async(std::launch::async, [&] { return m_port->Close(); });
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready) << "Close waited for the write";
    EXPECT_EQ(closing.get(), 1);
    const auto frames = m_wire.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].direction, FrameDirection::Sent);
    EXPECT_EQ(frames[0].note, WireNote::WriteFailed) << "nothing of the frame went";
    EXPECT_EQ(RequestCount(), 0u);
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u) << "a link being closed reports nothing";
}
