#include "HeadlessSession.h"

#include "connection/DeviceReport.h"
#include "connection/LinkKinds.h"
#include "connection/OperatorTexts.h"
#include "protocol/FrameBuffers.h"
#include "protocol/VersionInfo.h"

namespace {

// The program's texts end in a newline meant for a message box; a log line
// or a JSON field carries none.
std::string TrimNewlines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace

const char* CloseReasonName(CloseReason reason) {
    switch (reason) {
    case CloseReason::BadTarget:
        return "address";
    case CloseReason::OpenFailed:
        return "open";
    case CloseReason::Version:
        return "version";
    case CloseReason::Slave:
        return "slave";
    case CloseReason::Lost:
        return "lost";
    case CloseReason::ClosedByOwner:
        return "closed";
    case CloseReason::None:
        break;
    }
    return "";
}

LinkTimings HeadlessLinkTimings(const LinkEnvironment& env) {
    LinkTimings timings;
    if (env.timeScale != 1.0)
        timings = timings.Scaled(env.timeScale);
    timings.net.port = env.netPort;
    timings.net.closeResetPauseMs = 0;
    timings.usb.eventResetPauseMs = 0;
    return timings;
}

CHeadlessSession::CHeadlessSession(IHeadlessOwner& owner, const LinkTimings& timings,
                                   IHidBackend* hid)
    : m_owner(owner), m_controller(std::make_unique<CLinkController>(m_view, timings, hid)) {
    m_queue.ForwardReplies(true);
    m_controller->m_session.m_pMainDlg.store(&m_queue);
}

CHeadlessSession::~CHeadlessSession() {
    // The controller stops any worker first; only then may the queue go.
    m_controller.reset();
}

bool CHeadlessSession::IsOpen() const {
    return m_controller->State() != ConnectionState::Idle;
}

bool CHeadlessSession::Open(int kind, const std::string& target) {
    if (IsOpen())
        Close();
    m_online = false;
    m_switching = false;
    m_querying = false;
    m_answered = false;
    m_verdict = 0;
    m_message.clear();
    m_cause.clear();
    // A name or address the link would refuse anyway is said as such.
    const LinkKindRow* row = FindLinkKind(kind);
    if (row == nullptr || !IsLinkTargetValid(*row, target)) {
        m_reason = CloseReason::BadTarget;
        m_message = OpenErrorText(kind);
        m_cause = row != nullptr ? LinkTargetCause(*row, target) : std::string();
        return false;
    }
    const std::size_t shown = m_view.Messages().size();
    m_controller->OnConnect(kind, target);
    if (IsOpen()) {
        m_reason = CloseReason::None;
        return true;
    }
    m_reason = CloseReason::OpenFailed;
    m_message = m_view.Messages().size() > shown ? TrimNewlines(m_view.Messages().back())
                                                 : OpenErrorText(kind);
    m_cause = m_controller->LastCause();
    return false;
}

void CHeadlessSession::Close() {
    if (!IsOpen())
        return;
    m_controller->CloseLink();
    m_online = false;
    m_switching = false;
    m_querying = false;
    m_reason = CloseReason::ClosedByOwner;
    m_message.clear();
}

bool CHeadlessSession::Dispatch(const Deadline& until) {
    std::optional<QueuedMessage> message = m_queue.Take(until, m_stopFd);
    if (!message)
        return false;
    Handle(*message);
    return true;
}

void CHeadlessSession::DispatchPending() {
    while (std::optional<QueuedMessage> message = m_queue.Take(0))
        Handle(*message);
}

void CHeadlessSession::Post(UINT message, WPARAM wParam) {
    m_queue.PostMessage(message, wParam, 0);
}

void CHeadlessSession::Handle(const QueuedMessage& message) {
    if (message.kind == QueuedMessage::Kind::Box) {
        m_owner.OnBox(message.caption, TrimNewlines(message.text));
        return;
    }
    if (IsOpen() && (message.message == WM_REPLY_HANDLED || message.message == WM_VERSION_RESULT ||
                     message.message == WM_DEVICE_STATE))
        m_answered = true;
    switch (message.message) {
    case WM_REPLY_HANDLED:
        OnReply(static_cast<BYTE>(message.wParam), message.lParam);
        return;
    case WM_DEVICE_STATE:
    case WM_VERSION_RESULT:
    case WM_LINK_ERROR:
        break;
    default:
        m_owner.OnOwnerMessage(message.message, message.wParam);
        return;
    }
    const bool wasOpen = IsOpen();
    const std::size_t shown = m_view.Messages().size();
    if (message.message == WM_VERSION_RESULT && wasOpen) {
        m_verdict = static_cast<int>(message.wParam);
        m_owner.OnVersion(m_verdict);
    }
    m_controller->HandleMessage(message.message, message.wParam, message.lParam);
    if (wasOpen && !IsOpen()) {
        m_message = m_view.Messages().size() > shown ? TrimNewlines(m_view.Messages().back())
                                                     : std::string();
        Closed(message.message);
        return;
    }
    if (message.message == WM_DEVICE_STATE && m_online) {
        int path = 0;
        bool host = true;
        ShownState(path, host);
        m_owner.OnStateChanged(path, host);
    }
}

void CHeadlessSession::Closed(UINT message) {
    m_online = false;
    m_switching = false;
    m_querying = false;
    if (message == WM_VERSION_RESULT && m_verdict != VERSION_OK)
        m_reason = CloseReason::Version;
    else if (message == WM_VERSION_RESULT || message == WM_DEVICE_STATE)
        m_reason = CloseReason::Slave;
    else
        m_reason = CloseReason::Lost;
    m_owner.OnClosed(m_reason, m_message);
}

void CHeadlessSession::OnReply(BYTE command, LPARAM subjectAndFlags) {
    // Replies handled before a close arrive after it: nothing to tell then.
    if (m_controller->State() != ConnectionState::Connected)
        return;
    m_lastReply = std::chrono::system_clock::now();
    const bool queued = (subjectAndFlags & REPLY_QUEUED) != 0;
    const BYTE subject = static_cast<BYTE>(subjectAndFlags & 0xFF);
    if (command == RSP_SET_ACK) {
        if (m_switching && !m_controller->SwitchPending()) {
            m_switching = false;
            int path = 0;
            bool host = true;
            ShownState(path, host);
            m_owner.OnSwitched(path);
        }
        return;
    }
    if (command != RSP_DATA || subject != SUBJ_STATE || !queued ||
        m_controller->HasPendingRequests())
        return;
    // The state query queued with the accepted version, or one of ours, was
    // answered (it left the queue only then).
    if (!m_online) {
        m_online = true;
        m_owner.OnOnline();
    } else if (m_querying) {
        m_querying = false;
        int path = 0;
        bool host = true;
        ReportedState(path, host);
        m_owner.OnStateReport(path, host);
    }
}

SwitchResult CHeadlessSession::SwitchTo(int path) {
    if (!m_online)
        return SwitchResult::Offline;
    if (!m_controller->SwitchTo(path))
        return SwitchResult::AlreadySet;
    m_switching = true;
    return SwitchResult::Started;
}

SwitchResult CHeadlessSession::Toggle() {
    int path = 0;
    bool host = true;
    ShownState(path, host);
    return SwitchTo(1 - path);
}

bool CHeadlessSession::QueryState() {
    if (!m_online)
        return false;
    m_querying = true;
    m_controller->QueueStateQuery();
    return true;
}

std::string CHeadlessSession::VersionText() const {
    return DeviceVersionText(m_controller->m_session);
}

bool CHeadlessSession::VersionHost() const {
    return DeviceVersionHost(m_controller->m_session);
}

void CHeadlessSession::ReportedState(int& path, bool& host) const {
    DeviceReportedState(m_controller->m_session, path, host);
}

void CHeadlessSession::ShownState(int& path, bool& host) const {
    m_controller->ShownState(path, host);
}
