#include "SwitcherDlg.h"

#include "AboutDlg.h"
#include "AppHooks.h"
#include "DialogUnits.h"
#include "PostedEvents.h"
#include "TrafficDlg.h"

#include "connection/CommandCodes.h"
#include "connection/OperatorTexts.h"
#include "controls/BitButton.h"
#include "controls/GradientProgressCtrl.h"
#include "controls/SxGroupBox.h"
#include "controls/TransparentStatic.h"
#include "platform/Lock.h"
#include "platform/Thread.h"
#include "platform/Trace.h"
#include "protocol/FrameBuffers.h"
#include "protocol/VersionInfo.h"
#include "res/Resources.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSocketNotifier>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Positions of template 102, in dialog units.
struct Placement {
    int id;
    int x, y, cx, cy;
};

constexpr QSize kDialogUnits(367, 242);
constexpr int kLogoId = -1; // the logo picture has no control number

constexpr Placement kPlacements[] = {
    {IDC_GRP_SERIAL, 9, 20, 168, 34},    {IDC_GRP_USB, 9, 65, 168, 32},
    {IDC_GRP_NET, 9, 107, 168, 55},      {IDC_LBL_PORT, 20, 37, 29, 12},
    {IDC_BTN_SERIAL, 108, 30, 50, 14},   {IDC_CMB_PORT, 55, 35, 48, 30},
    {IDC_BTN_USB, 108, 75, 50, 14},      {IDC_LBL_IP, 20, 122, 42, 12},
    {IDC_IP_ADDRESS, 68, 121, 100, 15},  {IDC_BTN_NET, 108, 139, 50, 14},
    {IDC_GRP_SWITCH, 183, 25, 176, 137}, {IDC_BTN_SWITCH, 215, 82, 116, 56},
    {IDC_GRP_CMD, 9, 171, 350, 65},      {IDC_LBL_CODE, 18, 206, 65, 10},
    {IDC_EDT_CODE, 89, 203, 92, 14},     {IDC_LBL_RETURN, 190, 206, 44, 10},
    {IDC_EDT_RETURN, 237, 203, 110, 14}, {IDC_LBL_CMD, 18, 188, 65, 8},
    {IDC_CMB_CMD, 89, 185, 92, 30},      {IDC_LBL_LEGEND, 18, 222, 326, 11},
    {IDC_BTN_HELP, 193, 43, 50, 14},     {kLogoId, 296, 30, 53, 49},
    {IDC_PROGRESS, 9, 2, 168, 14},
};

constexpr unsigned IDB_LOGO = 144;
// String 101: the About entry, the same in both languages.
const char* const kAboutMenuText = "关于 KX507(&A)...";

// Picture numbers of the help and connect buttons, per language.
struct ButtonImages {
    unsigned help[3];
    unsigned connect0[3]; // not connected: normal, hover, pressed
    unsigned connect1[3]; // connected
    unsigned disabled;
};
constexpr ButtonImages kChineseImages{
    {2000, 2001, 2002}, {2011, 2013, 2012}, {2014, 2016, 2015}, 2010};
constexpr ButtonImages kEnglishImages{
    {2003, 2004, 2005}, {2021, 2023, 2022}, {2024, 2026, 2025}, 2020};

// The size of the pictures a control shows (all of one control's pictures
// have the same size); invalid for a control without pictures.
QSize PictureSize(int id) {
    unsigned bitmap = 0;
    switch (id) {
    case IDC_BTN_SERIAL:
    case IDC_BTN_USB:
    case IDC_BTN_NET:
        bitmap = kChineseImages.connect0[0];
        break;
    case IDC_BTN_SWITCH:
        bitmap = 133;
        break;
    case IDC_BTN_HELP:
        bitmap = kChineseImages.help[0];
        break;
    case kLogoId:
        bitmap = IDB_LOGO;
        break;
    default:
        return QSize();
    }
    return LoadBitmapResource(bitmap).size();
}

const char* const kIpPattern =
    R"(^((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$)";

