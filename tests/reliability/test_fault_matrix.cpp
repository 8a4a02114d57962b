// Every fault the simulator can play, over every link it applies to, with
// the link times scaled down: the outcome the program promises (accepted,
// repeated, given up with WM_LINK_ERROR after its attempts, or refused with
// its message), and a link that works afterwards with no worker left behind.
// Leaks are AddressSanitizer's to find in the sanitizer run.
#include "RigFixture.h"

#include "platform/MessageTarget.h"
#include "protocol/FrameBuffers.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using kxsim::Faults;
using kxsim::KxDevice;

enum class Outcome {
    Accepted, // connected, the state known, no message
    GivenUp,  // WM_LINK_ERROR of the link, back to idle without a message
    Refused,  // the link closed, then the message shown
    Followed, // the device's own change on the face, the link kept
};

enum class Phase {
    AtConnect,      // the fault is there before the connect click
    OnClick,        // connected first; the fault meets the set request of a click
    WhileConnected, // connected first; the fault comes while the link polls
};

struct FaultCase {
    std::string name;
    Phase phase;
    std::function<void(KxDevice&)> fault;
    Outcome serial, usb, net;
    // Requests of the failing exchange the device took (version queries at
    // connect, set requests on a click), at least, when accepted; a link that
    // gives up has always made kAttempts. 0: not counted.
    int attempts;
    std::string message; // Refused: the text shown

    Outcome For(int kind) const {
        return kind == LINK_SERIAL ? serial : kind == LINK_USB ? usb : net;
    }
};

std::function<void(KxDevice&)> WithFaults(std::function<void(Faults&)> change) {
    return [change](KxDevice& device) {
        Faults f;
        change(f);
        device.SetFaults(f);
    };
}

// The link times at a part of the real ones. The serial link's shortest
// waits are its own: lower, a loaded machine's scheduling delays (tens of
// milliseconds) reach them and a healthy exchange runs out of attempts.
LinkTimings MatrixTimings() {
    LinkTimings t = LinkTimings{}.Scaled(0.03);
    t.serial = SerialTimings{}.Scaled(0.1);
    return t;
}
const LinkTimings kTimings = MatrixTimings();

// Three attempts on every link before it gives up: the first and two repeats
// (serial: written when prepared, after the first and after the third time-out).
constexpr int kAttempts = 3;

