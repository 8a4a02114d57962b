// The headless session of the command-line tool and the bridge, against the
// device simulator over the network link (each test its own loopback
// address), with the link times at 1/20. The owner here only ever sleeps in
// Dispatch: whatever it learns, it learns from an event.
#include "ControllerFixture.h"

#include "connection/HeadlessSession.h"
#include "connection/OperatorTexts.h"
#include "connection/StopSignal.h"
#include "protocol/FrameBuffers.h"
#include "protocol/VersionInfo.h"
#include "sim/KxDevice.h"
#include "sim/TcpServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kxsim::KxDevice;
using kxsim::TcpServer;
using Ms = std::chrono::milliseconds;
const Ms kBound(10000);

// Records every event as one line, in order.
class CRecordingOwner final : public IHeadlessOwner {
public:
    void OnVersion(int verdict) override { Add("version " + std::to_string(verdict)); }
    void OnOnline() override {
        Add("online");
        ++online;
    }
    void OnStateChanged(int path, bool host) override {
        Add("state " + std::to_string(path) + (host ? " host" : " slave"));
    }
    void OnSwitched(int path) override {
        Add("switched " + std::to_string(path));
        ++switched;
    }
    void OnStateReport(int path, bool) override { Add("report " + std::to_string(path)); }
    void OnClosed(CloseReason reason, const std::string& message) override {
        Add(std::string("closed ") + CloseReasonName(reason) + " " + message);
        ++closed;
    }
    void OnBox(const std::string& caption, const std::string& text) override {
        Add("box " + caption + ": " + text);
    }

    std::vector<std::string> events;
    int online = 0;
    int switched = 0;
    int closed = 0;

private:
    void Add(const std::string& line) { events.push_back(line); }
};

class HeadlessSession : public ::testing::Test {
protected:
    void SetUp() override { g_bEnglish = 0; }
    void TearDown() override {
        m_session.reset();
        m_server.Stop();
    }

    // The simulator on `address`, and a session whose network link goes there.
    void StartOn(const std::string& address) {
        m_address = address;
        ASSERT_TRUE(m_server.Start(address, 0)) << m_server.Error();
        m_session = std::make_unique<CHeadlessSession>(
            m_owner, HeadlessLinkTimings(LinkEnvironment{0.05, m_server.Port()}), &m_noHid);
    }
    // Sleeps in Dispatch until done() holds; false after the bound. Counts
    // the wake-ups that handed a message over and those that did not.
    bool RunUntil(const std::function<bool()>& done, Ms bound = kBound) {
        const Deadline deadline(bound);
        while (!done()) {
            if (deadline.Expired())
                return false;
            if (m_session->Dispatch(deadline))
                ++m_handed;
            else
                ++m_empty;
        }
        return true;
    }
    bool OpenAndWaitOnline() {
        return m_session->Open(LINK_NET, m_address) &&
               RunUntil([this] { return m_session->Online(); });
    }

    KxDevice m_device;
    TcpServer m_server{m_device};
    CNoHidBackend m_noHid;
    CRecordingOwner m_owner;
    std::unique_ptr<CHeadlessSession> m_session;
    std::string m_address;
    int m_handed = 0;
    int m_empty = 0;
};

