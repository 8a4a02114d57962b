// Connection control against the device simulator over the network link,
// each test on its own loopback address, with the link times at 1/20.
#include "ControllerFixture.h"

#include "connection/OperatorTexts.h"
#include "platform/Lock.h"
#include "platform/MessageTarget.h"
#include "platform/Worker.h"
#include "protocol/FrameBuffers.h"
#include "sim/KxDevice.h"
#include "sim/TcpServer.h"
#include "sim/hid/SimHidBackend.h"

#include <functional>
#include <mutex>
#include <thread>

namespace {

using kxsim::KxDevice;
using kxsim::TcpServer;

class ControllerNet : public ControllerFixture {
protected:
    // Starts the simulator on `address` and a controller whose network link
    // goes to the simulator's port.
    void StartOn(const std::string& address, double scale = 0.05, IHidBackend* hid = nullptr) {
        m_address = address;
        ASSERT_TRUE(m_server.Start(address, 0)) << m_server.Error();
        LinkTimings timings = LinkTimings{}.Scaled(scale);
        timings.net.port = m_server.Port();
        MakeController(timings, hid);
    }
    void Connect() { m_ctl->OnNetConnect(m_address); }
    // Connected, and the state query sent with the accepted version answered.
    bool StateKnown() {
        return m_ctl->State() == ConnectionState::Connected && !m_ctl->HasPendingRequests();
    }
    bool ConnectAndWait() {
        Connect();
        return PumpUntil([this] { return StateKnown(); });
    }
    // Lets the link poll the device at least `polls` more times.
    bool PumpPolls(int polls) {
        const int start = m_device.GetCounters().stateQueries;
        return PumpUntil([&] { return m_device.GetCounters().stateQueries >= start + polls; });
    }
    void TearDown() override {
        ControllerFixture::TearDown();
        m_server.Stop();
    }

