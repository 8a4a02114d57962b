// Connection control where no device answers: failed opens, clicks without a
// link, messages that arrive for no open link, and the default timings.
#include "ControllerFixture.h"

#include "platform/Lock.h"
#include "platform/MessageTarget.h"
#include "protocol/FrameBuffers.h"
#include "support/ReplyFrames.h"

#include <mutex>

namespace {

class ControllerOffline : public ControllerFixture {};

enum class Click { Serial, Usb, Net };

struct OpenCase {
    Click click;
    std::string text; // port name or address; "refused" picks a refusing port
    int english;
    std::string message;
};

TEST_F(ControllerOffline, FailedOpensShowTheLinksTextAndStayIdle) {
    CRefusingPort refusing("127.0.41.1");
    ASSERT_NE(refusing.Port(), 0);
    LinkTimings timings = TestTimings();
    timings.net.port = refusing.Port();

    const OpenCase cases[] = {
        {Click::Serial, "", 0, "不能打开串口"},
        {Click::Serial, "kx507-no-such-port", 1, "Unable to Open COM-Port"},
        {Click::Serial, "../etc/passwd", 0, "不能打开串口"}, // names no device: never opened
        {Click::Serial, "NULL", 1, "Unable to Open COM-Port"},
        {Click::Usb, "", 0, "不能打开USB"},
        {Click::Usb, "", 1, "Unable to Open USB"},
        {Click::Net, "127.0.41.1", 0, "不能打开WIFI网络"},
        {Click::Net, "127.0.41.1", 1, "Unable to Open WIFI"},
        {Click::Net, "1.2.3", 0, "不能打开WIFI网络"},
        {Click::Net, "127.0.41.1 ", 1, "Unable to Open WIFI"},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.message);
        m_view = CRecordingView{};
        MakeController(timings);
        g_bEnglish = c.english;
        {
            std::lock_guard<CCriticalSection> lock(m_ctl->m_session.m_csComm);
            m_ctl->m_session.m_bSwitchPending = 1;
        }
        switch (c.click) {
        case Click::Serial:
            m_ctl->OnSerialConnect(c.text);
            EXPECT_EQ(m_ctl->m_serialPort.m_strPortName, c.text);
            break;
        case Click::Usb:
            m_ctl->OnUsbConnect();
            break;
        case Click::Net:
            m_ctl->OnNetConnect(c.text);
            EXPECT_EQ(m_ctl->m_netPort.m_strIpAddress, c.text); // the address typed at the click
            break;
        }
        EXPECT_EQ(m_view.messages, std::vector<std::string>{c.message});
        // Only the message: no button, group or progress changes.
        EXPECT_EQ(m_view.calls, std::vector<std::string>{"message " + c.message});
        EXPECT_EQ(m_ctl->LinkKind(), LINK_NONE);
        EXPECT_EQ(m_ctl->State(), ConnectionState::Idle);
        EXPECT_EQ(SwitchPending(), 0) << "opening clears a pending switch";
        EXPECT_EQ(m_ctl->m_command.RequestCount(), 0u);
        m_ctl.reset();
    }
}

TEST_F(ControllerOffline, ClicksWithoutALinkTurnThePictureOnly) {
    MakeController(TestTimings());
    struct Case {
        BYTE pathBefore;
        int target;
    };
    // A path byte other than 0 or 1 shows B<->C, so a click sets A<->C.
    const Case cases[] = {{0, 1}, {1, 0}, {2, 0}, {0xFF, 0}};
    for (const Case& c : cases) {
        {
            std::lock_guard<CCriticalSection> lock(m_ctl->m_session.m_csComm);
            m_ctl->m_session.m_byCurState[0] = c.pathBefore;
            m_ctl->m_session.m_bSwitchPending = 0;
        }
        m_view.calls.clear();
        m_ctl->OnSwitch();
        EXPECT_EQ(m_ctl->m_nSwitchTarget, c.target);
        EXPECT_EQ(m_view.calls, std::vector<std::string>{"target " + std::to_string(c.target)});
        EXPECT_EQ(CurState()[0], c.target);
        EXPECT_EQ(SwitchPending(), 1);
    }
    EXPECT_EQ(m_ctl->LinkKind(), LINK_NONE);
}

TEST_F(ControllerOffline, MessagesForNoOpenLinkChangeNothing) {
    MakeController(TestTimings());
    {
        std::lock_guard<CCriticalSection> lock(m_ctl->m_session.m_csComm);
        m_ctl->m_session.m_byCurState[0] = 1;
        m_ctl->m_session.m_byVersion[14] = 1;
    }
    const std::pair<UINT, WPARAM> messages[] = {
        {WM_VERSION_RESULT, 0},  {WM_VERSION_RESULT, 1}, {WM_VERSION_RESULT, 2},
        {WM_VERSION_RESULT, -1}, {WM_LINK_ERROR, 1},     {WM_LINK_ERROR, 2},
        {WM_LINK_ERROR, 3},      {WM_USER + 1, 0},
    };
    for (const auto& [message, wParam] : messages)
        m_ctl->HandleMessage(message, wParam, 0);
    EXPECT_TRUE(m_view.calls.empty()) << m_view.calls.front();
    EXPECT_EQ(m_ctl->State(), ConnectionState::Idle);
    EXPECT_EQ(m_ctl->m_command.RequestCount(), 0u) << "no state query for a closed link";

    // A late state report still keeps the face in step, without a close or a message.
    m_ctl->HandleMessage(WM_DEVICE_STATE, 0, 0);
    EXPECT_EQ(m_view.calls, std::vector<std::string>{"state 1"});
}