std::vector<FaultCase> Cases() {
    using O = Outcome;
    using P = Phase;
    auto everywhere = [](std::string name, P phase, std::function<void(KxDevice&)> fault, O o,
                         int attempts, std::string message = {}) {
        return FaultCase{std::move(name),   phase, std::move(fault), o, o, o, attempts,
                         std::move(message)};
    };
    return {
        everywhere("silent", P::AtConnect, WithFaults([](Faults& f) { f.silent = true; }),
                   O::GivenUp, kAttempts),
        everywhere("silent for 2", P::AtConnect, WithFaults([](Faults& f) { f.silentNext = 2; }),
                   O::Accepted, 3),
        everywhere("silent for 3", P::AtConnect, WithFaults([](Faults& f) { f.silentNext = 3; }),
                   O::GivenUp, kAttempts),
        everywhere("refused set", P::OnClick, WithFaults([](Faults& f) { f.refuseSets = true; }),
                   O::GivenUp, kAttempts),
        everywhere("bad check", P::AtConnect, WithFaults([](Faults& f) { f.badCheck = true; }),
                   O::GivenUp, kAttempts),
        everywhere("wrong link byte", P::AtConnect,
                   WithFaults([](Faults& f) { f.wrongLink = true; }), O::GivenUp, kAttempts),
        everywhere("wrong echo", P::AtConnect, WithFaults([](Faults& f) { f.wrongEcho = true; }),
                   O::GivenUp, kAttempts),
        everywhere("noise before sync", P::AtConnect,
                   WithFaults([](Faults& f) { f.noiseBytes = 7; }), O::Accepted, 1),
        // A HID report always carries 64 frame bytes, and the link hands all
        // of them over: a device that sends a few bytes a report is sending
        // zeros as frame bytes, which no reply survives.
        FaultCase{"byte by byte",
                  P::AtConnect,
                  WithFaults([](Faults& f) { f.chunkSize = 1; }),
                  O::Accepted,
                  O::GivenUp,
                  O::Accepted,
                  1,
                  {}},
        FaultCase{"delayed chunks",
                  P::AtConnect,
                  WithFaults([](Faults& f) {
                      f.chunkSize = 5;
                      // Well inside the serial link's wait for the rest of
                      // a reply, so that only a broken reassembly fails.
                      f.chunkDelayMs = kTimings.serial.pollSyncedWaitMs / 5;
                  }),
                  O::Accepted,
                  O::GivenUp,
                  O::Accepted,
                  1,
                  {}},
        everywhere("Length above 100", P::AtConnect,
                   WithFaults([](Faults& f) { f.oversizeLength = true; }), O::GivenUp, kAttempts),
        // The network link reconnects and carries on; a pty is hung up and a
        // USB device leaves the bus, which ends those links.
        FaultCase{"connection closed after each reply",
                  P::AtConnect,
                  WithFaults([](Faults& f) { f.closeAfterReplies = 1; }),
                  O::GivenUp,
                  O::GivenUp,
                  O::Accepted,
                  0,
                  {}},
        everywhere(
            "slave at connect", P::AtConnect, [](KxDevice& d) { d.SetHost(false); }, O::Refused, 0,
            "PC不能连接从机！"),
        everywhere(
            "turned slave while connected", P::WhileConnected,
            [](KxDevice& d) { d.SetHost(false); }, O::Refused, 0, "PC不能连接从机器！"),
        everywhere(
            "old version", P::AtConnect, [](KxDevice& d) { d.SetVersionText("QZ-DV0.99"); },
            O::Refused, 0,
            "机器版本比PC软件版本号低，只有版本号为“DO-ZI1.00到DO-ZI1.99”之间的机器才能和"
            "该版本的PC软件连接.\n"),
        everywhere(
            "new version", P::AtConnect, [](KxDevice& d) { d.SetVersionText("QZ-DV4.01"); },
            O::Refused, 0,
            "PC软件版本比机器版本号低，只有版本号为“QZ-SV4.00到QZ-SV4.99”之间的PC软件才能"
            "和该版本的机器连接.\n"),
        everywhere(
            "device-side change", P::WhileConnected, [](KxDevice& d) { d.TogglePath(); },
            O::Followed, 0),
    };
}

class FaultMatrix : public RigFixture, public ::testing::WithParamInterface<int> {
protected:
    FaultMatrix() : RigFixture("127.0.61." + std::to_string(GetParam())) {}

    int Attempts(Phase phase) {
        const kxsim::Counters c = m_rig.Device().GetCounters();
        return phase == Phase::OnClick ? c.sets : c.versionQueries;
    }

    void Run(const FaultCase& c);
    void ExpectUsableAfterwards();

    int m_threads = 0;
};

