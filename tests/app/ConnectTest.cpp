// The window against the device simulator over each of the three links: the
// network link to a loopback address, the serial link on a pseudo-terminal
// typed into the port list, USB through a simulated HID device. Link times are
// scaled to 1/20.
#include "AppTestSupport.h"

#include "connection/OperatorTexts.h"
#include "controls/BitButton.h"
#include "controls/GradientProgressCtrl.h"
#include "controls/SxGroupBox.h"
#include "links/UsbPort.h"
#include "platform/Lock.h"
#include "protocol/FrameBuffers.h"
#include "sim/KxDevice.h"
#include "sim/PtyServer.h"
#include "sim/TcpServer.h"
#include "sim/hid/SimHidBackend.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <mutex>

namespace {

using namespace std::chrono_literals;
using kxsim::KxDevice;

enum class Via { Net, Serial, Usb };

const char* Name(Via via) {
    switch (via) {
    case Via::Net:
        return "Net";
    case Via::Serial:
        return "Serial";
    case Via::Usb:
        return "Usb";
    }
    return "?";
}

int KindOf(Via via) {
    return via == Via::Net ? LINK_NET : via == Via::Serial ? LINK_SERIAL : LINK_USB;
}

int ButtonOf(int kind) {
    return kind == LINK_SERIAL ? IDC_BTN_SERIAL : kind == LINK_USB ? IDC_BTN_USB : IDC_BTN_NET;
}

int GroupOf(int kind) {
    return kind == LINK_SERIAL ? IDC_GRP_SERIAL : kind == LINK_USB ? IDC_GRP_USB : IDC_GRP_NET;
}

// A loopback address of the test's own, taken from its name, so that tests
// run in parallel processes do not share one.
std::string TestAddress() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::size_t h =
        std::hash<std::string>{}(std::string(info->test_suite_name()) + "." + info->name());
    return "127." + std::to_string(60 + h % 100) + "." + std::to_string(1 + (h / 100) % 250) + "." +
           std::to_string(1 + (h / 25000) % 250);
}

constexpr auto kBound = 10s;
const char* const kUsbPath = "/dev/hidraw-sim-app";

class LinkTest : public AppFixture {
protected:
    void StartRig(Via via) {
        m_via = via;
        m_kind = KindOf(via);
        LinkTimings timings = LinkTimings{}.Scaled(0.05);
        switch (via) {
        case Via::Net:
            m_address = TestAddress();
            ASSERT_TRUE(m_tcp.Start(m_address, 0)) << m_tcp.Error();
            timings.net.port = m_tcp.Port();
            break;
        case Via::Serial:
            ASSERT_TRUE(m_pty.Start()) << m_pty.Error();
            break;
        case Via::Usb:
            m_hid.AddDevice(HidDeviceInfo{kUsbPath, USB_VENDOR_ID, USB_PRODUCT_ID, USB_VERSION},
                            &m_device);
            break;
        }
        m_dlg = MakeWindow({}, timings, &m_hid);
    }

    void TearDown() override {
        AppFixture::TearDown(); // the window (and its worker) first
        m_tcp.Stop();
        m_pty.Stop();
    }

    void ClickConnect() {
        switch (m_via) {
        case Via::Net:
            Ctl<QLineEdit>(IDC_IP_ADDRESS)->setText(QString::fromStdString(m_address));
            break;
        case Via::Serial:
            Ctl<QComboBox>(IDC_CMB_PORT)->setEditText(QString::fromStdString(m_pty.SlavePath()));
            break;
        case Via::Usb:
            break;
        }
        Own()->click();
    }

    bool Connected() {
        return Progress()->GetPos() == 2 &&
               m_dlg->Controller().State() == ConnectionState::Connected;
    }

    bool ConnectAndWait() {
        ClickConnect();
        return PumpUntil([&] { return Connected(); }, kBound);
    }

    bool Idle() { return Session().m_nLinkKind == 0 && Own()->GetState() == 0; }

    CBitButton* Own() { return Ctl<CBitButton>(ButtonOf(m_kind)); }
    CGradientProgressCtrl* Progress() { return Ctl<CGradientProgressCtrl>(IDC_PROGRESS); }
    CBitButton* Face() { return Ctl<CBitButton>(IDC_BTN_SWITCH); }
    COLORREF GroupColor(int kind) {
        COLORREF a = 0;
        COLORREF b = 0;
        Ctl<CSxGroupBox>(GroupOf(kind))->GetLineColors(&a, &b);
        EXPECT_EQ(a, b);
        return a;
    }

