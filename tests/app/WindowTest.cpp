// The window without a device: texts of both languages, the command codes,
// the port list, keys, help, About and the layout.
#include "AppTestSupport.h"

#include "app/AboutDlg.h"
#include "connection/CommandCodes.h"
#include "connection/OperatorTexts.h"
#include "controls/BitButton.h"
#include "controls/DialogFace.h"
#include "controls/GradientProgressCtrl.h"
#include "controls/SxGroupBox.h"
#include "links/FailureCause.h"
#include "links/NetPort.h"
#include "platform/Lock.h"
#include "protocol/FrameBuffers.h"
#include "res/Resources.h"
#include "sim/hid/SimHidBackend.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QValidator>

#include <cmath>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

QStringList Items(const QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

class WindowTest : public AppFixture {
protected:
    int CurPath() {
        std::lock_guard<CCriticalSection> lock(Session().m_csComm);
        return Session().m_byCurState[0];
    }
};

// ---- texts

struct TextCase {
    int id;
    const char* zh;
    const char* en;
};

// Every text the language changes, with the control that shows it.
const TextCase kTexts[] = {
    {IDC_GRP_SERIAL, "串口连接", "RS485 CONNECTION"},
    {IDC_GRP_USB, "USB连接", "USB CONNECTION"},
    {IDC_GRP_NET, "网络连接", "NetWork CONNECTION"},
    {IDC_GRP_CMD, "中控命令生成器", "Central control command generator"},
    {IDC_LBL_PORT, "端口：", "COM"},
    {IDC_LBL_IP, "IP地址：", "IP"},
    {IDC_LBL_CODE, "中控代码：", "Central control code "},
    {IDC_LBL_RETURN, "返回代码：", "Return code"},
    {IDC_LBL_CMD, "中控命令", "Central control"},
    {IDC_LBL_LEGEND, "返回代码   N1:  00:主机状态，01:从机状态    N2:  00:A<->C   01:B<->C",
     "Return code N1:00:Host status ,01:Slave status    N2:00:A<->C   01:B<->C"},
};

QString TextOf(QWidget* w) {
    if (auto* group = qobject_cast<CSxGroupBox*>(w))
        return group->title();
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->text();
    return QStringLiteral("<no text>");
}

TEST_F(WindowTest, ChineseStartShowsTemplateTextsAndFirstCommand) {
    m_dlg = MakeWindow();
    EXPECT_EQ(m_dlg->windowTitle(), "DA-RI1.01");
    for (const TextCase& t : kTexts)
        EXPECT_EQ(TextOf(Ctl<QWidget>(t.id)), QString::fromUtf8(t.zh)) << t.id;
    EXPECT_EQ(TextOf(Ctl<QWidget>(IDC_GRP_SWITCH)), "");

    auto* cmd = Ctl<QComboBox>(IDC_CMB_CMD);
    EXPECT_EQ(Items(cmd), (QStringList{"状态查询", "A<->C状态", "B<->C状态"}));
    EXPECT_EQ(cmd->currentIndex(), 0);
    EXPECT_EQ(Ctl<QLineEdit>(IDC_EDT_CODE)->text(), "6a 6a 6a 01 01 01");
    EXPECT_EQ(Ctl<QLineEdit>(IDC_EDT_RETURN)->text(), "6a 6a 6a 01 N1 N2");
    EXPECT_FALSE(Ctl<QLabel>(IDC_LBL_LEGEND)->isHidden());

    // Chinese pictures, idle buttons, A<->C face, empty progress.
    EXPECT_EQ(Ctl<CBitButton>(IDC_BTN_HELP)->CurrentBitmap(), 2000u);
    for (int id : {IDC_BTN_SERIAL, IDC_BTN_USB, IDC_BTN_NET}) {
        auto* b = Ctl<CBitButton>(id);
        EXPECT_TRUE(b->isEnabled()) << id;
        EXPECT_EQ(b->GetState(), 0) << id;
        EXPECT_EQ(b->CurrentBitmap(), 2011u) << id;
    }
    EXPECT_EQ(Ctl<CBitButton>(IDC_BTN_SWITCH)->GetState(), 0);
    EXPECT_EQ(Ctl<CBitButton>(IDC_BTN_SWITCH)->CurrentBitmap(), 133u);
    EXPECT_EQ(Ctl<CGradientProgressCtrl>(IDC_PROGRESS)->GetPos(), 0);
    EXPECT_EQ(Ctl<QLineEdit>(IDC_IP_ADDRESS)->text(),
              QString::fromStdString(m_dlg->Controller().m_netPort.m_strIpAddress));
    EXPECT_EQ(Session().m_pMainDlg.load(), static_cast<IMessageTarget*>(m_dlg.get()));
}

TEST_F(WindowTest, EnglishReplacesEveryTextOfTheTable) {
    g_bEnglish = 1;
    m_dlg = MakeWindow();
    EXPECT_EQ(m_dlg->windowTitle(), "DA-RI1.01");
    for (const TextCase& t : kTexts)
        EXPECT_EQ(TextOf(Ctl<QWidget>(t.id)), QString::fromUtf8(t.en)) << t.id;
    EXPECT_EQ(Items(Ctl<QComboBox>(IDC_CMB_CMD)),
              (QStringList{"command Status query", "A<->C status", "B<->C status"}));
    EXPECT_EQ(Ctl<QComboBox>(IDC_CMB_CMD)->currentIndex(), 0);
    // The codes are the same in both languages.
    EXPECT_EQ(Ctl<QLineEdit>(IDC_EDT_CODE)->text(), "6a 6a 6a 01 01 01");

    EXPECT_EQ(Ctl<CBitButton>(IDC_BTN_HELP)->CurrentBitmap(), 2003u);
    for (int id : {IDC_BTN_SERIAL, IDC_BTN_USB, IDC_BTN_NET}) {
        auto* b = Ctl<CBitButton>(id);
        EXPECT_EQ(b->CurrentBitmap(), 2021u) << id;
        b->setEnabled(false);
        EXPECT_EQ(b->CurrentBitmap(), 2020u) << id;
    }
    // The About entry keeps its one text.
    ASSERT_NE(m_dlg->AboutAction(), nullptr);
    EXPECT_EQ(m_dlg->AboutAction()->text(), "关于 KX507(&A)...");
}

// ---- the connect buttons' pictures

struct ButtonPictures {
    const char* name;
    int english;
    unsigned state0[3]; // normal, hover, pressed
    unsigned state1[3];
    unsigned disabled;
};

void PrintTo(const ButtonPictures& c, std::ostream* os) {
    *os << c.name;
}

class ConnectButtonPictures : public AppFixture,
                              public ::testing::WithParamInterface<ButtonPictures> {};

void SendMouse(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButtons held) {
    QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// Every look of both states, and the disabled look, shows the picture the
// window's picture table gives that button, painted.
TEST_P(ConnectButtonPictures, EachLookShowsItsPicture) {
    const ButtonPictures& c = GetParam();
    g_bEnglish = c.english;
    m_dlg = MakeWindow();
    enum Look { Normal, Hover, Pressed, Disabled };
    for (int id : {IDC_BTN_SERIAL, IDC_BTN_USB, IDC_BTN_NET}) {
        auto* b = Ctl<CBitButton>(id);
        for (int state : {0, 1}) {
            for (Look look : {Normal, Hover, Pressed, Disabled}) {
                b->SetState(state);
                b->setEnabled(look != Disabled);
                const QPointF inside(5, 5);
                if (look == Hover || look == Pressed) {
                    QEnterEvent enter(inside, inside, b->mapToGlobal(inside));
                    QApplication::sendEvent(b, &enter);
                }
                if (look == Pressed)
                    SendMouse(b, QEvent::MouseButtonPress, inside, Qt::LeftButton);
                const unsigned want = look == Disabled ? c.disabled
                                      : state == 0     ? c.state0[look]
                                                       : c.state1[look];
                EXPECT_EQ(b->CurrentBitmap(), want) << id << " state " << state << " look " << look;
                const QImage shown = b->grab().toImage().convertToFormat(QImage::Format_RGB32);
                const QImage picture =
                    LoadBitmapResource(want).toImage().convertToFormat(QImage::Format_RGB32);
                EXPECT_TRUE(shown == picture)
                    << id << " state " << state << " look " << look << " paints another picture";
                // Back to rest without a click: released off the button, then left.
                if (look == Pressed)
                    SendMouse(b, QEvent::MouseButtonRelease, QPointF(-20, -20), Qt::NoButton);
                QEvent leave(QEvent::Leave);
                QApplication::sendEvent(b, &leave);
            }
        }
        b->setEnabled(true);
        b->SetState(0);
    }
    EXPECT_EQ(Session().m_nLinkKind, 0) << "a look clicked a button";
    EXPECT_TRUE(m_boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Languages, ConnectButtonPictures,
    ::testing::Values(ButtonPictures{"Chinese", 0, {2011, 2013, 2012}, {2014, 2016, 2015}, 2010},
                      ButtonPictures{"English", 1, {2021, 2023, 2022}, {2024, 2026, 2025}, 2020}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- command codes

struct CodeCase {
    const char* name;
    int index;
    const char* code;
    const char* returnCode;
    bool legend;
};

class CommandCodes : public AppFixture, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(CommandCodes, ChoosingACommandShowsItsCodes) {
    m_dlg = MakeWindow();
    auto* cmd = Ctl<QComboBox>(IDC_CMB_CMD);
    // Start from another item so that every case changes something.
    const int other = GetParam().index == 2 ? 1 : 2;
    cmd->setCurrentIndex(other);
    emit cmd->activated(other);
    cmd->setCurrentIndex(GetParam().index);
    emit cmd->activated(GetParam().index);
    EXPECT_EQ(m_dlg->CmdSel(), GetParam().index);
    EXPECT_EQ(Ctl<QLineEdit>(IDC_EDT_CODE)->text(), GetParam().code);
    EXPECT_EQ(Ctl<QLineEdit>(IDC_EDT_RETURN)->text(), GetParam().returnCode);
    EXPECT_EQ(!Ctl<QLabel>(IDC_LBL_LEGEND)->isHidden(), GetParam().legend);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandCodes,
    ::testing::Values(CodeCase{"StateQuery", 0, "6a 6a 6a 01 01 01", "6a 6a 6a 01 N1 N2", true},
                      CodeCase{"SetAC", 1, "6a 6a 6a 02 00 00", "6a 6a 6a 02 00 00", false},
                      CodeCase{"SetBC", 2, "6a 6a 6a 02 00 01", "6a 6a 6a 02 00 00", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(WindowTest, NoSelectionEmptiesTheCodesAndKeepsTheLegend) {
    m_dlg = MakeWindow();
    auto* cmd = Ctl<QComboBox>(IDC_CMB_CMD);
    cmd->setCurrentIndex(2);
    emit cmd->activated(2);
    m_dlg->OnCmdSelChange(-1);
    EXPECT_EQ(Ctl<QLineEdit>(IDC_EDT_CODE)->text(), "");
    EXPECT_EQ(Ctl<QLineEdit>(IDC_EDT_RETURN)->text(), "");
    EXPECT_TRUE(Ctl<QLabel>(IDC_LBL_LEGEND)->isHidden());
}

// ---- port list

ComPortEntry Port(const char* name, bool onUsb = false) {
    ComPortEntry e;
    e.strDisplayName = name;
    e.strDevicePath = std::string("/dev/") + name;
    e.bOnUsb = onUsb ? TRUE : FALSE;
    return e;
}

struct PortCase {
    const char* name;
    ComPortList ports;
    QStringList items;
    int selected;
    const char* portName;
};

class PortList : public AppFixture, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortList, FillsSortedAndPreselects) {
    m_dlg = MakeWindow(GetParam().ports);
    auto* list = Ctl<QComboBox>(IDC_CMB_PORT);
    EXPECT_EQ(Items(list), GetParam().items);
    EXPECT_EQ(list->currentIndex(), GetParam().selected);
    EXPECT_EQ(m_dlg->PortName(), GetParam().portName);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortList,
    ::testing::Values(PortCase{"none", {}, {"NULL"}, 0, "NULL"},
                      PortCase{"no usb: alphabetically first",
                               {Port("ttyS1"), Port("ttyS10"), Port("ttyS0")},
                               {"ttyS0", "ttyS1", "ttyS10"},
                               0,
                               "ttyS0"},
                      PortCase{"first usb port in discovery order",
                               {Port("ttyS0"), Port("ttyUSB1", true), Port("ttyUSB0", true)},
                               {"ttyS0", "ttyUSB0", "ttyUSB1"},
                               2,
                               "ttyUSB1"},
                      PortCase{"search wraps to the first two items",
                               {Port("ttyS1"), Port("ttyACM0", true), Port("ttyS0")},
                               {"ttyACM0", "ttyS0", "ttyS1"},
                               0,
                               "ttyACM0"},
                      // The prefix search starts at the third item: a longer name there wins.
                      PortCase{"prefix found from the third item on",
                               {Port("ttyUSB1", true), Port("ttyUSB10"), Port("ttyACM0")},
                               {"ttyACM0", "ttyUSB1", "ttyUSB10"},
                               2,
                               "ttyUSB1"},
                      PortCase{"names without a display name are left out",
                               {Port(""), Port("ttyS3")},
                               {"ttyS3"},
                               0,
                               "ttyS3"}),
    [](const auto& p) {
        std::string n = p.param.name;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return n;
    });

TEST_F(WindowTest, FailedDiscoveryLeavesAUsableNullList) {
    m_dlg = std::make_unique<CSwitcherDlg>(
        FastTimings(), nullptr, [](ComPortList&) { throw ComPortError("Setup API failure"); });
    m_dlg->SetIpAddress("127.0.0.1");
    EXPECT_EQ(Items(Ctl<QComboBox>(IDC_CMB_PORT)), QStringList{"NULL"});
    // The serial button then fails to open that name, with its message.
    Ctl<QPushButton>(IDC_BTN_SERIAL)->click();
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, "不能打开串口\n没有该设备: /dev/NULL；检查名称，或插上适配器");
    EXPECT_EQ(m_boxes[0].caption, "kx507");
    EXPECT_EQ(Session().m_nLinkKind, 0);
}

// ---- failed opens

TEST_F(WindowTest, FailedOpensShowTheirMessageAndLeaveTheButtons) {
    struct Case {
        int english;
        int button;
        const char* typedPort; // for the serial button
        std::string text;
    };
    // The message whole on the first line, then the cause in the same language.
    const Case cases[] = {
        {0, IDC_BTN_SERIAL, "NULL", "不能打开串口\n没有该设备: /dev/NULL；检查名称，或插上适配器"},
        {1, IDC_BTN_SERIAL, "../etc/passwd",
         "Unable to Open COM-Port\nno such port: ../etc/passwd" + SerialPortNameHint(true)},
        {0, IDC_BTN_SERIAL, "/dev/null", "不能打开串口\n拒绝: /dev/null 不是串行终端"},
        {1, IDC_BTN_SERIAL, "/dev/null",
         "Unable to Open COM-Port\nrefused: /dev/null is not a serial terminal"},
        {0, IDC_BTN_USB, nullptr,
         "不能打开USB\n没有找到 USB 设备 0483:5750 release 2.00；请插上切换器"},
        {1, IDC_BTN_USB, nullptr,
         "Unable to Open USB\nno USB device 0483:5750 release 2.00 found; plug the switcher in"},
        {0, IDC_BTN_NET, nullptr,
         "不能打开WIFI网络\n连接被拒绝: 127.0.40.1:1；检查地址，以及机器的网络模块是否开启"},
        {1, IDC_BTN_NET, nullptr,
         "Unable to Open WIFI\nconnection refused: 127.0.40.1:1; check the address and that the "
         "device's network module is on"},
    };
    for (const Case& c : cases) {
        g_bEnglish = c.english;
        m_boxes.clear();
        m_dlg.reset();
        // Nobody listens on this loopback address and port.
        LinkTimings t = FastTimings();
        t.net.port = 1;
        m_dlg = MakeWindow({}, t);
        Ctl<QLineEdit>(IDC_IP_ADDRESS)->setText("127.0.40.1");
        if (c.typedPort)
            Ctl<QComboBox>(IDC_CMB_PORT)->setEditText(c.typedPort);
        Ctl<QPushButton>(c.button)->click();
        ASSERT_EQ(m_boxes.size(), 1u) << c.text;
        EXPECT_EQ(m_boxes[0].text, QString::fromStdString(c.text));
        EXPECT_EQ(Session().m_nLinkKind, 0) << c.text;
        for (int id : {IDC_BTN_SERIAL, IDC_BTN_USB, IDC_BTN_NET}) {
            EXPECT_TRUE(Ctl<CBitButton>(id)->isEnabled()) << c.text;
            EXPECT_EQ(Ctl<CBitButton>(id)->GetState(), 0) << c.text;
        }
    }
}

TEST_F(WindowTest, AddressFieldTakesOnlyDottedIpv4) {
    m_dlg = MakeWindow();
    auto* ip = Ctl<QLineEdit>(IDC_IP_ADDRESS);
    const QValidator* v = ip->validator();
    ASSERT_NE(v, nullptr);
    struct Case {
        const char* text;
        QValidator::State state;
    };
    const Case cases[] = {
        {"127.0.0.1", QValidator::Acceptable}, {"255.255.255.255", QValidator::Acceptable},
        {"10.1.2", QValidator::Intermediate},  {"", QValidator::Intermediate},
        {"256.1.1.1", QValidator::Invalid},    {"1.2.3.4.5", QValidator::Invalid},
        {"host", QValidator::Invalid},         {"1.2.3.4 ", QValidator::Invalid},
        {"01.2.3.4", QValidator::Invalid},
    };
    for (const Case& c : cases) {
        QString text = QString::fromLatin1(c.text);
        int pos = 0;
        EXPECT_EQ(v->validate(text, pos), c.state) << c.text;
    }
    // Typing is filtered: the letters never reach the field.
    ip->clear();
    QTest::keyClicks(ip, "12x7.0.0.1");
    EXPECT_EQ(ip->text(), "127.0.0.1");
}

// ---- keys

TEST_F(WindowTest, EnterAndEscapeLeaveTheWindowOpenAndPressNothing) {
    m_dlg = MakeWindow();
    m_dlg->show();
    m_dlg->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_dlg.get(), 5000));
    const int path = CurPath();
    for (int id : std::initializer_list<int>{0, IDC_BTN_SWITCH, IDC_BTN_HELP, IDC_BTN_SERIAL,
                                             IDC_CMB_CMD, IDC_IP_ADDRESS}) {
        QWidget* target = id ? Ctl<QWidget>(id) : m_dlg.get();
        ASSERT_NE(target, nullptr);
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            target->setFocus();
            QTest::keyClick(target, key);
            PumpFor(5ms);
            EXPECT_TRUE(m_dlg->isVisible()) << id << " key " << key;
            EXPECT_EQ(QApplication::focusWidget(), m_dlg.get()) << id << " key " << key;
        }
    }
    EXPECT_EQ(CurPath(), path);
    EXPECT_EQ(Ctl<CBitButton>(IDC_BTN_SWITCH)->GetState(), path);
    EXPECT_TRUE(m_boxes.empty());
    EXPECT_TRUE(m_modalTitles.empty());
    EXPECT_TRUE(m_opened.empty());
    EXPECT_EQ(Session().m_nLinkKind, 0);

    // Other keys still reach the control that has the focus: Space clicks.
    auto* sw = Ctl<CBitButton>(IDC_BTN_SWITCH);
    sw->setFocus();
    QTest::keyClick(sw, Qt::Key_Space);
    EXPECT_EQ(CurPath(), 1 - path);
    EXPECT_EQ(sw->GetState(), 1 - path);
}

// No dialog navigation: Tab and the arrows leave the focus on its control,
// and the key still reaches that control (an arrow in a list moves its
// selection, in an open list its current row).
TEST_F(WindowTest, TabAndArrowsDoNotMoveTheFocus) {
    m_dlg = MakeWindow({Port("ttyS0"), Port("ttyS1")});
    m_dlg->show();
    m_dlg->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_dlg.get(), 20000));
    const int path = CurPath();
    for (int id : {IDC_IP_ADDRESS, IDC_CMB_PORT, IDC_CMB_CMD, IDC_BTN_SERIAL, IDC_BTN_SWITCH,
                   IDC_BTN_HELP}) {
        for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab, Qt::Key_Left, Qt::Key_Right, Qt::Key_Up,
                            Qt::Key_Down}) {
            Ctl<QWidget>(id)->setFocus();
            QWidget* focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr) << id;
            QTest::keyClick(focused, key);
            EXPECT_EQ(QApplication::focusWidget(), focused) << id << " key " << key;
        }
    }
    EXPECT_EQ(CurPath(), path) << "an arrow clicked the switch button";
    EXPECT_TRUE(m_boxes.empty());
    EXPECT_TRUE(m_opened.empty());

    // The command list, closed: Down selects the next command and shows it.
    auto* cmd = Ctl<QComboBox>(IDC_CMB_CMD);
    cmd->setCurrentIndex(0);
    cmd->setFocus();
    QTest::keyClick(cmd, Qt::Key_Down);
    EXPECT_EQ(cmd->currentIndex(), 1);
    EXPECT_EQ(Ctl<QLineEdit>(IDC_EDT_CODE)->text(), "6a 6a 6a 02 00 00");
    // Open: Down moves the list's current row.
    cmd->showPopup();
    QAbstractItemView* view = cmd->view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window(), 20000));
    const int row = view->currentIndex().row();
    QTest::keyClick(view, Qt::Key_Down);
    EXPECT_EQ(view->currentIndex().row(), row + 1);
    cmd->hidePopup();
}

