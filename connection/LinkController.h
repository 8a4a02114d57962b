// Connection control without a window: the connect and disconnect sequences,
// switching, the version check and the texts the operator sees. The window
// (and the command-line tool) only draws what the view interface tells it and
// forwards clicks and posted messages here. Runs on one thread: the owner's.
#pragma once

#include "connection/CommandCodes.h"
#include "connection/OperatorTexts.h"
#include "links/DeviceMonitor.h"
#include "links/NetPort.h"
#include "links/SerialPort.h"
#include "links/UsbPort.h"
#include "platform/Win32Types.h"
#include "protocol/Session.h"

#include <memory>
#include <string>
#include <vector>

// What the owner shows. Called on the owner's thread only. SetProgressRange
// and SetProgressPos may be called with m_session.m_csComm held: no view operation may
// take that lock.
class IControllerView {
public:
    virtual ~IControllerView() = default;
    virtual void SetLinkButton(int kind, int state, bool enabled) = 0; // kind 1..3, state 0/1
    virtual void SetGroupColor(int kind, COLORREF color) = 0; // 0x100FF open, 0x10000 closed
    virtual void SetProgressRange(int lower, int upper) = 0;
    virtual void SetProgressPos(int pos) = 0;
    virtual void
    ShowSwitchState(int path) = 0; // face of the big button; also resets the command list
    virtual void ShowSwitchTarget(int path) = 0; // face after a click (no command-list reset)
    virtual void ShowMessage(const std::string& text) = 0; // modal box with OK, the app's caption
    // A failed open: the kind's message, and the cause with the fix where
    // one is known (may be empty). Without a view of its own, the message
    // alone: the callers without a window read the cause from LastCause.
    virtual void ShowOpenFailure(const std::string& message, const std::string& cause) {
        (void)cause;
        ShowMessage(message);
    }
};

struct LinkTimings {
    SerialTimings serial;
    UsbTimings usb;
    NetTimings net;
    LinkTimings Scaled(double factor) const;
};

enum class ConnectionState { Idle, WaitingVersion, Connected };

inline constexpr COLORREF GROUP_COLOR_OPEN = 0x100FF;   // red, blue 1 so that it is never 0
inline constexpr COLORREF GROUP_COLOR_CLOSED = 0x10000; // near black
inline constexpr int PROGRESS_CONNECTED = 2;            // the bar's range is 0 to 2

// One device: its protocol session and its three links.
class CLinkController {
public:
    // hid: the USB backend; nullptr uses hidapi. Not owned.
    explicit CLinkController(IControllerView& view, const LinkTimings& timings = LinkTimings{},
                             IHidBackend* hid = nullptr);
    ~CLinkController(); // stops a running worker; sends nothing to the device
    CLinkController(const CLinkController&) = delete;
    CLinkController& operator=(const CLinkController&) = delete;

    // The cause of the last failed open, with the fix where there is one;
    // empty when the last open succeeded or no cause is known.
    const std::string& LastCause() const { return m_strLastCause; }

    // Clicks. A connect click while a link is open closes that link instead.
    // OnConnect opens the link of `kind` to `target` as the kind's option
    // names it (a port name, an address, nothing); the other three are the
    // window's buttons.
    void OnConnect(int kind, const std::string& target);
    void OnSerialConnect(const std::string& portName);
    void OnUsbConnect();
    void OnNetConnect(const std::string& ipAddress);
    void OnSwitch();

    // A message posted by the protocol or a link worker, on the owner's thread.
    void HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnDeviceState();
    void OnVersionResult(int verdict);
    void OnLinkError(int kind);
    // A device plugged in or out. The removal of the open USB device's node
    // clears m_usbPort.m_bUsbOpen, so that the worker's next reopen reports failure.
    void OnDeviceChange(const DeviceChange& change);

    BOOL OpenLink();
    BOOL CloseLink();         // never with m_session.m_csComm held: Close waits for the worker
    void QueueVersionQuery(); // caller holds m_session.m_csComm
    void ShowLinkOpened();
    void ShowOpenError(int kind);
    void ShowVersionMessage(int verdict);

    // Asks the device for its state once more (takes m_session.m_csComm). Used by the
    // command-line tool to see the device's own report after a switch.
    void QueueStateQuery();
    // Whether a queued request still waits for its reply (takes m_session.m_csComm).
    bool HasPendingRequests();
    // Sets the wanted path (0 A<->C, 1 B<->C) in one step under m_session.m_csComm, as
    // a click towards it would: false when it is already the wanted path (no
    // switch is marked). The face follows.
    bool SwitchTo(int path);
    // The shown (and wanted) state, and whether a switch waits for the
    // device's acknowledgement (takes m_session.m_csComm).
    void ShownState(int& path, bool& host);
    bool SwitchPending();

    ConnectionState State() const { return m_state; }
    int LinkKind() const; // m_session.m_nLinkKind

    // First: the links below take it by reference.
    CSession m_session;
    CCommand& m_command; // m_session.m_command

private:
    void ConnectOpened();        // the common step after a connect click has chosen its link
    void AddStateQuery();        // caller holds m_session.m_csComm
    void CloseOpenPort();        // Close of the link of m_nLinkKind, nothing shown
    ILink* Link(int kind) const; // nullptr for a code that names no kind

    IControllerView& m_view;
    std::unique_ptr<IHidBackend> m_ownHid;
    IHidBackend* m_hid;
    ConnectionState m_state = ConnectionState::Idle;
    // One link of each kind, made by the table of link kinds, in its order.
    std::vector<std::unique_ptr<ILink>> m_links;

public:
    // The links by name, for what only one kind does (the USB device's
    // removal, the window's address field).
    CSerialPort& m_serialPort;
    CNetPort& m_netPort;
    CUsbPort& m_usbPort;
    int m_nSwitchTarget = 0;
    std::string m_strTarget;    // of the last connect click: port name, address or nothing
    std::string m_strLastCause; // of the last failed open
};