// Finds the first item that begins with name (case ignored), starting at index
// 2 and wrapping round: the list's own prefix search from item 1 on.
int FindStringPrefix(const QComboBox& list, const QString& name) {
    const int count = list.count();
    for (int i = 0; i < count; ++i) {
        const int index = (2 + i) % count;
        if (list.itemText(index).startsWith(name, Qt::CaseInsensitive))
            return index;
    }
    return -1;
}

// A sorted list: the item goes before the first item that sorts after it.
void InsertSorted(QComboBox& list, const QString& text) {
    int index = 0;
    while (index < list.count() &&
           QString::compare(list.itemText(index), text, Qt::CaseInsensitive) <= 0)
        ++index;
    list.insertItem(index, text);
}

// Names a new control by its number, so tests and the layout find it.
template <class T> T* Add(T* control, int id) {
    control->setObjectName(QString::number(id));
    return control;
}

} // namespace

CSwitcherDlg::CSwitcherDlg(const LinkTimings& timings, IHidBackend* hid, PortEnumerator enumerate,
                           QWidget* parent)
    : QDialog(parent), m_enumerate(std::move(enumerate)) {
    // Caption, system menu and minimise box only: no maximise, no resizing.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("TRAVO_Dlg"));
    setFont(DialogFont());
    if (!m_enumerate)
        m_enumerate = [](ComPortList& list) { EnumerateComPorts(list, FALSE); };
    CreateControls();
    m_controller = std::make_unique<CLinkController>(*this, timings, hid);
    qApp->installEventFilter(this);
    OnInitDialog();
}

CSwitcherDlg::~CSwitcherDlg() {
    // The traffic view lets go of the session's tap first; then the worker
    // must be gone before any control or the target of its posts.
    delete m_traffic;
    m_traffic = nullptr;
    m_controller.reset();
}

