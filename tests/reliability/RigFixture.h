// The connection control against the simulator rig, with the link times
// scaled down, for the fault matrix and the soak. The posted messages are
// handed over on the test's thread, as the window's event loop does.
#pragma once

#include "LinkRig.h"

#include "tests/connection/ControllerFixture.h"

#include <string>

class RigFixture : public ControllerFixture {
protected:
    // address: a 127.x.y.z address of the test's own.
    explicit RigFixture(std::string address) : m_rig(std::move(address)) {}

    void SetUp() override;
    void TearDown() override;

    // The times of every link at `scale` of the real ones.
    void MakeRigController(double scale);

    void Click(int kind) { m_rig.ConnectClick(*m_ctl, kind); }
    // Connected, and the state query after the accepted version answered.
    bool StateKnown();
    bool ConnectAndWait(int kind);
    // Clears every fault and makes the device a compatible host again.
    void HealDevice();
    // Threads of this process (the rig's servers, the test, a link worker).
    static int Threads();

    CLinkRig m_rig;
};
