// The serial link against the device simulator served on a pseudo-terminal:
// queries answered, queued requests before polls, a switch, replies in
// pieces and replies that fail their check.
#include "SerialLinkFixture.h"
#include "platform/Lock.h"
#include "protocol/VersionInfo.h"
#include "sim/KxDevice.h"
#include "sim/PtyServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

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