void CSwitcherDlg::CreateControls() {
    // In template order, so later controls lie above the group boxes.
    m_grpSerial = Add(new CSxGroupBox(this), IDC_GRP_SERIAL);
    m_grpUsb = Add(new CSxGroupBox(this), IDC_GRP_USB);
    m_grpNet = Add(new CSxGroupBox(this), IDC_GRP_NET);
    m_lblPort = Add(new QLabel(this), IDC_LBL_PORT);
    m_btnSerial = Add(new CBitButton(this), IDC_BTN_SERIAL);
    m_cmbPort = Add(new QComboBox(this), IDC_CMB_PORT);
    m_cmbPort->setEditable(true); // before placing: an edit field changes its height
    m_btnUsb = Add(new CBitButton(this), IDC_BTN_USB);
    m_lblIp = Add(new CTransparentStatic(this), IDC_LBL_IP);
    m_ipAddress = Add(new QLineEdit(this), IDC_IP_ADDRESS);
    m_btnNet = Add(new CBitButton(this), IDC_BTN_NET);
    m_grpSwitch = Add(new CSxGroupBox(this), IDC_GRP_SWITCH);
    m_btnSwitch = Add(new CBitButton(this), IDC_BTN_SWITCH);
    m_grpCmd = Add(new CSxGroupBox(this), IDC_GRP_CMD);
    m_lblCode = Add(new QLabel(this), IDC_LBL_CODE);
    m_edtCode = Add(new QLineEdit(this), IDC_EDT_CODE);
    m_lblReturn = Add(new QLabel(this), IDC_LBL_RETURN);
    m_edtReturn = Add(new QLineEdit(this), IDC_EDT_RETURN);
    m_lblCmd = Add(new QLabel(this), IDC_LBL_CMD);
    m_cmbCmd = Add(new QComboBox(this), IDC_CMB_CMD);
    m_lblLegend = Add(new QLabel(this), IDC_LBL_LEGEND);
    m_btnHelp = Add(new CBitButton(this), IDC_BTN_HELP);
    m_logo = new QLabel(this);
    m_progress = Add(new CGradientProgressCtrl(this), IDC_PROGRESS);

    // The pictures keep their pixel size whatever the font, and the template
    // was drawn for a taller line than this face has: at its own height the
    // rows cannot hold them. The vertical unit then grows until every picture
    // lies inside its group's frame and clear of the others.
    m_baseUnits = BaseUnitsOf(font());
    DialogBaseUnits layout = m_baseUnits;
    PlaceControls(layout);
    while (!PicturesFit() && layout.cy < 4 * m_baseUnits.cy) {
        ++layout.cy;
        PlaceControls(layout);
    }
    m_layoutUnits = layout;

    m_cmbPort->setInsertPolicy(QComboBox::NoInsert);
    // The box keeps the template's width, which cuts a longer name such as
    // /dev/pts/0 at its start: the tooltip always holds the whole name.
    connect(m_cmbPort->lineEdit(), &QLineEdit::textChanged, m_cmbPort,
            [this](const QString& text) { m_cmbPort->setToolTip(text); });
    m_ipAddress->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QString::fromLatin1(kIpPattern)), m_ipAddress));
    m_ipAddress->setMaxLength(15);
    m_edtCode->setReadOnly(true);
    m_edtReturn->setReadOnly(true);

    for (CSxGroupBox* g : {m_grpSerial, m_grpUsb, m_grpNet, m_grpCmd})
        g->SetCaptionAlignment(CSxGroupBox::ALIGN_CENTER);

    // The template's texts are the Chinese ones.
    m_grpSerial->SetCaption(QStringLiteral("串口连接"), false);
    m_grpUsb->SetCaption(QStringLiteral("USB连接"), false);
    m_grpNet->SetCaption(QStringLiteral("网络连接"), false);
    m_grpCmd->SetCaption(QStringLiteral("中控命令生成器"), false);
    m_lblPort->setText(QStringLiteral("端口："));
    m_lblIp->SetWindowText(QStringLiteral("IP地址："));
    m_lblCode->setText(QStringLiteral("中控代码："));
    m_lblReturn->setText(QStringLiteral("返回代码："));
    m_lblCmd->setText(QStringLiteral("中控命令"));
    m_lblLegend->setText(
        QStringLiteral("返回代码   N1:  00:主机状态，01:从机状态    N2:  00:A<->C   01:B<->C"));
    for (const CommandCode& c : kCommandCodes)
        m_cmbCmd->addItem(QString::fromUtf8(c.itemZh));

    m_logo->setPixmap(LoadBitmapResource(IDB_LOGO));

    // No button may act on Enter as a dialog default.
    for (CBitButton* b : {m_btnSerial, m_btnUsb, m_btnNet, m_btnSwitch, m_btnHelp}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    connect(m_btnSerial, &QPushButton::clicked, this, [this] { OnSerialConnect(); });
    connect(m_btnUsb, &QPushButton::clicked, this, [this] { OnUsbConnect(); });
    connect(m_btnNet, &QPushButton::clicked, this, [this] { OnNetConnect(); });
    connect(m_btnSwitch, &QPushButton::clicked, this, [this] { OnSwitch(); });
    connect(m_btnHelp, &QPushButton::clicked, this, [this] { OnHelpButton(); });
    // The operator's choice only; selecting an item from code does not notify.
    connect(m_cmbCmd, &QComboBox::activated, this, [this](int index) { OnCmdSelChange(index); });

    m_sysMenu = new QMenu(this);
    m_sysMenu->setSeparatorsCollapsible(false);
}

QWidget* CSwitcherDlg::Control(int id) const {
    return id == kLogoId ? m_logo : findChild<QWidget*>(QString::number(id));
}

void CSwitcherDlg::PlaceControls(const DialogBaseUnits& base) {
    setFixedSize(MapDialogSize(kDialogUnits, base));
    for (const Placement& p : kPlacements) {
        QWidget* w = Control(p.id);
        QRect rect = MapDialogRect(QRect(p.x, p.y, p.cx, p.cy), base);
        // A picture control takes its picture's size at its template position.
        if (const QSize picture = PictureSize(p.id); picture.isValid())
            rect.setSize(picture);
        // A combo box's template height includes its drop-down list.
        if (auto* combo = qobject_cast<QComboBox*>(w))
            rect.setHeight(std::min(rect.height(), combo->sizeHint().height()));
        w->setGeometry(rect);
    }
}