// ---- switching without a link

TEST_F(WindowTest, ClickWithoutLinkTurnsTheFaceOnly) {
    m_dlg = MakeWindow();
    auto* sw = Ctl<CBitButton>(IDC_BTN_SWITCH);
    auto* cmd = Ctl<QComboBox>(IDC_CMB_CMD);
    cmd->setCurrentIndex(2);
    emit cmd->activated(2);
    sw->click();
    EXPECT_EQ(sw->GetState(), 1);
    EXPECT_EQ(CurPath(), 1);
    // A click does not reset the command list; only a device report does.
    EXPECT_EQ(cmd->currentIndex(), 2);
    sw->click();
    EXPECT_EQ(sw->GetState(), 0);
    EXPECT_EQ(CurPath(), 0);
}

// A double-click is one click on every picture button: the switch turns
// once, a connect button that cannot open its link complains once.
TEST_F(WindowTest, DoubleClickIsOneClickOnEveryPictureButton) {
    for (int id : {IDC_BTN_SWITCH, IDC_BTN_SERIAL, IDC_BTN_USB, IDC_BTN_NET, IDC_BTN_HELP}) {
        m_boxes.clear();
        m_dlg.reset();
        LinkTimings t = FastTimings();
        t.net.port = 1; // nobody listens there
        m_dlg = MakeWindow({}, t);
        Ctl<QLineEdit>(IDC_IP_ADDRESS)->setText("127.0.40.2");
        const int path = CurPath();
        auto* b = Ctl<CBitButton>(id);
        const QPointF at(5, 5);
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                  QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
            const Qt::MouseButtons held =
                type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
            QMouseEvent e(type, at, b->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
            QApplication::sendEvent(b, &e);
        }
        if (id == IDC_BTN_SWITCH) {
            EXPECT_EQ(CurPath(), 1 - path);
            EXPECT_TRUE(m_boxes.empty());
        } else {
            // Help opens the manual, or says there is none.
            EXPECT_EQ(m_boxes.size() + static_cast<std::size_t>(m_opened.size()), 1u) << id;
            EXPECT_EQ(CurPath(), path) << id;
        }
        EXPECT_EQ(Session().m_nLinkKind, 0) << id;
    }
}