void FaultMatrix::Run(const FaultCase& c) {
    const int kind = GetParam();
    const Outcome outcome = c.For(kind);
    m_view.messages.clear();
    m_view.calls.clear();
    m_handled.clear();

    if (c.phase != Phase::AtConnect) {
        ASSERT_TRUE(ConnectAndWait(kind));
        m_handled.clear();
    }
    const int before = Attempts(c.phase);
    const int pathBefore = m_rig.Device().Path();
    c.fault(m_rig.Device());
    switch (c.phase) {
    case Phase::AtConnect:
        Click(kind);
        ASSERT_EQ(m_ctl->LinkKind(), kind) << "the open itself failed";
        break;
    case Phase::OnClick:
        m_ctl->OnSwitch();
        break;
    case Phase::WhileConnected:
        break;
    }

    switch (outcome) {
    case Outcome::Accepted:
        ASSERT_TRUE(PumpUntil([this] { return StateKnown(); }));
        if (c.phase == Phase::AtConnect) {
            // It keeps working: a few more polls are answered.
            const int polls = m_rig.Device().GetCounters().stateQueries;
            ASSERT_TRUE(
                PumpUntil([&] { return m_rig.Device().GetCounters().stateQueries >= polls + 3; }));
            EXPECT_EQ(m_ctl->State(), ConnectionState::Connected);
        }
        EXPECT_TRUE(m_view.messages.empty());
        for (const QueuedMessage& m : m_handled) {
            EXPECT_NE(m.message, WM_LINK_ERROR);
        }
        if (c.attempts > 0) {
            EXPECT_GE(Attempts(c.phase) - before, c.attempts);
        }
        break;
    case Outcome::GivenUp:
        ASSERT_TRUE(PumpUntil([this] { return m_ctl->State() == ConnectionState::Idle; }));
        ASSERT_FALSE(m_handled.empty());
        EXPECT_EQ(m_handled.back().message, WM_LINK_ERROR);
        EXPECT_EQ(m_handled.back().wParam, static_cast<WPARAM>(kind));
        EXPECT_EQ(m_ctl->LinkKind(), LINK_NONE);
        EXPECT_TRUE(m_view.messages.empty()) << m_view.messages.front();
        if (c.attempts > 0) {
            // No further attempt after giving up (one would come within
            // a serial time-out cycle).
            PumpFor(Ms(kTimings.serial.queuedWaitMs + kTimings.serial.timeoutPauseMs));
            EXPECT_EQ(Attempts(c.phase) - before, kAttempts);
        }
        if (c.phase == Phase::OnClick) {
            EXPECT_EQ(m_rig.Device().Path(), pathBefore) << "a refused set changed the path";
        }
        break;
    case Outcome::Refused:
        ASSERT_TRUE(PumpUntil([this] { return !m_view.messages.empty(); }));
        EXPECT_EQ(m_view.messages, std::vector<std::string>{c.message});
        EXPECT_EQ(m_ctl->LinkKind(), LINK_NONE);
        EXPECT_EQ(m_ctl->State(), ConnectionState::Idle);
        {
            // Closed before the message opened: the window looks disconnected
            // behind it. (A state report the worker posted before it stopped may
            // still be shown after the message.)
            const auto shown =
                std::find(m_view.calls.begin(), m_view.calls.end(), "message " + c.message);
            ASSERT_NE(shown, m_view.calls.begin());
            ASSERT_NE(shown, m_view.calls.end());
            EXPECT_EQ(*(shown - 1), "pos 0");
        }
        EXPECT_EQ(CurState()[1], 1) << "the next connection starts as host";
        break;
    case Outcome::Followed: {
        const int path = m_rig.Device().Path();
        ASSERT_TRUE(PumpUntil([&] { return m_view.face == path; }));
        EXPECT_EQ(m_view.stateShows.back(), path);
        EXPECT_EQ(m_ctl->State(), ConnectionState::Connected);
        EXPECT_TRUE(m_view.messages.empty());
        break;
    }
    }
}

void FaultMatrix::ExpectUsableAfterwards() {
    const int kind = GetParam();
    HealDevice();
    if (m_ctl->LinkKind() != LINK_NONE)
        Click(kind); // disconnect
    PumpFor(Ms(10));
    const std::size_t messages = m_view.messages.size();

    ASSERT_TRUE(ConnectAndWait(kind)) << "a new connection does not work";
    EXPECT_EQ(CurState()[0], m_rig.Device().Path()) << "the face shows the device's path";
    const int target = CurState()[0] == 0 ? 1 : 0;
    m_ctl->OnSwitch();
    ASSERT_TRUE(PumpUntil([&] { return SwitchPending() == 0 && m_rig.Device().Path() == target; }));
    Click(kind); // disconnect
    EXPECT_EQ(m_ctl->LinkKind(), LINK_NONE);
    EXPECT_EQ(m_view.messages.size(), messages);
    EXPECT_EQ(Threads(), m_threads) << "a link worker is still running";
}

TEST_P(FaultMatrix, EveryFaultHasItsOutcomeAndTheLinkWorksAfterwards) {
    MakeController(m_rig.Timings(kTimings), m_rig.Hid());
    m_threads = Threads();
    for (const FaultCase& c : Cases()) {
        SCOPED_TRACE(std::string(LinkName(GetParam())) + ": " + c.name);
        Run(c);
        ExpectUsableAfterwards();
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Links, FaultMatrix,
                         ::testing::Values(int{LINK_SERIAL}, int{LINK_USB}, int{LINK_NET}),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::string(LinkName(param.param));
                         });

} // namespace