bool CSwitcherDlg::PicturesFit() const {
    std::vector<QRect> pictures;
    for (const Placement& p : kPlacements) {
        if (!PictureSize(p.id).isValid())
            continue;
        const QRect rect = Control(p.id)->geometry();
        for (const QRect& other : pictures) {
            if (other.intersects(rect))
                return false;
        }
        pictures.push_back(rect);
        // The group whose template rectangle holds the control's corner.
        for (const Placement& g : kPlacements) {
            auto* group = qobject_cast<CSxGroupBox*>(Control(g.id));
            if (group && QRect(g.x, g.y, g.cx, g.cy).contains(p.x, p.y) &&
                !group->InsideFrame().translated(group->pos()).contains(rect))
                return false;
        }
    }
    return true;
}

void CSwitcherDlg::SetIpAddress(const std::string& address) {
    m_controller->m_netPort.m_strIpAddress = address;
    m_ipAddress->setText(QString::fromStdString(address));
}

void CSwitcherDlg::OnInitDialog() {
    // The traffic view is this port's own entry; About stays the last one.
    m_actTraffic = m_sysMenu->addAction(QString::fromUtf8(Tr("通信记录...", "Traffic...")));
    connect(m_actTraffic, &QAction::triggered, this, [this] { OnTrafficView(); });

    // About entry at the end of the window's menu, after a separator.
    const QString about = QString::fromUtf8(kAboutMenuText);
    if (m_sysMenu && !about.isEmpty()) {
        m_sysMenu->addSeparator();
        m_actAbout = m_sysMenu->addAction(about);
        connect(m_actAbout, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUTBOX); });
    }

    setWindowIcon(AppIcon());

    // The manuals are looked for in the current directory of the start.
    const QString dir = QDir::currentPath();
    m_szHelpCHS = dir + QStringLiteral("/QZ-HelpCHS.pdf");
    m_szHelpEN = dir + QStringLiteral("/QZ-HelpEN.pdf");

    m_controller->m_session.m_pMainDlg.store(this);

    SetupImages();
    ApplyLanguage();
    m_ipAddress->setText(QString::fromStdString(m_controller->m_netPort.m_strIpAddress));
    FillPortList();

    int path = 0;
    {
        std::lock_guard<CCriticalSection> lock(m_controller->m_session.m_csComm);
        path = m_controller->m_session.m_byCurState[0];
    }
    ShowSwitchState(path);

    setWindowTitle(QString::fromLatin1(kSoftwareVersion));

    // This platform's combo box frame and arrow take more room than the
    // template allowed for: let the command list grow into the gap before the
    // next label so the longest English item is not cut.
    m_cmbCmd->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    const int wanted = m_cmbCmd->sizeHint().width();
    const int limit = m_lblReturn->x() - 2 - m_cmbCmd->x();
    if (wanted > m_cmbCmd->width())
        m_cmbCmd->resize(std::min(wanted, limit), m_cmbCmd->height());
}

void CSwitcherDlg::SetConnectButtonImages(CBitButton* button, bool english) {
    const ButtonImages& images = english ? kEnglishImages : kChineseImages;
    button->SetBitmaps(images.connect0[0], images.connect0[1], images.connect0[2],
                       images.connect1[0], images.connect1[1], images.connect1[2]);
    button->SetDisabledBitmaps(images.disabled, images.disabled);
}

void CSwitcherDlg::SetupImages() {
    const ButtonImages& zh = kChineseImages;
    m_btnHelp->SetBitmaps(zh.help[0], zh.help[1], zh.help[2], 0, 0, 0);
    for (CBitButton* b : {m_btnSerial, m_btnUsb, m_btnNet})
        SetConnectButtonImages(b, false);
    m_btnSwitch->SetBitmaps(133, 134, 135, 136, 137, 138);
    m_progress->SetPos(0);
    m_lblIp->SetFontHeight(15);
}

