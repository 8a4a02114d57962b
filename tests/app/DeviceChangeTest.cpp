// Devices plugged in and out, fed to the window through a monitor that the
// test fills: the removal of the open USB device's node clears the USB link's m_bUsbOpen, and
// while no serial link is open the port list follows a fixture sysfs tree,
// keeping the operator's choice.
#include "AppTestSupport.h"

#include "controls/BitButton.h"
#include "links/UsbPort.h"
#include "protocol/FrameBuffers.h"
#include "sim/KxDevice.h"
#include "sim/PtyServer.h"
#include "sim/hid/SimHidBackend.h"
#include "support/FakeDeviceMonitor.h"
#include "support/SysfsTree.h"

#include <QComboBox>
#include <QStringList>

namespace {

using namespace std::chrono_literals;
using Action = DeviceChange::Action;

constexpr auto kBound = 10s;
const char* const kUsbPath = "/dev/hidraw-sim-plug";

class DeviceChangeTest : public AppFixture {
protected:
    void TearDown() override {
        AppFixture::TearDown(); // the window (and its worker) first
        m_pty.Stop();
    }

    void OpenWindow() {
        m_hid.AddDevice(HidDeviceInfo{kUsbPath, USB_VENDOR_ID, USB_PRODUCT_ID, USB_VERSION},
                        &m_device);
        const std::string sys = m_tree.Sys().string();
        const std::string dev = m_tree.Dev().string();
        m_dlg = std::make_unique<CSwitcherDlg>(
            LinkTimings{}.Scaled(0.05), &m_hid,
            [sys, dev](ComPortList& list) { EnumerateComPorts(list, FALSE, sys, dev); });
        m_dlg->SetIpAddress("127.0.0.1");
        auto monitor = std::make_unique<FakeDeviceMonitor>();
        m_monitor = monitor.get();
        m_dlg->SetDeviceMonitor(std::move(monitor));
    }

    void ConnectBy(int button) {
        Ctl<CBitButton>(button)->click();
        ASSERT_TRUE(PumpUntil(
            [&] { return m_dlg->Controller().State() == ConnectionState::Connected; }, kBound));
    }

    // Pushes one change and runs the loop until the window has taken it.
    void Feed(Action action, const std::string& subsystem, const std::string& node) {
        m_monitor->Push(action, subsystem, node);
        ASSERT_TRUE(PumpUntil([&] { return m_monitor->Pending() == 0; }, kBound));
    }
    void PlugAdapter(const std::string& name) {
        m_tree.UsbAdapter(name, "USB-Serial Controller D", "pl2303");
        Feed(Action::Add, "tty", (m_tree.Dev() / name).string());
    }
    void Unplug(const std::string& name) {
        m_tree.RemoveTty(name);
        Feed(Action::Remove, "tty", (m_tree.Dev() / name).string());
    }

    QComboBox* PortList() { return Ctl<QComboBox>(IDC_CMB_PORT); }
    // The list's items, comma separated.
    std::string Ports() {
        QStringList items;
        for (int i = 0; i < PortList()->count(); ++i)
            items << PortList()->itemText(i);
        return items.join(',').toStdString();
    }
    std::string Chosen() { return PortList()->currentText().toStdString(); }

    SysfsTree m_tree;
    kxsim::KxDevice m_device;
    kxsim::SimHidBackend m_hid;
    kxsim::PtyServer m_pty{m_device};
    FakeDeviceMonitor* m_monitor = nullptr; // owned by the window
};

struct RemovalCase {
    const char* name;
    Action action;
    const char* node;
    int usbOpenAfter;
};

void PrintTo(const RemovalCase& row, std::ostream* os) {
    *os << row.name;
}

class UsbNodeChange : public DeviceChangeTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(UsbNodeChange, OnlyTheRemovalOfTheOpenNodeClearsUsbOpen) {
    const RemovalCase& row = GetParam();
    OpenWindow();
    ConnectBy(IDC_BTN_USB);
    ASSERT_EQ(m_dlg->Controller().m_usbPort.m_bUsbOpen.load(), 1);

    Feed(row.action, "hidraw", row.node);
    EXPECT_EQ(m_dlg->Controller().m_usbPort.m_bUsbOpen.load(), row.usbOpenAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UsbNodeChange,
    ::testing::Values(RemovalCase{"RemovalOfTheOpenNode", Action::Remove, kUsbPath, 0},
                      RemovalCase{"RemovalInOtherLetterCase", Action::Remove,
                                  "/DEV/HIDRAW-SIM-PLUG", 0},
                      RemovalCase{"RemovalOfAnotherNode", Action::Remove, "/dev/hidraw9", 1},
                      RemovalCase{"ArrivalOfTheOpenNode", Action::Add, kUsbPath, 1},
                      RemovalCase{"OtherEventOfTheOpenNode", Action::Other, kUsbPath, 1}),
    [](const ::testing::TestParamInfo<RemovalCase>& row) { return row.param.name; });

TEST_F(DeviceChangeTest, PortListFollowsAdaptersAndKeepsTheChoiceWhileItsPortRemains) {
    m_tree.PlatformPort("ttyS0", 4);
    m_tree.UsbAdapter("ttyUSB0", "USB-Serial Controller D", "pl2303");
    OpenWindow();
    ASSERT_EQ(Ports(), "ttyS0,ttyUSB0");
    ASSERT_EQ(Chosen(), "ttyUSB0"); // start-up prefers a port on USB

    // The operator picks the UART; a new fill would pick a USB port again.
    PortList()->setCurrentIndex(PortList()->findText("ttyS0"));
    PlugAdapter("ttyUSB1");
    EXPECT_EQ(Ports(), "ttyS0,ttyUSB0,ttyUSB1");
    EXPECT_EQ(Chosen(), "ttyS0");

    Unplug("ttyUSB0");
    EXPECT_EQ(Ports(), "ttyS0,ttyUSB1");
    EXPECT_EQ(Chosen(), "ttyS0");

    // The chosen port itself is gone: chosen again the way start-up does.
    Unplug("ttyS0");
    EXPECT_EQ(Ports(), "ttyUSB1");
    EXPECT_EQ(Chosen(), "ttyUSB1");

    Unplug("ttyUSB1");
    EXPECT_EQ(Ports(), "NULL");
    EXPECT_EQ(m_dlg->PortName().toStdString(), "NULL");
}

TEST_F(DeviceChangeTest, TypedPortNameSurvivesAnAdapterPluggedIn) {
    m_tree.PlatformPort("ttyS0", 4);
    OpenWindow();
    PortList()->setEditText("/dev/serial/by-id/typed-by-hand");
    PlugAdapter("ttyUSB0");
    EXPECT_EQ(Ports(), "ttyS0,ttyUSB0");
    EXPECT_EQ(Chosen(), "/dev/serial/by-id/typed-by-hand");
}

TEST_F(DeviceChangeTest, OpenSerialLinkKeepsTheListItWasConnectedFrom) {
    m_tree.PlatformPort("ttyS0", 4);
    ASSERT_TRUE(m_pty.Start()) << m_pty.Error();
    OpenWindow();
    const std::string pty = m_pty.SlavePath();
    PortList()->setEditText(QString::fromStdString(pty));
    ConnectBy(IDC_BTN_SERIAL);

    PlugAdapter("ttyUSB0");
    EXPECT_EQ(Ports(), "ttyS0");
    EXPECT_EQ(Chosen(), pty);
    EXPECT_EQ(Session().m_nLinkKind, LINK_SERIAL);
}

} // namespace