    // The idle look after a link was open: all buttons enabled and not
    // connected, the group near black, the bar empty.
    void ExpectClosedLook() {
        EXPECT_EQ(Session().m_nLinkKind, 0);
        for (int kind : {LINK_SERIAL, LINK_USB, LINK_NET}) {
            auto* b = Ctl<CBitButton>(ButtonOf(kind));
            EXPECT_TRUE(b->isEnabled()) << kind;
            EXPECT_EQ(b->GetState(), 0) << kind;
        }
        EXPECT_EQ(GroupColor(m_kind), 0x10000u);
        EXPECT_EQ(Progress()->GetPos(), 0);
    }

    Via m_via = Via::Net;
    int m_kind = LINK_NET;
    KxDevice m_device;
    kxsim::TcpServer m_tcp{m_device};
    kxsim::PtyServer m_pty{m_device};
    kxsim::SimHidBackend m_hid;
    std::string m_address;
};

class EachLink : public LinkTest, public ::testing::WithParamInterface<Via> {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        StartRig(GetParam());
    }
};

TEST_P(EachLink, ConnectShowsProgressAndLocksTheOtherButtons) {
    ClickConnect();
    // The open is synchronous; the version reply is handled from the loop.
    EXPECT_EQ(Progress()->GetUpper(), 2);
    EXPECT_EQ(Progress()->GetPos(), 0);
    EXPECT_EQ(Session().m_nLinkKind, m_kind);
    EXPECT_EQ(Own()->GetState(), 1);
    EXPECT_TRUE(Own()->isEnabled());
    EXPECT_EQ(Own()->CurrentBitmap(), 2014u);
    EXPECT_EQ(GroupColor(m_kind), 0x100FFu);
    for (int kind : {LINK_SERIAL, LINK_USB, LINK_NET}) {
        if (kind == m_kind)
            continue;
        auto* other = Ctl<CBitButton>(ButtonOf(kind));
        EXPECT_FALSE(other->isEnabled()) << kind;
        EXPECT_EQ(other->CurrentBitmap(), 2010u) << kind; // the grey picture
    }
    ASSERT_TRUE(PumpUntil([&] { return Connected(); }, kBound));
    EXPECT_TRUE(m_boxes.empty());
    EXPECT_GE(m_device.GetCounters().versionQueries, 1);
}

TEST_P(EachLink, ClickSwitchesTheDeviceAndTheFaceFollowsIt) {
    ASSERT_TRUE(ConnectAndWait());
    ASSERT_EQ(m_device.Path(), 0);
    Face()->click();
    EXPECT_EQ(Face()->GetState(), 1);
    ASSERT_TRUE(PumpUntil([&] { return m_device.Path() == 1; }, kBound));
    EXPECT_EQ(Face()->GetState(), 1);

    // A change at the device turns the face and resets the command list.
    auto* cmd = Ctl<QComboBox>(IDC_CMB_CMD);
    cmd->setCurrentIndex(2);
    emit cmd->activated(2);
    ASSERT_TRUE(Ctl<QLabel>(IDC_LBL_LEGEND)->isHidden());
    m_device.SetPath(0);
    ASSERT_TRUE(PumpUntil([&] { return Face()->GetState() == 0; }, kBound));
    EXPECT_EQ(cmd->currentIndex(), 0);
    EXPECT_EQ(Ctl<QLineEdit>(IDC_EDT_CODE)->text(), "6a 6a 6a 01 01 01");
    EXPECT_EQ(Ctl<QLineEdit>(IDC_EDT_RETURN)->text(), "6a 6a 6a 01 N1 N2");
    EXPECT_FALSE(Ctl<QLabel>(IDC_LBL_LEGEND)->isHidden());
    EXPECT_EQ(m_device.Path(), 0);
    EXPECT_TRUE(m_boxes.empty());
}

TEST_P(EachLink, OwnButtonDisconnectsAndReenablesTheOthers) {
    ASSERT_TRUE(ConnectAndWait());
    Own()->click();
    ExpectClosedLook();
    EXPECT_TRUE(m_boxes.empty());
    // Nothing more reaches the device.
    const int requests = m_device.GetCounters().requests;
    PumpFor(100ms);
    EXPECT_EQ(m_device.GetCounters().requests, requests);
    // And it connects again.
    ASSERT_TRUE(ConnectAndWait());
}

