// Two switchers in one process, each with its own session and owner thread,
// on two simulators: connected and switched at the same time, neither sees
// the other's state, frames, version or pending mark.
#include "connection/ControllerFixture.h"
#include "connection/DeviceReport.h"
#include "sim/KxDevice.h"
#include "sim/PtyServer.h"
#include "sim/TcpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kxsim::Bytes;
using Ms = std::chrono::milliseconds;

constexpr Ms kBound = 10s;

// Every frame one session's links write and every reply its reassembly builds.
class CFrameRecorder final : public IFrameTap {
public:
    void OnFrame(const TappedFrame& frame) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        (frame.direction == FrameDirection::Sent ? m_sent : m_received)
            .emplace_back(frame.bytes, frame.bytes + frame.count);
    }
    std::vector<Bytes> Sent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    std::vector<Bytes> Received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    std::mutex m_mutex;
    std::vector<Bytes> m_sent, m_received;
};

// One simulated switcher on the link given, each on its own terminal or
// loopback address.
struct SimDevice {
    SimDevice(int linkKind, std::string at) : kind(linkKind), address(std::move(at)) {}
    bool Start() { return kind == LINK_NET ? net.Start(address, 0) : pty.Start(); }
    kxsim::KxDevice device;
    kxsim::TcpServer net{device};
    kxsim::PtyServer pty{device};
    int kind;
    std::string address;
};

// The owner of one device's session, the way the window owns its one: the
// controller and its posted messages, handled on the owner's thread.
class COwner {
public:
    // recvTimeoutMs > 0: the network link's receive time-out, unscaled.
    explicit COwner(SimDevice& sim, int recvTimeoutMs = 0)
        : m_sim(sim), m_ctl(m_view, TimingsFor(sim, recvTimeoutMs), &m_noHid) {
        m_ctl.m_session.m_pMainDlg.store(&m_queue);
        m_ctl.m_session.SetFrameTap(&m_tap);
    }

    bool PumpUntil(const std::function<bool()>& done, Ms bound = kBound) {
        return PumpQueue(
            m_queue, [this](const QueuedMessage& message) { Hand(message); }, done, bound);
    }

    bool ConnectAndWait() {
        if (m_sim.kind == LINK_NET)
            m_ctl.OnNetConnect(m_sim.address);
        else
            m_ctl.OnSerialConnect(m_sim.pty.SlavePath());
        return PumpUntil([this] {
            return m_ctl.State() == ConnectionState::Connected && !m_ctl.HasPendingRequests();
        });
    }

    // A click, and the device's acknowledgement of it.
    bool SwitchAndWait() {
        m_ctl.OnSwitch();
        const int target = m_ctl.m_nSwitchTarget;
        return PumpUntil([&] { return Pending() == 0 && m_sim.device.Path() == target; });
    }

    int Pending() {
        std::lock_guard<CCriticalSection> lock(m_ctl.m_session.m_csComm);
        return m_ctl.m_session.m_bSwitchPending;
    }
    int ShownPath() {
        std::lock_guard<CCriticalSection> lock(m_ctl.m_session.m_csComm);
        return m_ctl.m_session.m_byCurState[0];
    }

    CFrameRecorder m_tap;
    CMessageQueue m_queue;
    CRecordingView m_view;
    CNoHidBackend m_noHid;
    SimDevice& m_sim;
    CLinkController m_ctl; // last: its worker goes before the queue and the tap

private:
    static LinkTimings TimingsFor(const SimDevice& sim, int recvTimeoutMs) {
        LinkTimings timings = LinkTimings{}.Scaled(0.05);
        timings.net.port = sim.net.Port();
        if (recvTimeoutMs > 0)
            timings.net.recvTimeoutMs = recvTimeoutMs;
        return timings;
    }
    void Hand(const QueuedMessage& message) {
        if (message.kind == QueuedMessage::Kind::Window)
            m_ctl.HandleMessage(message.message, message.wParam, message.lParam);
    }
};

std::vector<Bytes> WithCommand(const std::vector<Bytes>& frames, BYTE command) {
    std::vector<Bytes> out;
    for (const Bytes& f : frames)
        if (f.size() > OFF_CMD && f[OFF_CMD] == command)
            out.push_back(f);
    return out;
}

struct PairRow {
    const char* name;
    int kindA, kindB;
    const char* addressA;
    const char* addressB;
};

class TwoDevices : public ::testing::TestWithParam<PairRow> {};