void CSwitcherDlg::ApplyLanguage() {
    const bool english = g_bEnglish != 0;
    const ButtonImages& images = english ? kEnglishImages : kChineseImages;
    m_btnHelp->SetBitmaps(images.help[0], images.help[1], images.help[2], 0, 0, 0);
    for (CBitButton* b : {m_btnSerial, m_btnUsb, m_btnNet})
        SetConnectButtonImages(b, english);
    if (!english)
        return;

    m_grpCmd->SetCaption(QStringLiteral("Central control command generator"), false);
    m_lblCmd->setText(QStringLiteral("Central control"));
    m_lblCode->setText(QStringLiteral("Central control code "));
    m_lblReturn->setText(QStringLiteral("Return code"));
    m_lblLegend->setText(QString::fromStdString(CommandLegendText()));
    m_grpUsb->SetCaption(QStringLiteral("USB CONNECTION"), false);
    m_grpNet->SetCaption(QStringLiteral("NetWork CONNECTION"), false);
    m_grpSerial->SetCaption(QStringLiteral("RS485 CONNECTION"), false);
    m_lblPort->setText(QStringLiteral("COM"));
    m_lblIp->SetWindowText(QStringLiteral("IP"));
    m_cmbCmd->clear();
    for (const CommandCode& c : kCommandCodes)
        m_cmbCmd->addItem(QString::fromUtf8(c.itemEn));
}

void CSwitcherDlg::FillPortList() {
    ComPortList ports;
    try {
        m_enumerate(ports);
    } catch (const std::exception& e) {
        // Discovery failed: the window stays usable with an empty list.
        Trace("port discovery failed: %s\n", e.what());
        ports.clear();
    }

    m_cmbPort->clear();
    if (ports.empty()) {
        m_cmbPort->addItem(QStringLiteral("NULL"));
        m_strPortName = QStringLiteral("NULL");
        m_cmbPort->setCurrentIndex(0);
        return;
    }
    for (const ComPortEntry& port : ports) {
        if (!port.strDisplayName.empty())
            InsertSorted(*m_cmbPort, QString::fromStdString(port.strDisplayName));
    }
    for (const ComPortEntry& port : ports) {
        if (port.bOnUsb) {
            m_strPortName = QString::fromStdString(port.strDisplayName);
            m_cmbPort->setCurrentIndex(FindStringPrefix(*m_cmbPort, m_strPortName));
            return;
        }
    }
    m_cmbPort->setCurrentIndex(0);
    m_strPortName = m_cmbPort->itemText(0);
}

void CSwitcherDlg::RefreshPortList() {
    const QString current = m_cmbPort->currentText();
    const bool typed = m_cmbPort->findText(current) < 0;
    FillPortList();
    const int index = m_cmbPort->findText(current);
    if (index >= 0) {
        m_cmbPort->setCurrentIndex(index);
        m_strPortName = current;
    } else if (typed) {
        m_cmbPort->setEditText(current);
    }
}

void CSwitcherDlg::ShowCommandCodes() {
    QString code;
    QString returnCode;
    if (m_nCmdSel >= 0 && m_nCmdSel < kCommandCodeCount) {
        const CommandCode& c = kCommandCodes[m_nCmdSel];
        code = QString::fromLatin1(c.code);
        returnCode = QString::fromLatin1(c.returnCode);
        m_lblLegend->setVisible(c.legend);
    }
    m_edtCode->setText(code);
    m_edtReturn->setText(returnCode);
}

// ---- handlers

void CSwitcherDlg::OnSerialConnect() {
    if (m_controller->LinkKind() == 0)
        m_strPortName = m_cmbPort->currentText();
    m_controller->OnSerialConnect(m_strPortName.toStdString());
}

void CSwitcherDlg::OnDeviceChange(const DeviceChange& change) {
    m_controller->OnDeviceChange(change);
    // An open serial link keeps the list as it was connected from.
    if (change.subsystem == "tty" && change.action != DeviceChange::Action::Other &&
        m_controller->LinkKind() != LINK_SERIAL)
        RefreshPortList();
}

