// Connection control against the device simulator on a pseudo-terminal, over
// the serial link, with the link times at 1/20.
#include "ControllerFixture.h"

#include "protocol/FrameBuffers.h"
#include "sim/KxDevice.h"
#include "sim/PtyServer.h"

#include <filesystem>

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

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count - 1; // the iterator's own
}

// A device holds descriptors only for the link that is open: the port and
// the one its worker is woken through; its idle links and queue hold none.
TEST_F(ControllerPty, ADeviceHoldsDescriptorsOnlyWhileALinkIsOpen) {
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
    const int before = OpenDescriptors();
    std::vector<std::unique_ptr<CLinkController>> idle;
    for (int i = 0; i < 20; ++i)
        idle.push_back(std::make_unique<CLinkController>(m_view, TestTimings(), &m_noHid));
    MakeController(TestTimings());
    EXPECT_EQ(OpenDescriptors(), before) << "devices with no link open";

    m_ctl->OnSerialConnect(m_server.SlavePath());
    ASSERT_EQ(m_ctl->LinkKind(), LINK_SERIAL);
    ASSERT_TRUE(PumpUntil([this] { return StateKnown(); }));
    EXPECT_EQ(OpenDescriptors(), before + 2) << "the port and the worker's wake-up";

    m_ctl->OnSerialConnect(m_server.SlavePath()); // the connected button disconnects
    ASSERT_EQ(m_ctl->LinkKind(), LINK_NONE);
    EXPECT_EQ(OpenDescriptors(), before) << "closed";
}

} // namespace