TEST_P(TwoDevices, SwitchedAtOnceEachKeepsItsOwnStateFramesAndVersion) {
    const PairRow& row = GetParam();
    SimDevice simA(row.kindA, row.addressA), simB(row.kindB, row.addressB);
    simA.device.SetVersionText("QZ-DV1.02");
    simB.device.SetVersionText("QZ-DV3.10");
    simB.device.SetPath(1);
    ASSERT_TRUE(simA.Start());
    ASSERT_TRUE(simB.Start());
    auto a = std::make_unique<COwner>(simA);
    auto b = std::make_unique<COwner>(simB);

    // Different numbers of clicks, so that a click reaching the wrong device
    // leaves a path or a count that gives it away.
    struct Run {
        COwner& owner;
        int clicks;
        bool connected = false;
        int acked = 0;
        std::vector<int> shown; // the session's path after each acknowledgement
    };
    Run runs[] = {{*a, 5, false, 0, {}}, {*b, 4, false, 0, {}}};
    std::vector<std::thread> threads;
    for (Run& r : runs) {
        threads.emplace_back([&r] {
            r.connected = r.owner.ConnectAndWait();
            for (int i = 0; r.connected && i < r.clicks; ++i) {
                if (!r.owner.SwitchAndWait())
                    break;
                ++r.acked;
                r.shown.push_back(r.owner.ShownPath());
            }
            // A few polls more, then the link closes as the window's would.
            const int start = r.owner.m_sim.device.GetCounters().stateQueries;
            r.owner.PumpUntil(
                [&] { return r.owner.m_sim.device.GetCounters().stateQueries >= start + 3; });
            r.owner.m_ctl.CloseLink();
        });
    }
    for (std::thread& t : threads)
        t.join();

    for (Run& r : runs) {
        SimDevice& sim = r.owner.m_sim;
        SCOPED_TRACE(&sim == &simA ? "device A" : "device B");
        ASSERT_TRUE(r.connected);
        ASSERT_EQ(r.acked, r.clicks);
        const kxsim::Counters counters = sim.device.GetCounters();
        EXPECT_EQ(counters.sets, r.clicks) << "every set of this session, and no other";
        EXPECT_EQ(counters.versionQueries, 1);
        EXPECT_EQ(counters.badRequests, 0);

        // Every frame this session wrote reached its own device, on its own link.
        const std::vector<Bytes> sent = r.owner.m_tap.Sent();
        EXPECT_EQ(static_cast<int>(sent.size()), counters.requests);
        for (const Bytes& f : sent)
            ASSERT_EQ(f[OFF_LINK], sim.kind);
        const std::vector<Bytes> sets = WithCommand(sent, CMD_SET_STATE);
        ASSERT_EQ(static_cast<int>(sets.size()), r.clicks);
        EXPECT_EQ(static_cast<int>(WithCommand(r.owner.m_tap.Received(), RSP_SET_ACK).size()),
                  r.clicks);
        // The paths asked for alternate from the device's own starting path,
        // and the session showed each one once it was taken.
        const int first = &sim == &simA ? 0 : 1;
        for (int i = 0; i < r.clicks; ++i) {
            const int want = (first + i + 1) % 2;
            EXPECT_EQ(sets[i][OFF_PAYLOAD], want) << "set " << i;
            EXPECT_EQ(r.shown[i], want) << "after acknowledgement " << i;
        }
        EXPECT_EQ(sim.device.Path(), (first + r.clicks) % 2);
    }
    EXPECT_EQ(DeviceVersionText(a->m_ctl.m_session), "QZ-DV1.02");
    EXPECT_EQ(DeviceVersionText(b->m_ctl.m_session), "QZ-DV3.10");
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, TwoDevices,
    ::testing::Values(PairRow{"NetAndNet", LINK_NET, LINK_NET, "127.0.79.1", "127.0.79.2"},
                      PairRow{"NetAndSerial", LINK_NET, LINK_SERIAL, "127.0.79.11", ""},
                      PairRow{"SerialAndSerial", LINK_SERIAL, LINK_SERIAL, "", ""}),
    [](const testing::TestParamInfo<PairRow>& p) { return std::string(p.param.name); });

// A switch that waits for a silent device keeps its mark in its own session:
// the other device is polled, switched and acknowledged meanwhile as if the
// first were not there. The network links of a process share one thread, and
// a's link waits for its reply far beyond the test's bound: a wait that held
// that thread would stall b.
TEST(TwoDevicesPending, OneSessionsWaitingSwitchLeavesTheOtherFree) {
    SimDevice simA(LINK_NET, "127.0.79.21"), simB(LINK_NET, "127.0.79.22");
    ASSERT_TRUE(simA.Start());
    ASSERT_TRUE(simB.Start());
    COwner a(simA, 600000), b(simB);
    ASSERT_TRUE(a.ConnectAndWait());
    ASSERT_TRUE(b.ConnectAndWait());

    kxsim::Faults silent;
    silent.silent = true;
    simA.device.SetFaults(silent);
    a.m_ctl.OnSwitch();
    ASSERT_EQ(a.Pending(), 1);
    EXPECT_EQ(b.Pending(), 0);
    // a's link has sent a request that goes unanswered, and waits for it.
    const int asked = simA.device.GetCounters().requests;
    ASSERT_TRUE(a.PumpUntil([&] { return simA.device.GetCounters().requests > asked; }));
    const int waiting = simA.device.GetCounters().requests;
    // b's link goes on polling with queries: a's click is no change of b's.
    const int start = simB.device.GetCounters().stateQueries;
    ASSERT_TRUE(b.PumpUntil([&] { return simB.device.GetCounters().stateQueries >= start + 3; }));
    EXPECT_EQ(simB.device.GetCounters().sets, 0);
    EXPECT_EQ(b.ShownPath(), 0);

    ASSERT_TRUE(b.SwitchAndWait());
    EXPECT_EQ(b.Pending(), 0);
    EXPECT_EQ(simB.device.GetCounters().sets, 1);
    EXPECT_EQ(a.Pending(), 1) << "b's acknowledgement is not a's";
    EXPECT_EQ(a.ShownPath(), 1);
    EXPECT_EQ(simA.device.Path(), 0) << "the silent device took nothing";
    EXPECT_EQ(simA.device.GetCounters().requests, waiting) << "a's link still waits for its reply";
    a.m_ctl.CloseLink();
    b.m_ctl.CloseLink();
}

} // namespace