// ---- help

// Where the manuals lie: the start folder, the installed folder, both.
enum HelpWhere { kNowhere = 0, kStart = 1, kInstalled = 2, kBoth = 3 };

struct HelpCase {
    const char* name;
    int english;
    int where;   // HelpWhere
    bool viewer; // the desktop names a program for PDF files
    bool openerOk;
    const char* file;    // expected manual name handed to the opener, or nullptr
    const char* message; // expected first line of the box, or nullptr
    const char* reason;  // its second line: what is missing (START, INSTALLED: the folders)
};

class HelpButton : public AppFixture, public ::testing::WithParamInterface<HelpCase> {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        m_oldDir = QDir::currentPath();
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_installed.isValid());
        QDir::setCurrent(m_dir.path());
        SetInstalledManualDir(m_installed.path());
    }
    void TearDown() override {
        SetInstalledManualDir(QString());
        QDir::setCurrent(m_oldDir);
        AppFixture::TearDown();
    }
    QTemporaryDir m_dir;
    QTemporaryDir m_installed;
    QString m_oldDir;
};

TEST_P(HelpButton, OpensTheManualOfTheLanguageFromTheStartOrInstalledFolder) {
    const HelpCase& c = GetParam();
    g_bEnglish = c.english;
    for (const QTemporaryDir* dir : {&m_dir, &m_installed}) {
        if (!(c.where & (dir == &m_dir ? kStart : kInstalled)))
            continue;
        for (const char* name : {"QZ-HelpCHS.pdf", "QZ-HelpEN.pdf"}) {
            QFile f(dir->filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("%PDF-1.4\n");
        }
    }
    m_openerResult = c.openerOk;
    m_viewerPresent = c.viewer;
    m_dlg = MakeWindow();
    // A later change of directory does not move the manuals.
    QDir::setCurrent(QDir::tempPath());

    Ctl<QPushButton>(IDC_BTN_HELP)->click();
    // The start folder first.
    const QTemporaryDir& holder = (c.where & kStart) ? m_dir : m_installed;
    const QString manual = c.english ? "QZ-HelpEN.pdf" : "QZ-HelpCHS.pdf";
    if (c.where != kNowhere) {
        // The desktop is asked about the manual of the language, before any opening.
        ASSERT_EQ(m_viewerAsked.size(), 1u);
        EXPECT_EQ(m_viewerAsked[0], holder.filePath(manual));
    }
    if (c.file) {
        ASSERT_EQ(m_opened.size(), 1u);
        EXPECT_EQ(m_opened[0], holder.filePath(QString::fromLatin1(c.file)));
    } else {
        EXPECT_TRUE(m_opened.empty());
    }
    const QString caption = c.english ? "Information" : "信息";
    if (c.message) {
        ASSERT_EQ(m_boxes.size(), 1u);
        const QString reason = QString::fromUtf8(c.reason)
                                   .replace(QStringLiteral("START"), m_dir.path())
                                   .replace(QStringLiteral("INSTALLED"), m_installed.path());
        EXPECT_EQ(m_boxes[0].text, QString::fromUtf8(c.message) + QLatin1Char('\n') + reason);
        EXPECT_EQ(m_boxes[0].caption, caption);
    } else {
        EXPECT_TRUE(m_boxes.empty());
    }
    EXPECT_EQ(AppName(), caption);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HelpButton,
    ::testing::Values(
        HelpCase{"MissingChinese", 0, kNowhere, true, true, nullptr, "没有发现帮助文件!",
                 "在 START 和 INSTALLED 中都没有 QZ-HelpCHS.pdf"},
        HelpCase{"MissingEnglish", 1, kNowhere, true, true, nullptr, "Not Find Help File",
                 "QZ-HelpEN.pdf is in neither START nor INSTALLED"},
        HelpCase{"OpensChinese", 0, kStart, true, true, "QZ-HelpCHS.pdf", nullptr, nullptr},
        HelpCase{"OpensEnglish", 1, kStart, true, true, "QZ-HelpEN.pdf", nullptr, nullptr},
        // Started from the home folder: the package's manual.
        HelpCase{"OpensInstalledChinese", 0, kInstalled, true, true, "QZ-HelpCHS.pdf", nullptr,
                 nullptr},
        HelpCase{"OpensInstalledEnglish", 1, kInstalled, true, true, "QZ-HelpEN.pdf", nullptr,
                 nullptr},
        HelpCase{"StartFolderFirst", 1, kBoth, true, true, "QZ-HelpEN.pdf", nullptr, nullptr},
        // The opener's own error follows the message.
        HelpCase{"ViewerFails", 0, kStart, true, false, "QZ-HelpCHS.pdf", "没有发现帮助文件!",
                 "the opener's own error"},
        HelpCase{"InstalledViewerFails", 1, kInstalled, true, false, "QZ-HelpEN.pdf",
                 "Not Find Help File", "the opener's own error"},
        // xdg-open would start and report success with nothing to show the file.
        HelpCase{"NoViewerChinese", 0, kStart, false, true, nullptr, "没有发现帮助文件!",
                 "没有能打开 PDF 文件的程序：请安装一个 PDF 阅读器（如 evince）"},
        HelpCase{"NoViewerEnglish", 1, kStart, false, true, nullptr, "Not Find Help File",
                 "no program that opens PDF files is set up: install a PDF viewer (such as "
                 "evince)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(WindowTest, HelpChangesTheCaptionOfLaterMessages) {
    m_dlg = MakeWindow();
    m_dlg->OnUsbConnect();
    m_dlg->OnHelpButton(); // no manual in the test's directory
    m_dlg->OnUsbConnect();
    ASSERT_EQ(m_boxes.size(), 3u);
    EXPECT_EQ(m_boxes[0].caption, "kx507");
    EXPECT_EQ(m_boxes[0].text.section(QLatin1Char('\n'), 0, 0), "不能打开USB");
    EXPECT_EQ(m_boxes[1].caption, "信息");
    EXPECT_EQ(m_boxes[2].caption, "信息");
    EXPECT_EQ(m_boxes[2].text, m_boxes[0].text);
}

TEST_F(WindowTest, HelpPathsAreNotCutAtTwoHundredSixtyCharacters) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    QString deep = base.path();
    while (deep.size() < 400)
        deep += QStringLiteral("/a-rather-long-folder-name");
    ASSERT_TRUE(QDir().mkpath(deep));
    const QString old = QDir::currentPath();
    QDir::setCurrent(deep);
    m_dlg = MakeWindow();
    QDir::setCurrent(old);
    EXPECT_EQ(m_dlg->HelpPathChs(), deep + "/QZ-HelpCHS.pdf");
    EXPECT_EQ(m_dlg->HelpPathEn(), deep + "/QZ-HelpEN.pdf");
}

// A port name longer than the box shows whole in the box's tooltip, typed or
// chosen, and the box keeps its size.
TEST_F(WindowTest, PortNameShowsWholeInTheTooltip) {
    ComPortEntry s0{"/dev/ttyV0", "", "ttyV0", FALSE, "16550A"};
    ComPortEntry usb{"/dev/ttyV10", "", "ttyV10", TRUE, "USB adapter"};
    m_dlg = MakeWindow({s0, usb});
    auto* port = Ctl<QComboBox>(IDC_CMB_PORT);
    const QRect before = port->geometry();
    EXPECT_EQ(port->toolTip(), "ttyV10");
    struct Step {
        const char* typed; // nullptr: choose item `index`
        int index;
        const char* shown;
    };
    const Step steps[] = {
        {"/dev/pts/0", 0, "/dev/pts/0"},
        {nullptr, 0, "ttyV0"},
        {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0", 0,
         "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"},
        {nullptr, 1, "ttyV10"},
    };
    for (const Step& s : steps) {
        if (s.typed)
            port->setEditText(QString::fromUtf8(s.typed));
        else
            port->setCurrentIndex(s.index);
        EXPECT_EQ(port->currentText(), s.shown);
        EXPECT_EQ(port->toolTip(), s.shown);
        EXPECT_EQ(port->geometry(), before) << s.shown;
    }
    // Typed by hand, key by key, as the operator does.
    port->lineEdit()->clear();
    port->lineEdit()->setFocus();
    QTest::keyClicks(port->lineEdit(), QStringLiteral("/dev/pts/7"));
    EXPECT_EQ(port->toolTip(), "/dev/pts/7");
    EXPECT_EQ(port->geometry(), before);
}

// ---- About

TEST_F(WindowTest, AboutEntryEndsTheMenuAfterOneSeparator) {
    m_dlg = MakeWindow();
    const QList<QAction*> actions = m_dlg->SystemMenu()->actions();
    ASSERT_GE(actions.size(), 2);
    EXPECT_EQ(actions.back()->text(), "关于 KX507(&A)...");
    EXPECT_TRUE(actions[actions.size() - 2]->isSeparator());
    int separators = 0;
    int abouts = 0;
    for (QAction* a : actions) {
        separators += a->isSeparator();
        abouts += a->text() == "关于 KX507(&A)...";
    }
    EXPECT_EQ(separators, 1);
    EXPECT_EQ(abouts, 1);
}

TEST_F(WindowTest, AboutEntryOpensTheAboutBox) {
    m_dlg = MakeWindow();
    QString version;
    QString ok;
    bool okIsDefault = false;
    QSize size;
    bool fixed = false;
    m_onModal = [&](QDialog& d) {
        auto* about = qobject_cast<CAboutDlg*>(&d);
        ASSERT_NE(about, nullptr);
        version = about->m_lblVersion->text();
        ok = about->m_btnOk->text();
        okIsDefault = about->m_btnOk->isDefault();
        size = about->size();
        fixed = about->minimumSize() == about->maximumSize();
        EXPECT_FALSE(about->m_lblRights->text().isEmpty());
        EXPECT_FALSE(about->m_icon->pixmap().isNull());
    };
    m_dlg->AboutAction()->trigger();
    ASSERT_EQ(m_modalTitles, QStringList{"关于 KX507"});
    EXPECT_EQ(version, "KX507 1.0 版");
    EXPECT_EQ(ok, "确定");
    EXPECT_TRUE(okIsDefault);
    EXPECT_TRUE(fixed);
    EXPECT_GT(size.width(), size.height() * 3); // 235 x 55 dialog units

    // The command is compared with its lowest four bits cleared.
    m_dlg->OnSysCommand(IDM_ABOUTBOX | 0x7);
    EXPECT_EQ(m_modalTitles.size(), 2u);
    m_dlg->OnSysCommand(0x20);
    EXPECT_EQ(m_modalTitles.size(), 2u);
    EXPECT_EQ(m_dlg->windowTitle(), "DA-RI1.01");
}

// ---- layout

TEST_F(WindowTest, FixedSizeWindowWithoutMaximise) {
    m_dlg = MakeWindow();
    EXPECT_EQ(m_dlg->minimumSize(), m_dlg->maximumSize());
    const Qt::WindowFlags f = m_dlg->windowFlags();
    EXPECT_FALSE(f.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(f.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(f.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_FALSE(m_dlg->windowIcon().isNull());
    // Wider than high, as 367 x 242 dialog units are.
    EXPECT_GT(m_dlg->width(), m_dlg->height());
}

class WindowLayout : public AppFixture {
protected:
    QRect Geo(int id) { return Ctl<QWidget>(id)->geometry(); }
};

// One size in logical pixels wherever the face is installed: the same under
// another font DPI and another default face (the ctest entries that run this
// suite again set QT_FONT_DPI and a fontconfig file).
TEST_F(WindowLayout, PinnedFaceGivesOneWindowSize) {
    ASSERT_TRUE(QFontDatabase::hasFamily(kDialogFace)) << "scripts/deps.sh installs it";
    m_dlg = MakeWindow();
    const QFontInfo face(m_dlg->font());
    EXPECT_EQ(face.family(), kDialogFace);
    EXPECT_EQ(face.pixelSize(), 11);
    const DialogBaseUnits base = m_dlg->BaseUnits();
    EXPECT_EQ(base.cx, 6);
    EXPECT_EQ(base.cy, 12);
    // The pictures need a 14-pixel line to fit the template's rows.
    const DialogBaseUnits layout = m_dlg->LayoutUnits();
    EXPECT_EQ(layout.cx, 6);
    EXPECT_EQ(layout.cy, 14);
    EXPECT_EQ(m_dlg->size(), QSize(551, 424));
    EXPECT_EQ(m_dlg->minimumSize(), m_dlg->maximumSize());
}

// The runs under another default face must really have it, or they prove
// nothing: their ctest entry names the face that "Arial" resolves to.
TEST_F(WindowLayout, MachineDefaultFaceIsTheOneTheRunAsksFor) {
    const QString expected = qEnvironmentVariable("KX507_EXPECT_ARIAL_FACE");
    if (expected.isEmpty())
        GTEST_SKIP() << "the machine's own fonts";
    QFont arial(QStringLiteral("Arial"));
    EXPECT_EQ(QFontInfo(arial).family(), expected);
    QFont sans;
    sans.setStyleHint(QFont::SansSerif);
    sans.setFamily(QStringLiteral("sans-serif"));
    EXPECT_EQ(QFontInfo(sans).family(), expected);
}

// Every control inside the frame lines of its group, and no picture over
// another, in both languages.
TEST_F(WindowLayout, EveryControlSitsInsideItsGroupsFrame) {
    struct Inside {
        int inner, outer;
    };
    const Inside table[] = {
        {IDC_LBL_PORT, IDC_GRP_SERIAL},   {IDC_CMB_PORT, IDC_GRP_SERIAL},
        {IDC_BTN_SERIAL, IDC_GRP_SERIAL}, {IDC_BTN_USB, IDC_GRP_USB},
        {IDC_LBL_IP, IDC_GRP_NET},        {IDC_IP_ADDRESS, IDC_GRP_NET},
        {IDC_BTN_NET, IDC_GRP_NET},       {IDC_BTN_SWITCH, IDC_GRP_SWITCH},
        {IDC_BTN_HELP, IDC_GRP_SWITCH},   {IDC_LBL_CMD, IDC_GRP_CMD},
        {IDC_CMB_CMD, IDC_GRP_CMD},       {IDC_LBL_CODE, IDC_GRP_CMD},
        {IDC_EDT_CODE, IDC_GRP_CMD},      {IDC_LBL_RETURN, IDC_GRP_CMD},
        {IDC_EDT_RETURN, IDC_GRP_CMD},    {IDC_LBL_LEGEND, IDC_GRP_CMD},
    };
    for (int english : {0, 1}) {
        g_bEnglish = english;
        m_dlg = MakeWindow();
        m_dlg->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dlg.get(), 20000));
        // Picture buttons take their picture's size, at the latest when painted.
        for (int id : {IDC_BTN_SERIAL, IDC_BTN_USB, IDC_BTN_NET, IDC_BTN_SWITCH, IDC_BTN_HELP}) {
            auto* b = Ctl<CBitButton>(id);
            const QSize picture = LoadBitmapResource(b->CurrentBitmap()).size();
            ASSERT_TRUE(PumpUntil([&] { return b->size() == picture; }, 20s)) << id;
        }
        for (QWidget* w : m_dlg->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!w->isWindow()) {
                EXPECT_TRUE(m_dlg->rect().contains(w->geometry())) << w->objectName().toStdString();
            }
        }
        for (const Inside& in : table) {
            auto* group = Ctl<CSxGroupBox>(in.outer);
            const QRect inside = group->InsideFrame().translated(group->pos());
            EXPECT_TRUE(inside.contains(Geo(in.inner)))
                << in.inner << " in " << in.outer << " (english " << english << ")";
        }
        // The logo: inside the switch group, at its upper right, clear of the switch.
        QLabel* logo = nullptr;
        for (auto* l : m_dlg->findChildren<QLabel*>())
            if (!l->pixmap().isNull())
                logo = l;
        ASSERT_NE(logo, nullptr);
        auto* sw = Ctl<CSxGroupBox>(IDC_GRP_SWITCH);
        EXPECT_TRUE(sw->InsideFrame().translated(sw->pos()).contains(logo->geometry()));
        EXPECT_FALSE(logo->geometry().intersects(Geo(IDC_BTN_SWITCH)));
        EXPECT_FALSE(logo->geometry().intersects(Geo(IDC_BTN_HELP)));
        EXPECT_GT(logo->geometry().center().x(), Geo(IDC_GRP_SWITCH).center().x());

        // Help at the upper left of the switch group; progress above the serial group.
        EXPECT_LT(Geo(IDC_BTN_HELP).center().x(), Geo(IDC_GRP_SWITCH).center().x());
        EXPECT_LT(Geo(IDC_BTN_HELP).bottom(), Geo(IDC_BTN_SWITCH).top());
        EXPECT_LE(Geo(IDC_PROGRESS).bottom(), Geo(IDC_GRP_SERIAL).top());
        EXPECT_EQ(Geo(IDC_PROGRESS).left(), Geo(IDC_GRP_SERIAL).left());
        // Groups stacked without overlap.
        EXPECT_LT(Geo(IDC_GRP_SERIAL).bottom(), Geo(IDC_GRP_USB).top());
        EXPECT_LT(Geo(IDC_GRP_USB).bottom(), Geo(IDC_GRP_NET).top());
        EXPECT_LT(Geo(IDC_GRP_NET).bottom(), Geo(IDC_GRP_CMD).top());
        EXPECT_LT(Geo(IDC_GRP_NET).right(), Geo(IDC_GRP_SWITCH).left());
        // The connect buttons are right of their fields.
        EXPECT_LE(Geo(IDC_CMB_PORT).right(), Geo(IDC_BTN_SERIAL).left());
    }
}

// Every group caption, in both languages, is the whole text and lies in its
// gap inside the frame at the window's real size, so no letter is cut.
TEST_F(WindowLayout, EveryCaptionFitsItsGroup) {
    for (int english : {0, 1}) {
        g_bEnglish = english;
        m_dlg = MakeWindow();
        m_dlg->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dlg.get(), 20000));
        EXPECT_EQ(m_dlg->size(), QSize(551, 424));
        for (const TextCase& t : kTexts) {
            auto* group = qobject_cast<CSxGroupBox*>(Ctl<QWidget>(t.id));
            if (!group)
                continue;
            const QString caption = QString::fromUtf8(english ? t.en : t.zh);
            EXPECT_EQ(group->title(), caption);
            const int width = QFontMetrics(group->GetCaptionFont()).horizontalAdvance(caption);
            const CSxGroupBox::CaptionGap gap = group->GetCaptionGap();
            const QRect inside = group->InsideFrame();
            EXPECT_EQ(gap.x2 - gap.x1, width) << caption.toStdString();
            EXPECT_GT(gap.x1, inside.left()) << caption.toStdString();
            EXPECT_LT(gap.x2, inside.right()) << caption.toStdString();
        }
    }
}