TEST_P(EachLink, SilentDeviceReturnsTheWindowToIdleWithoutMessage) {
    ASSERT_TRUE(ConnectAndWait());
    kxsim::Faults faults;
    faults.silent = true;
    m_device.SetFaults(faults);
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }, kBound));
    PumpFor(20ms);
    ExpectClosedLook();
    EXPECT_TRUE(m_boxes.empty());
}

TEST_P(EachLink, ClosingTheWindowWhileConnectedStopsTheLinkAndSendsNothing) {
    ASSERT_TRUE(ConnectAndWait());
    m_dlg.reset(); // with its session and the target of its posts
    const kxsim::Counters after = m_device.GetCounters();
    PumpFor(100ms);
    EXPECT_EQ(m_device.GetCounters().requests, after.requests);
    EXPECT_EQ(m_device.GetCounters().sets, after.sets);
    EXPECT_TRUE(m_boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Links, EachLink, ::testing::Values(Via::Net, Via::Serial, Via::Usb),
                         [](const auto& p) { return std::string(Name(p.param)); });

// ---- version check and slave units

struct RefusalCase {
    const char* name;
    Via via;
    int english;
    const char* version;
    bool host;
    const char* text;
};

class Refusal : public LinkTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, ClosesTheLinkBeforeItsMessage) {
    const RefusalCase& c = GetParam();
    g_bEnglish = c.english;
    StartRig(c.via);
    m_device.SetVersionText(c.version);
    m_device.SetHost(c.host);
    int kindAtBox = -1;
    int ownStateAtBox = -1;
    SetMessageBoxHandler([&](const QString& caption, const QString& text, BoxIcon icon) {
        kindAtBox = Session().m_nLinkKind;
        ownStateAtBox = Own()->GetState();
        m_boxes.push_back({caption, text, icon});
    });
    ClickConnect();
    ASSERT_TRUE(PumpUntil([&] { return !m_boxes.empty(); }, kBound));
    PumpFor(50ms);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, QString::fromUtf8(c.text));
    EXPECT_EQ(m_boxes[0].caption, "kx507");
    EXPECT_EQ(kindAtBox, 0) << "the window shows its closed look behind the message";
    EXPECT_EQ(ownStateAtBox, 0);
    ExpectClosedLook();
    {
        std::lock_guard<CCriticalSection> lock(Session().m_csComm);
        EXPECT_EQ(Session().m_byCurState[1], 1) << "the next connection starts as host";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusal,
    ::testing::Values(
        RefusalCase{
            "Old", Via::Net, 0, "QZ-DV0.10", true,
            "机器版本比PC软件版本号低，只有版本号为“DO-ZI1.00到DO-ZI1.99”之间的机器才能和该版"
            "本的PC软件连接.\n"},
        RefusalCase{
            "New", Via::Net, 0, "QZ-DV4.00", true,
            "PC软件版本比机器版本号低，只有版本号为“QZ-SV4.00到QZ-SV4.99”之间的PC软件才能和该"
            "版本的机器连接.\n"},
        RefusalCase{"NewEnglish", Via::Serial, 1, "QZ-DV7.01", true,
                    "If software version is lower than the device version, only the software at "
                    "version, QZ-SV7.00 to QZ-SV7.99, can be connected with this device.\n"},
        RefusalCase{"OldEnglish", Via::Usb, 1, "QZ-DV0.99", true,
                    "If device version is lower than the software version, only the device at "
                    "version, DO-ZI1.00 to DO-ZI1.99, can be connected with this software.\n"},
        RefusalCase{"SlaveAtConnect", Via::Net, 0, "QZ-DV1.02", false, "PC不能连接从机！"},
        RefusalCase{"SlaveAtConnectEnglish", Via::Usb, 1, "QZ-DV2.00", false,
                    "PC cannot be connected to the slave!"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(LinkTest, UnitTurningSlaveWhileConnectedIsDisconnectedOnce) {
    StartRig(Via::Net);
    ASSERT_TRUE(ConnectAndWait());
    m_device.SetHost(false);
    ASSERT_TRUE(PumpUntil([&] { return !m_boxes.empty(); }, kBound));
    PumpFor(100ms);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, "PC不能连接从机器！");
    ExpectClosedLook();
}

TEST_F(LinkTest, VersionWithoutDevicePrefixClosesTheLink) {
    StartRig(Via::Net);
    m_device.SetVersionText("XX-YY1.02");
    ClickConnect();
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }, kBound));
    ExpectClosedLook();
}

} // namespace
