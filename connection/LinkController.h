// Connection control without a window: the connect and disconnect sequences,
// switching, the version check and the texts the operator sees. The window
// (and the command-line tool) only draws what the view interface tells it and
// forwards clicks and posted messages here. Runs on one thread: the owner's.
#pragma once

#include "links/NetPort.h"
#include "links/SerialPort.h"
#include "links/UsbPort.h"
#include "platform/Win32Types.h"
#include "protocol/Command.h"

#include <memory>
#include <string>

// What the owner shows. Called on the owner's thread only.
class IControllerView {
public:
    virtual ~IControllerView() = default;
    virtual void SetLinkButton(int kind, int state, bool enabled) = 0; // kind 1..3, state 0/1
    virtual void SetGroupColor(int kind, COLORREF color) = 0;          // 0x100FF open, 0x10000 closed
    virtual void SetProgressRange(int lower, int upper) = 0;
    virtual void SetProgressPos(int pos) = 0;
    virtual void ShowSwitchState(int path) = 0; // face of the big button; also resets the command list
    virtual void ShowSwitchTarget(int path) = 0; // face after a click (no command-list reset)
    virtual void ShowMessage(const std::string& text) = 0; // modal box with OK, the app's caption
};

struct LinkTimings {
    SerialTimings serial;
    UsbTimings usb;
    NetTimings net;
    LinkTimings Scaled(double factor) const;
};

enum class ConnectionState { Idle, WaitingVersion, Connected };

class CLinkController {
public:
    // hid: the USB backend; nullptr uses hidapi. Not owned.
    explicit CLinkController(IControllerView& view, const LinkTimings& timings = LinkTimings{},
                             IHidBackend* hid = nullptr);
    ~CLinkController(); // stops a running worker; sends nothing to the device

    // Clicks.
    void OnSerialConnect(const std::string& portName);
    void OnUsbConnect();
    void OnNetConnect(const std::string& ipAddress);
    void OnSwitch();

    // A message posted by the protocol or a link worker, on the owner's thread.
    void HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnDeviceState();
    void OnVersionResult(int verdict);
    void OnLinkError(int kind);

    BOOL OpenLink();
    BOOL CloseLink();
    void QueueVersionQuery(); // caller holds g_csComm
    void ShowLinkOpened();

    ConnectionState State() const;
    int LinkKind() const; // g_nLinkKind

    CCommand m_command;

private:
    IControllerView& m_view;
    std::unique_ptr<IHidBackend> m_ownHid;
    IHidBackend* m_hid;

public:
    CSerialPort m_serialPort;
    CNetPort m_netPort;
    CUsbPort m_usbPort;
    int m_nSwitchTarget = 0;
};

// Language flag: 0 Chinese, non-zero English. Read each time a text is chosen.
extern int g_bEnglish;

// The operator's texts, in the language of g_bEnglish.
std::string OpenErrorText(int kind);
std::string VersionMessageText(int verdict); // verdicts -1, 1, 2
std::string SlaveAtConnectText();            // "PC不能连接从机！"
std::string SlaveWhileConnectedText();       // "PC不能连接从机器！"

// The central-control command table.
struct CommandCode {
    const char* itemZh;
    const char* itemEn;
    const char* code;
    const char* returnCode;
    bool legend;
};
extern const CommandCode kCommandCodes[3];