// The accepted version makes the shown state the one exchanged with the
// device, so a click made while the version reply was awaited is not sent by
// the next poll. The test plays the link worker, so that the verdict is
// handled before that poll (with a worker running, a poll may come first).
TEST_F(ControllerOffline, ClickWhileTheVersionIsAwaitedIsNotSentAfterTheVerdict) {
    MakeController(TestTimings());
    m_ctl->m_session.m_nLinkKind = LINK_NET; // open, without a worker
    {
        std::lock_guard<CCriticalSection> lock(m_ctl->m_session.m_csComm);
        m_ctl->QueueVersionQuery();
        m_ctl->m_session.SyncState(1); // as at connect
        ASSERT_EQ(m_ctl->m_command.CopyFirstRequest(m_ctl->m_session.m_byNetSendBuf), 1);
    }
    m_ctl->OnSwitch();
    ASSERT_EQ(CurState()[0], 1);

    const testframes::Bytes version = testframes::Reply(RSP_DATA, LINK_NET, SUBJ_VERSION, 1,
                                                        testframes::VersionPayload("QZ-DV1.02"));
    const testframes::Bytes ack =
        testframes::Reply(RSP_ACK, LINK_NET, SUBJ_STATE, 1, testframes::Payload15({}));
    BYTE sent[2] = {0, 0}; // the commands of the two frames after the verdict
    {
        std::lock_guard<CCriticalSection> lock(m_ctl->m_session.m_csComm);
        ASSERT_EQ(
            m_ctl->m_command.Receive(LINK_NET, version.data(), static_cast<int>(version.size())),
            1);
    }
    ASSERT_TRUE(PumpUntil([this] { return m_ctl->State() == ConnectionState::Connected; }));
    {
        std::lock_guard<CCriticalSection> lock(m_ctl->m_session.m_csComm);
        // The state query queued with the verdict goes first; a device may
        // answer it with a bare acknowledgement.
        ASSERT_EQ(m_ctl->m_command.CopyFirstRequest(m_ctl->m_session.m_byNetSendBuf), 1);
        sent[0] = m_ctl->m_session.m_byNetSendBuf[OFF_CMD];
        EXPECT_EQ(m_ctl->m_session.m_byNetSendBuf[OFF_SUBJECT], SUBJ_STATE);
        EXPECT_EQ(m_ctl->m_command.Receive(LINK_NET, ack.data(), static_cast<int>(ack.size())), 1);
        ASSERT_EQ(m_ctl->m_command.HasRequest(), 0);
        m_ctl->m_session.BuildPollFrame();
        sent[1] = m_ctl->m_session.m_byNetSendBuf[OFF_CMD];
    }
    EXPECT_EQ(sent[0], CMD_QUERY);
    EXPECT_EQ(sent[1], CMD_QUERY) << "the next poll is a query, not a set";
    EXPECT_EQ(SwitchPending(), 0) << "nothing left to wait for";
    m_ctl->m_session.m_nLinkKind = LINK_NONE; // no worker to stop
}

TEST(LinkTimingsDefaults, RealValuesAndTheirScaledCopy) {
    const LinkTimings real;
    const LinkTimings fast = real.Scaled(0.05);
    struct Row {
        const char* name;
        int realValue;
        int expected;
        int scaledValue;
        int expectedScaled;
    };
    const Row rows[] = {
        {"serial queued wait", real.serial.queuedWaitMs, 1000, fast.serial.queuedWaitMs, 50},
        {"serial poll wait", real.serial.pollWaitMs, 3000, fast.serial.pollWaitMs, 150},
        {"serial cycle pause", real.serial.cyclePauseMs, 100, fast.serial.cyclePauseMs, 5},
        {"serial retry limit", real.serial.retryLimit, 3, fast.serial.retryLimit, 3},
        {"usb wait", real.usb.waitTimeoutMs, 5000, fast.usb.waitTimeoutMs, 250},
        {"usb retry limit", real.usb.retryLimit, 2, fast.usb.retryLimit, 2},
        {"net receive time-out", real.net.recvTimeoutMs, 2000, fast.net.recvTimeoutMs, 100},
        {"net reconnect pause", real.net.reconnectPauseMs, 2000, fast.net.reconnectPauseMs, 100},
        {"net close pause", real.net.closeResetPauseMs, 700, fast.net.closeResetPauseMs, 35},
        {"net retry limit", real.net.retryLimit, 2, fast.net.retryLimit, 2},
        {"net port", real.net.port, 8899, fast.net.port, 8899},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.realValue, r.expected) << r.name;
        EXPECT_EQ(r.scaledValue, r.expectedScaled) << r.name;
    }
}

} // namespace
