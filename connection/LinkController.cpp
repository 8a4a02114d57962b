#include "LinkController.h"

#include "connection/LinkKinds.h"
#include "platform/Lock.h"
#include "platform/MessageTarget.h"
#include "platform/Trace.h"
#include "protocol/FrameBuffers.h"
#include "protocol/SendData.h"
#include "protocol/VersionInfo.h"

#include <mutex>
#include <strings.h>

LinkTimings LinkTimings::Scaled(double factor) const {
    return LinkTimings{serial.Scaled(factor), usb.Scaled(factor), net.Scaled(factor)};
}

namespace {

// One link of each kind, in the table's order.
std::vector<std::unique_ptr<ILink>> MakeLinks(const LinkSettings& settings) {
    std::vector<std::unique_ptr<ILink>> links;
    for (const LinkKindRow& row : LinkKinds())
        links.push_back(row.make(settings));
    return links;
}

} // namespace

CLinkController::CLinkController(IControllerView& view, const LinkTimings& timings,
                                 IHidBackend* hid)
    : m_command(m_session.m_command), m_view(view), m_ownHid(hid ? nullptr : MakeHidapiBackend()),
      m_hid(hid ? hid : m_ownHid.get()), m_links(MakeLinks({m_session, timings, *m_hid})),
      m_serialPort(dynamic_cast<CSerialPort&>(*Link(LINK_SERIAL))),
      m_netPort(dynamic_cast<CNetPort&>(*Link(LINK_NET))),
      m_usbPort(dynamic_cast<CUsbPort&>(*Link(LINK_USB))) {}

ILink* CLinkController::Link(int kind) const {
    const std::span<const LinkKindRow> rows = LinkKinds();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (LinkKindOf(rows[i].type) == kind)
            return m_links[i].get();
    }
    return nullptr;
}

CLinkController::~CLinkController() {
    // The owner (the window) may be half destroyed by now: stop the worker and
    // leave the session's state as a close would, but show nothing.
    if (m_session.m_nLinkKind == LINK_NONE)
        return;
    CloseOpenPort();
    m_command.ClearRequests();
    m_session.m_nLinkKind = LINK_NONE;
    std::lock_guard<CCriticalSection> lock(m_session.m_csComm);
    m_session.m_byCurState[1] = 1;
}

int CLinkController::LinkKind() const {
    return m_session.m_nLinkKind;
}

void CLinkController::OnConnect(int kind, const std::string& target) {
    if (m_session.m_nLinkKind != LINK_NONE) {
        CloseLink();
        return;
    }
    m_session.m_nLinkKind = kind;
    m_strTarget = target;
    ConnectOpened();
}

void CLinkController::OnSerialConnect(const std::string& portName) {
    OnConnect(LINK_SERIAL, portName);
}

void CLinkController::OnUsbConnect() {
    OnConnect(LINK_USB, {});
}

void CLinkController::OnNetConnect(const std::string& ipAddress) {
    OnConnect(LINK_NET, ipAddress);
}

void CLinkController::ConnectOpened() {
    m_strLastCause.clear();
    if (!OpenLink()) {
        ShowOpenError(m_session.m_nLinkKind);
        m_session.m_nLinkKind = LINK_NONE;
        return;
    }
    {
        std::lock_guard<CCriticalSection> lock(m_session.m_csComm);
        QueueVersionQuery();
        // The worker may build a poll between the version reply and our
        // handling of the verdict; with the last-exchanged state still from
        // start-up (or an earlier link) that poll would be a set request and
        // switch the device without a click. Start both states equal.
        m_session.SyncState(1);
    }
    ShowLinkOpened();
}

BOOL CLinkController::OpenLink() {
    {
        std::lock_guard<CCriticalSection> lock(m_session.m_csComm);
        m_session.m_bSwitchPending = 0;
    }
    ILink* link = Link(m_session.m_nLinkKind);
    const BOOL opened = link != nullptr ? link->OpenTarget(m_strTarget) : FALSE;
    if (opened)
        m_command.ClearRequests();
    return opened;
}