void CSwitcherDlg::SetDeviceMonitor(std::unique_ptr<IDeviceMonitor> monitor) {
    m_monitorNotifier.reset();
    m_monitor = std::move(monitor);
    if (!m_monitor)
        return;
    m_monitorNotifier = std::make_unique<QSocketNotifier>(m_monitor->Fd(), QSocketNotifier::Read);
    connect(m_monitorNotifier.get(), &QSocketNotifier::activated, this, [this] {
        DeviceChange change;
        while (m_monitor->Next(change))
            OnDeviceChange(change);
    });
}

void CSwitcherDlg::OnUsbConnect() {
    m_controller->OnUsbConnect();
}

void CSwitcherDlg::OnNetConnect() {
    m_controller->OnNetConnect(m_ipAddress->text().toStdString());
}

void CSwitcherDlg::OnSwitch() {
    m_controller->OnSwitch();
}

void CSwitcherDlg::OnCmdSelChange(int index) {
    m_nCmdSel = index;
    ShowCommandCodes();
}

void CSwitcherDlg::OnHelpButton() {
    const bool english = g_bEnglish != 0;
    SetAppName(QString::fromUtf8(Tr("信息", "Information")));
    const QString started = english ? m_szHelpEN : m_szHelpCHS;
    const QString name = QFileInfo(started).fileName();
    // Started from another folder (a terminal in the home folder), the
    // installed manual.
    QString path = started;
    if (!QFileInfo(path).isFile())
        path = InstalledManualDir() + QLatin1Char('/') + name;
    // The box keeps its text on the first line; below it, what is missing.
    QString missing;
    if (!QFileInfo(path).isFile())
        missing = QString::fromUtf8(Tr("在 %2 和 %3 中都没有 %1", "%1 is in neither %2 nor %3"))
                      .arg(name, QFileInfo(started).absolutePath(), InstalledManualDir());
    else if (!HasViewerFor(path))
        missing =
            QString::fromUtf8(Tr("没有能打开 PDF 文件的程序：请安装一个 PDF 阅读器（如 evince）",
                                 "no program that opens PDF files is set up: install a PDF "
                                 "viewer (such as evince)"));
    else
        missing = OpenDocument(path);
    if (missing.isEmpty())
        return;
    ShowMessageBox(AppName(), QString::fromUtf8(Tr("没有发现帮助文件!", "Not Find Help File")) +
                                  QLatin1Char('\n') + missing);
}

void CSwitcherDlg::OnSysCommand(unsigned id) {
    if ((id & 0xFFF0u) == IDM_ABOUTBOX) {
        CAboutDlg about(this);
        RunModal(about);
    }
}

void CSwitcherDlg::OnTrafficView() {
    if (!m_traffic)
        m_traffic = new CTrafficDlg(m_controller->m_session, this);
    m_traffic->show();
    m_traffic->raise();
    m_traffic->activateWindow();
}

// ---- view

CSwitcherDlg::LinkWidgets CSwitcherDlg::LinkBox(int kind) const {
    switch (kind) {
    case LINK_SERIAL:
        return {m_btnSerial, m_grpSerial};
    case LINK_USB:
        return {m_btnUsb, m_grpUsb};
    case LINK_NET:
        return {m_btnNet, m_grpNet};
    default:
        return {};
    }
}

void CSwitcherDlg::SetLinkButton(int kind, int state, bool enabled) {
    if (CBitButton* button = LinkBox(kind).button) {
        button->SetState(state);
        button->setEnabled(enabled);
    }
}

void CSwitcherDlg::SetGroupColor(int kind, COLORREF color) {
    if (CSxGroupBox* group = LinkBox(kind).group)
        group->SetLineColors(color, color, true);
}

void CSwitcherDlg::SetProgressRange(int lower, int upper) {
    m_progress->SetRange(lower, upper);
}

void CSwitcherDlg::SetProgressPos(int pos) {
    m_progress->SetPos(pos);
}