    KxDevice m_device;
    TcpServer m_server{m_device};
    std::string m_address;
};

// A simulated HID interface with the switcher's identity.
HidDeviceInfo SwitcherHid() {
    HidDeviceInfo info;
    info.path = "sim-hid-0";
    info.vendorId = USB_VENDOR_ID;
    info.productId = USB_PRODUCT_ID;
    info.releaseNumber = USB_VERSION;
    return info;
}

const std::vector<std::string> kOpenedCalls = {
    "range 0 2", "pos 0", "button 1 0 off", "button 2 0 off", "button 3 1 on", "group 3 65791",
};
const std::vector<std::string> kClosedCalls = {
    "button 1 0 on", "button 2 0 on", "button 3 0 on", "group 3 65536", "pos 0",
};

TEST_F(ControllerNet, CompatibleHostReachesFullProgressAndAsksForTheState) {
    StartOn("127.0.42.1");
    for (const char* version : {"QZ-DV1.02", "QZ-DV2.50", "QZ-DV3.99"}) {
        SCOPED_TRACE(version);
        m_device.SetVersionText(version);
        const kxsim::Counters before = m_device.GetCounters();
        m_view.calls.clear();

        Connect();
        EXPECT_EQ(m_view.calls, kOpenedCalls);
        EXPECT_EQ(m_ctl->State(), ConnectionState::WaitingVersion);
        ASSERT_TRUE(PumpUntil([this] { return StateKnown(); }));
        EXPECT_EQ(m_view.progress, 2);
        EXPECT_EQ(m_view.rangeUpper, 2);
        const kxsim::Counters after = m_device.GetCounters();
        EXPECT_EQ(after.versionQueries - before.versionQueries, 1);
        EXPECT_GE(after.stateQueries - before.stateQueries, 1);
        EXPECT_EQ(after.sets, before.sets);
        EXPECT_TRUE(m_view.messages.empty());

        // The connected button disconnects, without a message.
        m_view.calls.clear();
        Connect();
        EXPECT_EQ(m_view.calls, kClosedCalls);
        EXPECT_EQ(m_ctl->LinkKind(), LINK_NONE);
        EXPECT_EQ(m_ctl->State(), ConnectionState::Idle);
        EXPECT_EQ(CurState()[1], 1);
    }
}

struct VersionCase {
    const char* version;
    int english;
    const char* message;
};

TEST_F(ControllerNet, RefusedVersionsCloseTheLinkThenShowTheirMessage) {
    StartOn("127.0.42.2");
    const VersionCase cases[] = {
        {"QZ-DV0.99", 0,
         "机器版本比PC软件版本号低，只有版本号为“DO-ZI1.00到DO-ZI1."
         "99”之间的机器才能和该版本的PC软件"
         "连接.\n"},
        {"QZ-DV0.99", 1,
         "If device version is lower than the software version, only the device at version, "
         "DO-ZI1.00 to DO-ZI1.99, can be connected with this software.\n"},
        {"QZ-DV", 1, // no digit after the prefix: main version 0
         "If device version is lower than the software version, only the device at version, "
         "DO-ZI1.00 to DO-ZI1.99, can be connected with this software.\n"},
        {"QZ-DV4.01", 0,
         "PC软件版本比机器版本号低，只有版本号为“QZ-SV4.00到QZ-SV4."
         "99”之间的PC软件才能和该版本的机器"
         "连接.\n"},
        {"QZ-DV4.01", 1,
         "If software version is lower than the device version, only the software at version, "
         "QZ-SV4.00 to QZ-SV4.99, can be connected with this device.\n"},
        {"QZ-DV12.0", 1, // the whole main version names the software series
         "If software version is lower than the device version, only the software at version, "
         "QZ-SV12.00 to QZ-SV12.99, can be connected with this device.\n"},
        {"DO-ZI1.02", 0, "机器版本无法识别，不能和该版本的PC软件连接.\n"},
        {"DO-ZI1.02", 1,
         "The device's version is not recognised; it cannot be connected with this software.\n"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.version);
        g_bEnglish = c.english;
        m_device.SetVersionText(c.version);
        m_view.calls.clear();
        m_view.messages.clear();

        Connect();
        ASSERT_TRUE(PumpUntil([this] { return !m_view.messages.empty(); }));
        EXPECT_EQ(m_view.messages, std::vector<std::string>{c.message});
        EXPECT_EQ(m_ctl->LinkKind(), LINK_NONE);
        // The window shows its disconnected look behind the message.
        std::vector<std::string> expected = kOpenedCalls;
        expected.insert(expected.end(), kClosedCalls.begin(), kClosedCalls.end());
        expected.push_back(std::string("message ") + c.message);
        EXPECT_EQ(m_view.calls, expected);
    }
}

TEST_F(ControllerNet, CompatibleSlaveIsRefusedAtConnect) {
    StartOn("127.0.42.3");
    m_device.SetHost(false);
    for (int english : {0, 1}) {
        g_bEnglish = english;
        m_view.messages.clear();
        Connect();
        ASSERT_TRUE(PumpUntil([this] { return !m_view.messages.empty(); }));
        EXPECT_EQ(m_view.messages,
                  std::vector<std::string>{english ? "PC cannot be connected to the slave!"
                                                   : "PC不能连接从机！"});
        EXPECT_EQ(m_ctl->State(), ConnectionState::Idle);
        EXPECT_EQ(CurState()[1], 1) << "the next connection starts as host";
    }
}

TEST_F(ControllerNet, HostTurningSlaveWhileConnectedIsClosedOnce) {
    StartOn("127.0.42.4");
    ASSERT_TRUE(ConnectAndWait());
    m_device.SetHost(false);
    ASSERT_TRUE(PumpUntil([this] { return m_ctl->State() == ConnectionState::Idle; }));
    PumpFor(Ms(100));
    EXPECT_EQ(m_view.messages, std::vector<std::string>{"PC不能连接从机器！"});
    EXPECT_EQ(m_view.calls.back(), "message PC不能连接从机器！");
    EXPECT_EQ(CurState()[1], 1);
}

TEST_F(ControllerNet, DevicePathChangesAreFollowedAndResetTheCommandList) {
    StartOn("127.0.42.5");
    ASSERT_TRUE(ConnectAndWait());
    EXPECT_TRUE(m_view.stateShows.empty()) << "the device was at A<->C, as shown";
    for (int path : {1, 0, 1}) {
        m_view.commandSel = 2;
        m_device.SetPath(path);
        ASSERT_TRUE(PumpUntil([&] { return m_view.face == path; }));
        EXPECT_EQ(m_view.stateShows.back(), path);
        EXPECT_EQ(m_view.commandSel, 0);
        EXPECT_EQ(CurState()[0], path);
    }
    EXPECT_EQ(m_device.GetCounters().sets, 0);
    EXPECT_TRUE(m_view.messages.empty());
}

TEST_F(ControllerNet, ClickSetsThePathAndTheAcknowledgementEndsTheWait) {
    StartOn("127.0.42.6");
    ASSERT_TRUE(ConnectAndWait());
    for (int target : {1, 0}) {
        m_ctl->OnSwitch();
        EXPECT_EQ(m_view.calls.back(), "target " + std::to_string(target));
        ASSERT_TRUE(PumpUntil([&] { return m_device.Path() == target && SwitchPending() == 0; }));
    }
    EXPECT_EQ(m_device.GetCounters().sets, 2);
    EXPECT_TRUE(m_view.stateShows.empty()) << "the device reported the clicked path";
}

// Two clicks inside one exchange leave the path as it was: the next poll
// finds nothing to send and the switch is no longer pending. A later change on
// the device's front panel is shown, and the old path is never sent back.
TEST_F(ControllerNet, ClicksThatCancelOutLeaveNoSwitchPending) {
    StartOn("127.0.42.7", 0.2);
    ASSERT_TRUE(ConnectAndWait());

    // No poll is built until the device answers again: the worker repeats the
    // unanswered frame (twice), and the clicks land in that gap.
    kxsim::Faults faults;
    faults.silentNext = 2;
    m_device.SetFaults(faults);
    ASSERT_TRUE(PumpUntil([this] { return m_device.GetFaults().silentNext == 1; }));
    const int replies = m_device.GetCounters().replies;
    m_ctl->OnSwitch();
    m_ctl->OnSwitch();
    EXPECT_EQ(std::vector<std::string>(m_view.calls.end() - 2, m_view.calls.end()),
              (std::vector<std::string>{"target 1", "target 0"}));
    ASSERT_EQ(m_device.GetCounters().replies, replies) << "the clicks came too late for this test";

    // The two repeats, then the first poll built after the clicks.
    ASSERT_TRUE(PumpPolls(3));
    EXPECT_EQ(SwitchPending(), 0);
    EXPECT_EQ(m_ctl->State(), ConnectionState::Connected);

    m_device.SetPath(1); // the front panel
    ASSERT_TRUE(PumpUntil([this] { return m_view.face == 1; }));
    EXPECT_EQ(m_view.stateShows, std::vector<int>{1});
    ASSERT_TRUE(PumpPolls(3));
    EXPECT_EQ(m_device.Path(), 1);
    EXPECT_EQ(m_device.GetCounters().sets, 0) << "no set request reached the device";
    EXPECT_EQ(m_view.face, 1);
}

// A switch that is still pending when the link closes ends with the next open.
TEST_F(ControllerNet, OpeningALinkEndsAPendingSwitch) {
    StartOn("127.0.42.12");
    ASSERT_TRUE(ConnectAndWait());
    Connect(); // closes
    m_ctl->OnSwitch();
    EXPECT_EQ(SwitchPending(), 1);
    Connect();
    EXPECT_EQ(SwitchPending(), 0);
    ASSERT_TRUE(PumpUntil([this] { return StateKnown() && m_view.face == 0; }));
    EXPECT_EQ(m_device.GetCounters().sets, 0) << "the click made while closed is not sent";
}

TEST_F(ControllerNet, LostLinkReturnsToIdleWithoutAMessage) {
    enum class Loss { SilentFromStart, SilentWhenConnected, ServerGone };
    const Loss losses[] = {Loss::SilentFromStart, Loss::SilentWhenConnected, Loss::ServerGone};
    StartOn("127.0.42.8");
    for (Loss loss : losses) {
        SCOPED_TRACE(static_cast<int>(loss));
        kxsim::Faults faults;
        faults.silent = loss == Loss::SilentFromStart;
        m_device.SetFaults(faults);
        m_handled.clear();
        m_view.calls.clear();
        Connect();
        if (loss != Loss::SilentFromStart) {
            ASSERT_TRUE(PumpUntil([this] { return StateKnown(); }));
            if (loss == Loss::ServerGone) {
                m_server.Stop();
            } else {
                faults.silent = true;
                m_device.SetFaults(faults);
            }
        }
        ASSERT_TRUE(PumpUntil([this] { return m_ctl->State() == ConnectionState::Idle; }));
        EXPECT_TRUE(m_view.messages.empty());
        EXPECT_EQ(std::vector<std::string>(m_view.calls.end() - 5, m_view.calls.end()),
                  kClosedCalls);
        ASSERT_FALSE(m_handled.empty());
        EXPECT_EQ(m_handled.back().message, WM_LINK_ERROR);
        EXPECT_EQ(m_handled.back().wParam, LINK_NET);
    }
}

// A link error posted by the USB worker before its link was closed, handled
// only after the network link has opened, must not close the network link.
TEST_F(ControllerNet, StaleLinkErrorOfAnotherLinkIsIgnored) {
    kxsim::SimHidBackend hid;
    const HidDeviceInfo info = SwitcherHid();
    hid.AddDevice(info, nullptr); // takes reports, never answers
    StartOn("127.0.42.9", 0.05, &hid);

    m_hold = [](const QueuedMessage& m) { return m.message == WM_LINK_ERROR; };
    m_ctl->OnUsbConnect();
    ASSERT_EQ(m_ctl->LinkKind(), LINK_USB);
    ASSERT_TRUE(PumpUntil([this] { return !m_held.empty(); }));
    ASSERT_EQ(m_held[0].wParam, LINK_USB);
    m_ctl->OnUsbConnect(); // the operator's disconnect came first
    ASSERT_EQ(m_ctl->LinkKind(), LINK_NONE);

    Connect();
    ASSERT_EQ(m_ctl->LinkKind(), LINK_NET);
    ReleaseHeld();
    EXPECT_EQ(m_ctl->LinkKind(), LINK_NET);
    ASSERT_TRUE(PumpUntil([this] { return StateKnown(); }));
    EXPECT_TRUE(m_view.messages.empty());
}

// The worker may poll between the version reply and the handling of the
// verdict. That poll must not carry a set request built from a state that was
// never exchanged with this device.
TEST_F(ControllerNet, ConnectingNeverSwitchesTheDevice) {
    StartOn("127.0.42.10");
    struct Case {
        const char* name;
        BYTE recvState0;
        BYTE recvState1;
    };
    // Fresh start (the last-exchanged state all zeros), and one left from an
    // earlier connection to a device at B<->C, the picture clicked to A<->C
    // while no link was open: the device's own path is shown again.
    const Case cases[] = {{"fresh", 0, 0}, {"clicked while closed", 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_device.SetPath(1);
        const int sets = m_device.GetCounters().sets;
        {
            std::lock_guard<CCriticalSection> lock(m_ctl->m_session.m_csComm);
            m_ctl->m_session.m_byCurState[0] = 0;
            m_ctl->m_session.m_byRecvState[0] = c.recvState0;
            m_ctl->m_session.m_byRecvState[1] = c.recvState1;
        }
        m_view.stateShows.clear();
        m_hold = [](const QueuedMessage& m) { return m.message == WM_VERSION_RESULT; };
        Connect();
        // Hold the verdict back while the worker polls a few times.
        ASSERT_TRUE(PumpUntil([this] { return !m_held.empty(); }));
        ASSERT_TRUE(PumpPolls(3));
        ReleaseHeld();
        ASSERT_TRUE(PumpUntil([this] { return StateKnown(); }));
        EXPECT_EQ(m_device.GetCounters().sets, sets);
        EXPECT_EQ(m_device.Path(), 1);
        EXPECT_EQ(m_view.face, 1);
        EXPECT_EQ(m_view.stateShows, std::vector<int>{1});
        Connect(); // disconnect
    }
}

TEST_F(ControllerNet, DestroyingTheControllerStopsTheLinkAndSendsNothingMore) {
    StartOn("127.0.42.11");
    ASSERT_TRUE(ConnectAndWait());
    const std::size_t calls = m_view.calls.size();
    m_ctl.reset();
    const int requests = m_device.GetCounters().requests;
    std::this_thread::sleep_for(Ms(150)); // many passes of the scaled link
    EXPECT_EQ(m_device.GetCounters().requests, requests);
    EXPECT_EQ(m_view.calls.size(), calls) << "nothing shown from the destructor";
}

} // namespace

namespace {

// A worker thread the system will not give is a failed open: the open-error
// message, the link closed, back to idle; and the next connect works.
TEST_F(ControllerNet, AWorkerThatCannotStartIsAFailedOpen) {
    kxsim::SimHidBackend hid;
    const HidDeviceInfo info = SwitcherHid();
    hid.AddDevice(info, nullptr);
    StartOn("127.0.42.12", 0.05, &hid);
    const struct {
        const char* name;
        int kind;
        std::function<void()> connect;
    } links[] = {
        {"net", LINK_NET, [this] { Connect(); }},
        {"usb", LINK_USB, [this] { m_ctl->OnUsbConnect(); }},
    };
    for (const auto& link : links) {
        SCOPED_TRACE(link.name);
        m_view.messages.clear();
        {
            const ScopedThreadStartFailure noThreads;
            link.connect();
        }
        EXPECT_EQ(m_ctl->State(), ConnectionState::Idle);
        EXPECT_EQ(m_ctl->LinkKind(), LINK_NONE);
        EXPECT_EQ(m_view.messages, std::vector<std::string>{OpenErrorText(link.kind)});
        EXPECT_FALSE(m_ctl->HasPendingRequests()) << "the version query went with the link";
    }
    EXPECT_EQ(hid.OpenHandles(info.path), 0) << "the USB device was closed again";
    m_view.messages.clear();
    EXPECT_TRUE(ConnectAndWait()) << "threads again: the next connect works";
    EXPECT_TRUE(m_view.messages.empty());
}

} // namespace