void CLinkController::QueueVersionQuery() {
    std::unique_ptr<CSendData> request = m_session.CreateRequest(CMD_QUERY, SUBJ_VERSION, 1);
    request->m_byFrame[BK_QUEUED] = 1;
    m_command.AddRequest(std::move(request));
    m_view.SetProgressRange(0, PROGRESS_CONNECTED);
    m_view.SetProgressPos(0);
}

void CLinkController::AddStateQuery() {
    std::unique_ptr<CSendData> request = m_session.CreateRequest(CMD_QUERY, SUBJ_STATE, 1);
    request->m_byFrame[BK_QUEUED] = 1;
    m_command.AddRequest(std::move(request));
}

void CLinkController::QueueStateQuery() {
    std::lock_guard<CCriticalSection> lock(m_session.m_csComm);
    AddStateQuery();
}

bool CLinkController::HasPendingRequests() {
    std::lock_guard<CCriticalSection> lock(m_session.m_csComm);
    return m_command.HasRequest() != 0;
}

void CLinkController::ShowLinkOpened() {
    const int kind = m_session.m_nLinkKind;
    ILink* link = Link(kind);
    if (link == nullptr)
        return;
    const BOOL started = link->StartThread();
    if (!started) {
        // No worker, no link: as if the open had failed.
        CloseOpenPort();
        m_command.ClearRequests();
        ShowOpenError(kind);
        m_session.m_nLinkKind = LINK_NONE;
        return;
    }
    for (const LinkKindRow& row : LinkKinds()) {
        const int other = LinkKindOf(row.type);
        if (other == kind) {
            m_view.SetLinkButton(kind, 1, true);
            m_view.SetGroupColor(kind, GROUP_COLOR_OPEN);
        } else {
            m_view.SetLinkButton(other, 0, false);
        }
    }
    m_state = ConnectionState::WaitingVersion;
}

void CLinkController::CloseOpenPort() {
    if (ILink* link = Link(m_session.m_nLinkKind))
        link->Close();
}

BOOL CLinkController::CloseLink() {
    const int kind = m_session.m_nLinkKind;
    if (kind == LINK_NONE)
        return FALSE;
    CloseOpenPort();
    for (const LinkKindRow& row : LinkKinds()) {
        const int other = LinkKindOf(row.type);
        if (other == kind) {
            m_view.SetLinkButton(kind, 0, true);
            m_view.SetGroupColor(kind, GROUP_COLOR_CLOSED);
        } else {
            m_view.SetLinkButton(other, 0, true);
        }
    }
    // The worker has ended: the queue is no longer shared.
    m_command.ClearRequests();
    m_session.m_nLinkKind = LINK_NONE;
    m_state = ConnectionState::Idle;
    m_view.SetProgressPos(0);
    {
        std::lock_guard<CCriticalSection> lock(m_session.m_csComm);
        m_session.m_byCurState[1] = 1;
    }
    return TRUE;
}

void CLinkController::ShowOpenError(int kind) {
    const ILink* link = Link(kind);
    m_strLastCause = link != nullptr ? link->LastCause() : std::string();
    m_view.ShowOpenFailure(OpenErrorText(kind), m_strLastCause);
}

void CLinkController::ShowVersionMessage(int verdict) {
    m_view.ShowMessage(VersionMessageText(m_session, verdict));
}

void CLinkController::OnSwitch() {
    int target = 0;
    {
        // One pass of the worker sees either none or both of the writes, so a
        // state report cannot take the old path back while the click stays
        // pending.
        std::lock_guard<CCriticalSection> lock(m_session.m_csComm);
        target = m_session.m_byCurState[0] == 0 ? 1 : 0;
        m_nSwitchTarget = target;
        m_session.m_byCurState[0] = static_cast<BYTE>(target);
        m_session.m_bSwitchPending = 1;
    }
    m_view.ShowSwitchTarget(target);
}

