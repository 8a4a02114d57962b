/*
 * Connects ControllerFixture to the simulator rig. SetUp runs the base setup and then starts the
 * rig's servers, failing the test if they cannot start. TearDown ends the controller fixture
 * before stopping the servers. The remaining helpers drive the controller and the simulated device
 * through the rig.
 */
#include "RigFixture.h"

#include "ProcStats.h"

void RigFixture::SetUp() {
    ControllerFixture::SetUp();
    std::string error;
    ASSERT_TRUE(m_rig.Start(error)) << error;
}

void RigFixture::TearDown() {
    ControllerFixture::TearDown();
    m_rig.Stop();
}

void RigFixture::MakeRigController(double scale) {
    MakeController(m_rig.Timings(LinkTimings{}.Scaled(scale)), m_rig.Hid());
}

bool RigFixture::StateKnown() {
    // The connection counts as known only when it is up and no queued request is still waiting for
    // its reply.
    return m_ctl->State() == ConnectionState::Connected && !m_ctl->HasPendingRequests();
}

bool RigFixture::ConnectAndWait(int kind) {
    Click(kind);
    return PumpUntil([this] { return StateKnown(); });
}

void RigFixture::HealDevice() {
    m_rig.Device().SetFaults(kxsim::Faults{});
    m_rig.Device().SetHost(true);
    m_rig.Device().SetVersionText("QZ-DV1.02");
    m_rig.EnsureHidPresent();
}

int RigFixture::Threads() {
    return static_cast<int>(TaskIds().size());
}