// Every way a link ends gives exactly one reason, with the operator's text
// where the window would show one.
TEST_F(HeadlessSession, EveryWayALinkClosesGivesOneReason) {
    struct Case {
        const char* name;
        // Prepares the device.
        std::function<void(KxDevice&)> device;
        int kind;
        const char* target; // "": the simulator's address
        bool opens;
        // After online: what ends the link (nullptr: it ends by itself).
        std::function<void()> end;
        CloseReason reason;
        std::string message;
        bool event; // OnClosed is called (not for a failed open or Close)
    };
    CRefusingPort refusing("127.18.1.9");
    const Case cases[] = {
        {"serial name that names no device", nullptr, LINK_SERIAL, "../etc/passwd", false, nullptr,
         CloseReason::BadTarget, "不能打开串口", false},
        {"network address that is not one", nullptr, LINK_NET, "127.18.1", false, nullptr,
         CloseReason::BadTarget, "不能打开WIFI网络", false},
        {"no USB device", nullptr, LINK_USB, "", false, nullptr, CloseReason::OpenFailed,
         "不能打开USB", false},
        {"incompatible version", [](KxDevice& d) { d.SetVersionText("QZ-DV4.00"); }, LINK_NET, "",
         true, nullptr, CloseReason::Version,
         "PC软件版本比机器版本号低，只有版本号为“QZ-SV4.00到QZ-SV4."
         "99”之间的PC软件才能和该版本的机器"
         "连接.",
         true},
        {"slave at connect", [](KxDevice& d) { d.SetHost(false); }, LINK_NET, "", true, nullptr,
         CloseReason::Slave, "PC不能连接从机！", true},
        {"slave while online", nullptr, LINK_NET, "", true, [this] { m_device.SetHost(false); },
         CloseReason::Slave, "PC不能连接从机器！", true},
        {"lost while online", nullptr, LINK_NET, "", true, [this] { m_server.Stop(); },
         CloseReason::Lost, "", true},
        {"closed by the owner", nullptr, LINK_NET, "", true, [this] { m_session->Close(); },
         CloseReason::ClosedByOwner, "", false},
    };
    StartOn("127.18.1.1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_device.SetVersionText("QZ-DV1.02");
        m_device.SetHost(true);
        if (!m_server.Running()) {
            ASSERT_TRUE(m_server.Start(m_address, 0));
        }
        m_session = std::make_unique<CHeadlessSession>(
            m_owner, HeadlessLinkTimings(LinkEnvironment{0.05, m_server.Port()}), &m_noHid);
        m_owner = CRecordingOwner();
        if (c.device)
            c.device(m_device);

        const bool opened = m_session->Open(c.kind, *c.target ? c.target : m_address);
        ASSERT_EQ(opened, c.opens);
        if (opened) {
            if (c.end) {
                ASSERT_TRUE(RunUntil([this] { return m_session->Online(); }));
                c.end();
            }
            ASSERT_TRUE(RunUntil([this] { return !m_session->IsOpen(); }));
            m_session->DispatchPending(); // anything left over changes nothing
        }
        EXPECT_FALSE(m_session->IsOpen());
        EXPECT_FALSE(m_session->Online());
        EXPECT_EQ(m_session->Reason(), c.reason) << CloseReasonName(m_session->Reason());
        EXPECT_EQ(m_session->Message(), c.message);
        EXPECT_EQ(m_owner.closed, c.event ? 1 : 0);
        if (c.event) {
            ASSERT_FALSE(m_owner.events.empty());
            EXPECT_EQ(m_owner.events.back(),
                      std::string("closed ") + CloseReasonName(c.reason) + " " + c.message);
        }
    }
    // A refused connection is a failed open with the window's text.
    m_session = std::make_unique<CHeadlessSession>(
        m_owner, HeadlessLinkTimings(LinkEnvironment{0.05, refusing.Port()}), &m_noHid);
    EXPECT_FALSE(m_session->Open(LINK_NET, "127.18.1.9"));
    EXPECT_EQ(m_session->Reason(), CloseReason::OpenFailed);
    EXPECT_EQ(m_session->Message(), "不能打开WIFI网络");
}

// The device's own path arrives with the online event; the acknowledgement of
// a switch wakes the owner, who never looks for it: every wake-up hands a
// message over.
TEST_F(HeadlessSession, TheAcknowledgementWakesTheOwnerAsAnEvent) {
    StartOn("127.18.2.1");
    m_device.SetPath(1);
    ASSERT_TRUE(OpenAndWaitOnline());
    EXPECT_EQ(m_owner.events, (std::vector<std::string>{"version 0", "online"}));
    int path = -1;
    bool host = false;
    m_session->ReportedState(path, host);
    EXPECT_EQ(path, 1);
    EXPECT_TRUE(host);

    m_handed = 0;
    m_empty = 0;
    ASSERT_EQ(m_session->SwitchTo(0), SwitchResult::Started);
    EXPECT_TRUE(m_session->SwitchPending());
    ASSERT_TRUE(RunUntil([this] { return m_owner.switched > 0; }));
    EXPECT_EQ(m_empty, 0) << "the owner woke with nothing to hand over";
    EXPECT_EQ(m_owner.events.back(), "switched 0");
    EXPECT_FALSE(m_session->SwitchPending());
    EXPECT_EQ(m_device.Path(), 0);
    EXPECT_EQ(m_device.GetCounters().sets, 1);

    // The device's own report after the switch, asked for and told.
    ASSERT_TRUE(m_session->QueryState());
    ASSERT_TRUE(RunUntil([this] { return m_owner.events.back().rfind("report", 0) == 0; }));
    EXPECT_EQ(m_owner.events.back(), "report 0");
    EXPECT_EQ(m_empty, 0);
}

