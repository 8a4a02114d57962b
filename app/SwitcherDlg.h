// The main window: connection buttons, the big switch button, the central-
// control command codes, help and About. It only draws: the connection
// sequences live in CLinkController, which tells the window what to show.
#pragma once

#include "DialogUnits.h"

#include "connection/LinkController.h"
#include "links/ComPortEnum.h"
#include "links/DeviceMonitor.h"
#include "platform/MessageTarget.h"

#include <QDialog>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class CBitButton;
class CGradientProgressCtrl;
class CSxGroupBox;
class CTrafficDlg;
class CTransparentStatic;
class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QSocketNotifier;

// Control numbers of the main window; each control's objectName is its number.
enum SwitcherControlId : int {
    IDC_BTN_SERIAL = 1001,
    IDC_CMB_PORT = 1003,
    IDC_BTN_USB = 1004,
    IDC_IP_ADDRESS = 1005,
    IDC_BTN_NET = 1006,
    IDC_LBL_PORT = 1007,
    IDC_GRP_SERIAL = 1008,
    IDC_GRP_USB = 1009,
    IDC_GRP_NET = 1010,
    IDC_GRP_SWITCH = 1011,
    IDC_BTN_SWITCH = 1013,
    IDC_GRP_CMD = 1014,
    IDC_EDT_CODE = 1015,
    IDC_EDT_RETURN = 1016,
    IDC_LBL_CMD = 1017,
    IDC_CMB_CMD = 1018,
    IDC_LBL_CODE = 1019,
    IDC_LBL_IP = 1020,
    IDC_LBL_RETURN = 1021,
    IDC_LBL_LEGEND = 1022,
    IDC_BTN_HELP = 1023,
    IDC_PROGRESS = 1024,
};

inline constexpr unsigned IDM_ABOUTBOX = 0x0010;

class CSwitcherDlg : public QDialog, public IControllerView, public IMessageTarget {
    Q_OBJECT
public:
    // Fills the list it is given with the serial ports present.
    using PortEnumerator = std::function<void(ComPortList&)>;

    // timings: the links' waits (tests scale them down); hid: the USB backend,
    // nullptr for hidapi; enumerate: serial port discovery, empty for sysfs.
    explicit CSwitcherDlg(const LinkTimings& timings = LinkTimings{}, IHidBackend* hid = nullptr,
                          PortEnumerator enumerate = {}, QWidget* parent = nullptr);
    // Stops a running link worker first; nothing is sent to the device.
    ~CSwitcherDlg() override;

    // IMessageTarget: from any thread; handled later on the window's thread.
    void PostMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void PostBox(const std::string& caption, const std::string& text, BoxIcon icon) override;

    // IControllerView
    void SetLinkButton(int kind, int state, bool enabled) override;
    void SetGroupColor(int kind, COLORREF color) override;
    void SetProgressRange(int lower, int upper) override;
    void SetProgressPos(int pos) override;
    void ShowSwitchState(int path) override;
    void ShowSwitchTarget(int path) override;
    void ShowMessage(const std::string& text) override;
    void ShowOpenFailure(const std::string& message, const std::string& cause) override;

    // Handlers.
    void OnSerialConnect();
    void OnUsbConnect();
    void OnNetConnect();
    void OnSwitch();
    void OnCmdSelChange(int index);
    void OnHelpButton();
    void OnSysCommand(unsigned id);
    void OnTrafficView(); // opens (or raises) the traffic view
    // A device plugged in or out: the controller hears of a removed USB
    // device; while no serial link is open the port list follows the ports.
    void OnDeviceChange(const DeviceChange& change);

    // Watches the monitor's changes in this window's event loop; nullptr
    // stops watching.
    void SetDeviceMonitor(std::unique_ptr<IDeviceMonitor> monitor);

    CLinkController& Controller() { return *m_controller; }
    // The device address of the network link, shown in the address field.
    void SetIpAddress(const std::string& address);
    QMenu* SystemMenu() const { return m_sysMenu; }
    QAction* AboutAction() const { return m_actAbout; }
    QAction* TrafficAction() const { return m_actTraffic; }
    // nullptr until first opened or given a note (the cause of a failed open)
    CTrafficDlg* TrafficView() const { return m_traffic; }
    QString HelpPathChs() const { return m_szHelpCHS; }
    QString HelpPathEn() const { return m_szHelpEN; }
    QString PortName() const { return m_strPortName; }
    int CmdSel() const { return m_nCmdSel; }
    // Base units of the dialog font, and the units the window is laid out in
    // (taller where the font's line is too short to hold the pictures).
    DialogBaseUnits BaseUnits() const { return m_baseUnits; }
    DialogBaseUnits LayoutUnits() const { return m_layoutUnits; }

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool focusNextPrevChild(bool next) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    void CreateControls();
    void PlaceControls(const DialogBaseUnits& base);
    bool PicturesFit() const;
    QWidget* Control(int id) const;
    void OnInitDialog();
    void SetupImages();
    void ApplyLanguage();
    void SetConnectButtonImages(CBitButton* button, bool english);
    void FillPortList();
    void RefreshPortList(); // FillPortList keeping the operator's choice
    void ShowCommandCodes();
    // The button and the group box of a link kind (both null for none): the
    // window's own widgets, laid out from its template, not from the table of
    // link kinds.
    struct LinkWidgets {
        CBitButton* button = nullptr;
        CSxGroupBox* group = nullptr;
    };
    LinkWidgets LinkBox(int kind) const;

    QLabel* m_lblCode = nullptr;
    QLabel* m_lblReturn = nullptr;
    QLabel* m_lblCmd = nullptr;
    QLabel* m_lblLegend = nullptr;
    CGradientProgressCtrl* m_progress = nullptr;
    CBitButton* m_btnHelp = nullptr;
    QComboBox* m_cmbCmd = nullptr;
    CSxGroupBox* m_grpCmd = nullptr;
    QLineEdit* m_edtCode = nullptr;
    QLineEdit* m_edtReturn = nullptr;
    CBitButton* m_btnSwitch = nullptr;
    CSxGroupBox* m_grpSwitch = nullptr;
    CSxGroupBox* m_grpUsb = nullptr;
    CSxGroupBox* m_grpNet = nullptr;
    CSxGroupBox* m_grpSerial = nullptr;
    QLabel* m_lblPort = nullptr;
    CTransparentStatic* m_lblIp = nullptr;
    QLineEdit* m_ipAddress = nullptr;
    QComboBox* m_cmbPort = nullptr;
    CBitButton* m_btnUsb = nullptr;
    CBitButton* m_btnNet = nullptr;
    CBitButton* m_btnSerial = nullptr;
    QLabel* m_logo = nullptr;
    QMenu* m_sysMenu = nullptr;
    QAction* m_actAbout = nullptr;
    QAction* m_actTraffic = nullptr;
    CTrafficDlg* m_traffic = nullptr;

    DialogBaseUnits m_baseUnits;
    DialogBaseUnits m_layoutUnits;
    QSet<QString> m_openBoxes; // texts of the workers' boxes open now
    PortEnumerator m_enumerate;
    std::unique_ptr<CLinkController> m_controller;
    QString m_strPortName;
    int m_nCmdSel = 0;
    QString m_szHelpEN;
    QString m_szHelpCHS;
    std::unique_ptr<IDeviceMonitor> m_monitor;
    std::unique_ptr<QSocketNotifier> m_monitorNotifier; // after m_monitor: goes first
};