// What the operator sees: each group's frame lines (black before any
// connection) are whole along the bottom and both sides, and on the top line
// outside the caption.
TEST_F(WindowLayout, EveryGroupFrameIsInSight) {
    m_dlg = MakeWindow();
    m_dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dlg.get(), 20000));
    const QImage image = m_dlg->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // A logical pixel is dark when any device pixel of it is: under a font
    // DPI the screen may be scaled, and a one-pixel line then covers one or
    // two device pixels.
    const qreal ratio = image.devicePixelRatio();
    auto dark = [&](int x, int y) {
        for (int py = int(y * ratio); py < int(std::ceil((y + 1) * ratio)); ++py)
            for (int px = int(x * ratio); px < int(std::ceil((x + 1) * ratio)); ++px)
                if (image.valid(px, py) && qGray(image.pixel(px, py)) < 64)
                    return true;
        return false;
    };
    for (int id : {IDC_GRP_SERIAL, IDC_GRP_USB, IDC_GRP_NET, IDC_GRP_SWITCH, IDC_GRP_CMD}) {
        auto* group = Ctl<CSxGroupBox>(id);
        const QRect g = group->geometry();
        const CSxGroupBox::CaptionGap gap = group->GetCaptionGap();
        const int top = g.top() + gap.y;
        // The etched look leaves the outermost corner pixels out.
        int hidden = 0;
        for (int x = g.left() + 1; x < g.right(); ++x) {
            hidden += !dark(x, g.bottom()) + !dark(x, g.bottom() - 1);
            const bool inGap = x >= g.left() + gap.x1 - 1 && x <= g.left() + gap.x2 + 1;
            if (!inGap)
                hidden += !dark(x, top);
        }
        for (int y = top + 1; y < g.bottom(); ++y)
            hidden += !dark(g.left(), y) + !dark(g.left() + 1, y) + !dark(g.right(), y) +
                      !dark(g.right() - 1, y);
        EXPECT_EQ(hidden, 0) << "frame pixels hidden in group " << id;
    }
}

