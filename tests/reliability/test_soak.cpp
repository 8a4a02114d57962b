// Long runs against the simulator with the link times at 1/20: switches
// through the network link, and connect/disconnect cycles alternating between
// the three links. No switch is lost, no error comes, no worker is left
// running; leaks are AddressSanitizer's to find. Short here; KX507_SOAK=long
// runs 10,000 switches and 1,000 cycles and prints its figures.
#include "RigFixture.h"

#include "platform/MessageTarget.h"
#include "protocol/FrameBuffers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

struct SoakSize {
    int switches;
    int cycles;
};

SoakSize Size() {
    const char* soak = std::getenv("KX507_SOAK");
    if (soak && std::string(soak) == "long")
        return {10000, 1000};
    return {200, 30};
}

class Soak : public RigFixture {
protected:
    Soak() : RigFixture("127.0.62.1") {}

    void SetUp() override {
        RigFixture::SetUp();
        MakeRigController(0.05);
        m_threads = Threads();
        m_start = std::chrono::steady_clock::now();
    }

    // One click, until the device acknowledged it: the device then holds the
    // path the click asked for.
    void SwitchAndCheck(int n) {
        const int target = CurState()[0] == 0 ? 1 : 0;
        m_ctl->OnSwitch();
        ASSERT_TRUE(PumpUntil([this] { return SwitchPending() == 0; })) << "switch " << n;
        ASSERT_EQ(m_rig.Device().Path(), target) << "switch " << n << " was lost";
        ASSERT_EQ(CurState()[0], target) << "switch " << n;
    }

    void ExpectNoErrors() {
        for (const QueuedMessage& m : m_handled) {
            EXPECT_NE(m.message, WM_LINK_ERROR);
        }
        EXPECT_TRUE(m_view.messages.empty()) << m_view.messages.front();
    }

    void Report(const char* what, int count) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        const kxsim::Counters c = m_rig.Device().GetCounters();
        std::printf("soak: %d %s in %.1f s; device took %d requests (%d sets), %d TCP "
                    "connections; threads at the end %d (before %d)\n",
                    count, what, seconds, c.requests, c.sets, m_rig.Tcp().Connections(), Threads(),
                    m_threads);
    }

    int m_threads = 0;
    std::chrono::steady_clock::time_point m_start;
};

TEST_F(Soak, SwitchesThroughTheNetworkLinkAreNeverLost) {
    const SoakSize size = Size();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> moment(0, 3); // within the scaled poll cycle
    ASSERT_TRUE(ConnectAndWait(LINK_NET));
    const int setsBefore = m_rig.Device().GetCounters().sets;
    int clicks = 0;
    for (int i = 0; i < size.switches; ++i) {
        PumpFor(Ms(moment(rng)));
        if (i % 10 == 9) {
            // Now and then the front panel changes the path; the next click
            // starts from the device's path.
            m_rig.Device().TogglePath();
            const int path = m_rig.Device().Path();
            ASSERT_TRUE(PumpUntil([&] { return CurState()[0] == path; })) << "change " << i;
        }
        SwitchAndCheck(i);
        ++clicks;
    }
    // Every click went out as a set request (a repeat after a slow reply
    // would add one, never take one away).
    EXPECT_GE(m_rig.Device().GetCounters().sets - setsBefore, clicks);
    EXPECT_EQ(m_ctl->State(), ConnectionState::Connected);
    Click(LINK_NET); // disconnect
    ExpectNoErrors();
    EXPECT_EQ(Threads(), m_threads) << "the link's worker is still running";
    Report("switches", clicks);
}

TEST_F(Soak, ConnectDisconnectCyclesAlternateBetweenTheLinks) {
    const SoakSize size = Size();
    const int kinds[] = {LINK_SERIAL, LINK_USB, LINK_NET};
    for (int i = 0; i < size.cycles; ++i) {
        const int kind = kinds[i % 3];
        SCOPED_TRACE(std::string(LinkName(kind)) + " cycle " + std::to_string(i));
        ASSERT_TRUE(ConnectAndWait(kind));
        // The device's path is shown on every link, and clicks still work.
        ASSERT_EQ(CurState()[0], m_rig.Device().Path());
        if (i % 6 < 3)
            SwitchAndCheck(i);
        Click(kind); // disconnect
        ASSERT_EQ(m_ctl->LinkKind(), LINK_NONE);
        ASSERT_EQ(Threads(), m_threads) << "the link's worker is still running";
    }
    ExpectNoErrors();
    Report("connect/disconnect cycles", size.cycles);
}

} // namespace