// "Switch to path" in each phase of the link: refused while opening and after
// it is lost (nothing changes), once per path while a switch is pending.
TEST_F(HeadlessSession, SwitchToWhileOpeningPendingAndLost) {
    StartOn("127.18.3.1");
    int shown = -1;
    bool host = false;

    // Opening: the version is not known yet; nothing changes, on either side.
    ASSERT_TRUE(m_session->Open(LINK_NET, m_address));
    EXPECT_EQ(m_session->SwitchTo(1), SwitchResult::Offline);
    EXPECT_EQ(m_session->Toggle(), SwitchResult::Offline);
    EXPECT_FALSE(m_session->QueryState());
    ASSERT_TRUE(RunUntil([this] { return m_session->Online(); }));
    m_session->ShownState(shown, host);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(m_device.GetCounters().sets, 0);

    // Pending: the same path again sends nothing more; the other path wins.
    EXPECT_EQ(m_session->SwitchTo(0), SwitchResult::AlreadySet);
    ASSERT_EQ(m_session->SwitchTo(1), SwitchResult::Started);
    EXPECT_EQ(m_session->SwitchTo(1), SwitchResult::AlreadySet);
    EXPECT_TRUE(m_session->SwitchPending());
    ASSERT_TRUE(RunUntil([this] { return m_owner.switched > 0; }));
    EXPECT_EQ(m_device.Path(), 1);
    EXPECT_EQ(m_device.GetCounters().sets, 1);
    ASSERT_EQ(m_session->SwitchTo(0), SwitchResult::Started);
    ASSERT_EQ(m_session->Toggle(), SwitchResult::Started); // back to B before any answer
    ASSERT_EQ(m_session->SwitchTo(0), SwitchResult::Started);
    ASSERT_TRUE(RunUntil([this] { return !m_session->SwitchPending() && m_device.Path() == 0; }));
    m_session->ShownState(shown, host);
    EXPECT_EQ(shown, 0);

    // Lost: refused, and the shown state stays what the device last had.
    m_server.Stop();
    ASSERT_TRUE(RunUntil([this] { return m_owner.closed > 0; }));
    EXPECT_EQ(m_session->Reason(), CloseReason::Lost);
    EXPECT_EQ(m_session->SwitchTo(1), SwitchResult::Offline);
    EXPECT_EQ(m_session->Toggle(), SwitchResult::Offline);
    m_session->ShownState(shown, host);
    EXPECT_EQ(shown, 0);
}

// A device-side change while online reaches the owner as an event; the owner's
// stop wakes a wait that has no limit of its own.
TEST_F(HeadlessSession, DeviceChangesAndTheStopWakeTheOwner) {
    StartOn("127.18.4.1");
    ASSERT_TRUE(OpenAndWaitOnline());
    m_device.SetPath(1);
    ASSERT_TRUE(RunUntil([this] { return m_owner.events.back() == "state 1 host"; }));
    EXPECT_EQ(m_empty, 0);

    CStopSignal stop;
    m_session->SetStopFd(stop.Fd());
    std::thread asker([&stop] { EXPECT_FALSE(stop.Request()); });
    const Deadline bound(kBound);
    while (!stop.Requested() && !bound.Expired())
        m_session->Dispatch(bound);
    asker.join();
    EXPECT_FALSE(bound.Expired()) << "the stop did not wake the wait";
    EXPECT_TRUE(stop.Request()); // asked before
    // A stop stays readable: once what was posted is handed over, a wait ends at once.
    const Deadline again(kBound);
    while (m_session->Dispatch(again)) {
    }
    EXPECT_FALSE(again.Expired()) << "the stop no longer wakes the wait";
    EXPECT_TRUE(m_session->IsOpen());
}

// Polls answered many times a second, with nothing new in them, never wake
// the owner: a bridge with a hundred switchers would wake thousands of times
// a second for nothing.
TEST_F(HeadlessSession, AnsweredPollsLeaveTheOwnerAsleep) {
    StartOn("127.18.4.2");
    ASSERT_TRUE(OpenAndWaitOnline());
    m_session->DispatchPending();
    const int polls = m_device.GetCounters().stateQueries;
    int handed = 0;
    const Deadline bound(kBound);
    while (m_device.GetCounters().stateQueries < polls + 5 && !bound.Expired())
        handed += m_session->Dispatch(Deadline(Ms(5))) ? 1 : 0;
    ASSERT_FALSE(bound.Expired()) << "the link did not poll";
    EXPECT_EQ(handed, 0);
    EXPECT_EQ(m_owner.events.back(), "online");
    // What the owner waits for still wakes it.
    EXPECT_EQ(m_session->SwitchTo(1), SwitchResult::Started);
    EXPECT_TRUE(RunUntil([this] { return m_owner.switched == 1; }));
}

} // namespace