bool CLinkController::SwitchTo(int path) {
    const int target = path != 0 ? 1 : 0;
    {
        std::lock_guard<CCriticalSection> lock(m_session.m_csComm);
        if ((m_session.m_byCurState[0] != 0 ? 1 : 0) == target)
            return false;
        m_nSwitchTarget = target;
        m_session.m_byCurState[0] = static_cast<BYTE>(target);
        m_session.m_bSwitchPending = 1;
    }
    m_view.ShowSwitchTarget(target);
    return true;
}

void CLinkController::ShownState(int& path, bool& host) {
    std::lock_guard<CCriticalSection> lock(m_session.m_csComm);
    path = m_session.m_byCurState[0] != 0 ? 1 : 0;
    host = m_session.m_byCurState[1] != 0;
}

bool CLinkController::SwitchPending() {
    std::lock_guard<CCriticalSection> lock(m_session.m_csComm);
    return m_session.m_bSwitchPending != 0;
}

void CLinkController::HandleMessage(UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
    case WM_DEVICE_STATE:
        OnDeviceState();
        break;
    case WM_VERSION_RESULT:
        OnVersionResult(static_cast<int>(wParam));
        break;
    case WM_LINK_ERROR:
        OnLinkError(static_cast<int>(wParam));
        break;
    default:
        break;
    }
}

void CLinkController::OnDeviceState() {
    BYTE path = 0;
    BYTE host = 0;
    {
        std::lock_guard<CCriticalSection> lock(m_session.m_csComm);
        path = m_session.m_byCurState[0];
        host = m_session.m_byCurState[1];
    }
    // Left over from a link that has closed since: the face may still follow
    // the state, but there is no link to close and nothing to report.
    if (m_session.m_nLinkKind == LINK_NONE) {
        if (host != 0)
            m_view.ShowSwitchState(path);
        return;
    }
    if (host != 0) {
        m_view.ShowSwitchState(path);
        return;
    }
    CloseLink();
    m_view.ShowMessage(SlaveWhileConnectedText());
}

void CLinkController::OnVersionResult(int verdict) {
    // A verdict about a link that has closed since must not show a message or
    // mark the (closed) connection as established.
    if (m_session.m_nLinkKind == LINK_NONE) {
        Trace("main thread: version result without an open link ignored\n");
        return;
    }
    if (verdict != VERSION_OK) {
        CloseLink();
        ShowVersionMessage(verdict);
        return;
    }
    BYTE host = 0;
    {
        std::lock_guard<CCriticalSection> lock(m_session.m_csComm);
        host = m_session.m_byVersion[14];
    }
    if (host == 0) {
        CloseLink();
        m_view.ShowMessage(SlaveAtConnectText());
        return;
    }
    Trace("主线程 锁定前\n");
    {
        std::lock_guard<CCriticalSection> lock(m_session.m_csComm);
        Trace("主线程 锁定\n");
        m_session.SyncState(1);
        AddStateQuery();
        m_view.SetProgressPos(PROGRESS_CONNECTED);
    }
    m_state = ConnectionState::Connected;
}

void CLinkController::OnLinkError(int kind) {
    // Posted by the worker of a link that was closed before the message came
    // through (another kind than the one open now): the open link is fine.
    if (kind != m_session.m_nLinkKind) {
        Trace("main thread: stale link error %d ignored (open link %d)\n", kind,
              m_session.m_nLinkKind);
        return;
    }
    CloseLink();
}

void CLinkController::OnDeviceChange(const DeviceChange& change) {
    if (change.action != DeviceChange::Action::Remove || m_usbPort.m_bUsbOpen != 1)
        return;
    const std::string open = m_usbPort.DevicePath();
    if (strcasecmp(change.devNode.c_str(), open.c_str()) == 0) {
        Trace("main thread: USB device %s removed\n", open.c_str());
        m_usbPort.m_bUsbOpen = 0;
    }
}