void CSwitcherDlg::ShowSwitchState(int path) {
    m_btnSwitch->SetState(path);
    m_nCmdSel = 0;
    m_cmbCmd->setCurrentIndex(0);
    ShowCommandCodes();
}

void CSwitcherDlg::ShowSwitchTarget(int path) {
    m_btnSwitch->SetState(path);
}

// The box's own message stays whole on its first line; the cause follows it,
// and goes to the trace and to the traffic view, opened or not, for whoever
// looks there next.
void CSwitcherDlg::ShowOpenFailure(const std::string& message, const std::string& cause) {
    if (cause.empty()) {
        ShowMessage(message);
        return;
    }
    Trace("%s\n", cause.c_str());
    if (!m_traffic)
        m_traffic = new CTrafficDlg(m_controller->m_session, this);
    m_traffic->AddNote(QString::fromStdString(cause));
    ShowMessage(OpenFailureText(message, cause));
}

void CSwitcherDlg::ShowMessage(const std::string& text) {
    ShowMessageBox(AppName(), QString::fromStdString(text));
}

// ---- posted messages

void CSwitcherDlg::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    auto* e = new CPostedMessageEvent(message, wParam, lParam);
    KX507_TSAN_RELEASE(e);
    QCoreApplication::postEvent(this, e);
}

void CSwitcherDlg::PostBox(const std::string& caption, const std::string& text, BoxIcon icon) {
    auto* e =
        new CPostedBoxEvent(QString::fromStdString(caption), QString::fromStdString(text), icon);
    KX507_TSAN_RELEASE(e);
    QCoreApplication::postEvent(this, e);
}

bool CSwitcherDlg::event(QEvent* e) {
    if (e->type() == CPostedMessageEvent::TypeId()) {
        KX507_TSAN_ACQUIRE(e);
        const auto* m = static_cast<CPostedMessageEvent*>(e);
        if (m_controller)
            m_controller->HandleMessage(m->m_message, m->m_wParam, m->m_lParam);
        return true;
    }
    if (e->type() == CPostedBoxEvent::TypeId()) {
        KX507_TSAN_ACQUIRE(e);
        const auto* b = static_cast<CPostedBoxEvent*>(e);
        // One box of a text at a time: a worker that keeps posting the same
        // complaint while its box is open does not pile boxes on top of it.
        if (m_openBoxes.contains(b->m_text)) {
            Trace("main thread: box \"%s\" is open, repeat dropped\n",
                  b->m_text.toUtf8().constData());
            return true;
        }
        const QString text = b->m_text;
        m_openBoxes.insert(text);
        // A worker does not know the application's name: no caption means ours.
        ShowMessageBox(b->m_caption.isEmpty() ? AppName() : b->m_caption, text, b->m_icon);
        m_openBoxes.remove(text);
        return true;
    }
    return QDialog::event(e);
}

// ---- keyboard and menu

bool CSwitcherDlg::eventFilter(QObject* watched, QEvent* e) {
    // Enter and Escape anywhere in this window: focus to the window, and the
    // key goes no further, so no default or cancel button acts and the window
    // stays open. Popups (the open port list) are windows of their own.
    if (e->type() == QEvent::KeyPress) {
        auto* w = qobject_cast<QWidget*>(watched);
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (w && w->window() == this &&
            (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape)) {
            setFocus(Qt::OtherFocusReason);
            e->accept();
            return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}

void CSwitcherDlg::keyPressEvent(QKeyEvent* e) {
    // No key reaches the dialog's own handling (default and cancel buttons).
    const int key = e->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape)
        e->accept();
    else
        e->ignore();
}

bool CSwitcherDlg::focusNextPrevChild(bool) {
    // No dialog navigation: Tab and the arrow keys (which buttons turn into
    // a move to the next control) leave the focus where it is; the key stays
    // with the control that has it.
    return false;
}

void CSwitcherDlg::contextMenuEvent(QContextMenuEvent* e) {
    if (m_sysMenu && !m_sysMenu->isEmpty())
        m_sysMenu->exec(e->globalPos());
}
