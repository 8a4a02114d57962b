// Connection control against the device simulator on a pseudo-terminal, over
// the serial link, with the link times at 1/20.
#include "ControllerFixture.h"

#include "protocol/FrameBuffers.h"
#include "sim/KxDevice.h"
#include "sim/PtyServer.h"

namespace {

class ControllerPty : public ControllerFixture {
protected:
    void TearDown() override {
        ControllerFixture::TearDown();
        m_server.Stop();
    }
    bool StateKnown() {
        return m_ctl->State() == ConnectionState::Connected && !m_ctl->HasPendingRequests();
    }

    kxsim::KxDevice m_device;
    kxsim::PtyServer m_server{m_device};
};

TEST_F(ControllerPty, ConnectsSwitchesFollowsAndDisconnects) {
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
    MakeController(TestTimings());
    m_device.SetPath(1);

    m_ctl->OnSerialConnect(m_server.SlavePath());
    ASSERT_EQ(m_ctl->LinkKind(), LINK_SERIAL);
    EXPECT_EQ(m_ctl->m_serialPort.m_strComPort, m_server.SlavePath());
    EXPECT_EQ(m_view.calls,
              (std::vector<std::string>{"range 0 2", "pos 0", "button 1 1 on", "group 1 65791",
                                        "button 2 0 off", "button 3 0 off"}));
    ASSERT_TRUE(PumpUntil([this] { return StateKnown() && m_view.face == 1; }));
    EXPECT_EQ(m_view.progress, 2);

    m_ctl->OnSwitch();
    ASSERT_TRUE(PumpUntil([this] { return m_device.Path() == 0 && SwitchPending() == 0; }));
    m_device.SetPath(1);
    ASSERT_TRUE(PumpUntil([this] { return m_view.face == 1; }));
    EXPECT_EQ(m_device.GetCounters().sets, 1);

    m_view.calls.clear();
    m_ctl->OnSerialConnect(m_server.SlavePath()); // the connected button disconnects
    EXPECT_EQ(m_view.calls, (std::vector<std::string>{"button 1 0 on", "group 1 65536",
                                                      "button 2 0 on", "button 3 0 on", "pos 0"}));
    EXPECT_EQ(m_ctl->LinkKind(), LINK_NONE);
    EXPECT_TRUE(m_view.messages.empty());
}

} // namespace