// The window's own bar, at its real width (not a multiple of the 255 bands):
// one row of the client area against the bands worked out by hand.
TEST_F(WindowLayout, ProgressRowAtTheBarsRealWidth) {
    m_dlg = MakeWindow();
    auto* bar = Ctl<CGradientProgressCtrl>(IDC_PROGRESS);
    const int b = CGradientProgressCtrl::kBorder;
    const int length = bar->width() - 2 * b;
    ASSERT_NE(length % 255, 0) << "a width with whole bands proves less";
    bar->SetRange(0, 2);
    for (int pos : {1, 2}) {
        bar->SetPos(pos);
        // Rendered at one device pixel per logical pixel, whatever the screen.
        QImage image(bar->size(), QImage::Format_RGB32);
        bar->render(&image);
        // Band i covers [trunc(i * F), trunc((i + 1) * F)) in (255 - i, 0, i);
        // a later band wins a pixel that two cover; after the band that
        // passes the filled length, the background.
        std::vector<QRgb> want(static_cast<std::size_t>(length), qRgb(200, 205, 220));
        const float band = static_cast<float>(length) / 255.0f;
        const int filled =
            static_cast<int>(static_cast<float>(pos) / 2.0f * static_cast<float>(length));
        for (int i = 0; i < 255; ++i) {
            const int from = static_cast<int>(static_cast<float>(i) * band);
            const int to = static_cast<int>(static_cast<float>(i + 1) * band);
            for (int x = from; x < to; ++x)
                want[static_cast<std::size_t>(x)] = qRgb(255 - i, 0, i);
            if (to > filled)
                break;
        }
        int wrong = 0;
        int first = -1;
        const int y = b + (bar->height() - 2 * b) / 2;
        for (int x = 0; x < length; ++x) {
            if (image.pixel(b + x, y) != want[static_cast<std::size_t>(x)]) {
                first = first < 0 ? x : first;
                ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0) << "pos " << pos << ", first at " << first << " of " << length;
    }
}

// ---- posted messages

TEST_F(WindowTest, WorkerPostsAreHandledOnTheWindowThread) {
    m_dlg = MakeWindow();
    const std::thread::id windowThread = std::this_thread::get_id();
    std::thread::id boxThread;
    SetMessageBoxHandler([&](const QString& caption, const QString& text, BoxIcon icon) {
        boxThread = std::this_thread::get_id();
        m_boxes.push_back({caption, text, icon});
    });
    std::thread worker([this] {
        Session().PostBoxToMain("Application Error", "line settings refused", BoxIcon::Stop);
        Session().PostToMain(WM_LINK_ERROR, LINK_SERIAL, 0); // no link open: changes nothing
    });
    worker.join();
    EXPECT_TRUE(m_boxes.empty()) << "shown only from the window's own loop";
    ASSERT_TRUE(PumpUntil([&] { return !m_boxes.empty(); }));
    EXPECT_EQ(boxThread, windowThread);
    EXPECT_EQ(m_boxes[0].caption, "Application Error"); // its own caption, not the app's
    EXPECT_EQ(m_boxes[0].text, "line settings refused");
    EXPECT_EQ(m_boxes[0].icon, BoxIcon::Stop);
    PumpFor(20ms);
    EXPECT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(Session().m_nLinkKind, 0);
}

TEST_F(WindowTest, WorkerBoxWithoutCaptionTakesTheApplicationName) {
    m_dlg = MakeWindow();
    SetMessageBoxHandler([&](const QString& caption, const QString& text, BoxIcon icon) {
        m_boxes.push_back({caption, text, icon});
    });
    std::thread worker([this] { Session().PostBoxToMain("", "  da yu 65 ", BoxIcon::Warning); });
    worker.join();
    ASSERT_TRUE(PumpUntil([&] { return !m_boxes.empty(); }));
    EXPECT_EQ(m_boxes[0].caption, AppName());
    EXPECT_FALSE(m_boxes[0].caption.isEmpty());
    EXPECT_EQ(m_boxes[0].text, "  da yu 65 ");
}

// A worker that keeps posting the same box while it is open (the USB link
// posts one for every short report) adds no box on top of it; another text
// still shows, and the same text shows again once its box is closed.
TEST_F(WindowTest, RepeatsOfAnOpenWorkerBoxAreDropped) {
    m_dlg = MakeWindow();
    const char* const repeated = "  da yu 65 ";
    SetMessageBoxHandler([&](const QString& caption, const QString& text, BoxIcon icon) {
        m_boxes.push_back({caption, text, icon});
        if (m_boxes.size() != 1)
            return;
        // While the first box is open its own loop delivers what the worker
        // posts: five repeats, then another text.
        std::thread worker([&] {
            for (int i = 0; i < 5; ++i)
                Session().PostBoxToMain("", repeated, BoxIcon::Warning);
            Session().PostBoxToMain("", "other", BoxIcon::Warning);
        });
        worker.join();
        // Posted events arrive in order: once "other" shows, the repeats were handled.
        EXPECT_TRUE(PumpUntil([&] { return m_boxes.size() >= 2; }));
    });
    std::thread first([&] { Session().PostBoxToMain("", repeated, BoxIcon::Warning); });
    first.join();
    ASSERT_TRUE(PumpUntil([&] { return m_boxes.size() >= 2; }));
    std::thread later([&] { Session().PostBoxToMain("", repeated, BoxIcon::Warning); });
    later.join();
    ASSERT_TRUE(PumpUntil([&] { return m_boxes.size() >= 3; }));
    QStringList texts;
    for (const ShownBox& b : m_boxes)
        texts << b.text;
    EXPECT_EQ(texts, (QStringList{repeated, "other", repeated}));
}

// The target lives in the window's own session: it goes with the window.
TEST_F(WindowTest, EachWindowIsTheTargetOfItsOwnSession) {
    m_dlg = MakeWindow();
    const std::unique_ptr<CSwitcherDlg> other = MakeWindow();
    EXPECT_EQ(Session().m_pMainDlg.load(), static_cast<IMessageTarget*>(m_dlg.get()));
    EXPECT_EQ(other->Controller().m_session.m_pMainDlg.load(),
              static_cast<IMessageTarget*>(other.get()));
}

} // namespace
