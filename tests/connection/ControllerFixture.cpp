#include "ControllerFixture.h"

#include "platform/Lock.h"
#include "protocol/FrameBuffers.h"

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

void CRecordingView::SetLinkButton(int kind, int state, bool enabled) {
    buttons[kind] = Button{state, enabled};
    calls.push_back("button " + std::to_string(kind) + " " + std::to_string(state) +
                    (enabled ? " on" : " off"));
}

void CRecordingView::SetGroupColor(int kind, COLORREF color) {
    groups[kind] = color;
    calls.push_back("group " + std::to_string(kind) + " " + std::to_string(color));
}

void CRecordingView::SetProgressRange(int lower, int upper) {
    rangeLower = lower;
    rangeUpper = upper;
    calls.push_back("range " + std::to_string(lower) + " " + std::to_string(upper));
}

void CRecordingView::SetProgressPos(int pos) {
    progress = pos;
    calls.push_back("pos " + std::to_string(pos));
}

void CRecordingView::ShowSwitchState(int path) {
    face = path;
    commandSel = 0;
    stateShows.push_back(path);
    calls.push_back("state " + std::to_string(path));
}

void CRecordingView::ShowSwitchTarget(int path) {
    face = path;
    calls.push_back("target " + std::to_string(path));
}

void CRecordingView::ShowMessage(const std::string& text) {
    messages.push_back(text);
    calls.push_back("message " + text);
}

CRefusingPort::CRefusingPort(const std::string& address) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return;
    socklen_t size = sizeof sa;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &size);
    m_port = ntohs(sa.sin_port);
}

CRefusingPort::~CRefusingPort() {
    if (m_fd >= 0)
        close(m_fd);
}

void ControllerFixture::SetUp() {
    g_bEnglish = 0;
}

void ControllerFixture::TearDown() {
    m_ctl.reset();
    g_bEnglish = 0;
}

LinkTimings ControllerFixture::TestTimings() {
    return LinkTimings{}.Scaled(0.05);
}

void ControllerFixture::MakeController(const LinkTimings& timings, IHidBackend* hid) {
    m_ctl = std::make_unique<CLinkController>(m_view, timings, hid ? hid : &m_noHid);
    m_ctl->m_session.m_pMainDlg.store(&m_queue);
}

void ControllerFixture::Hand(const QueuedMessage& message) {
    if (message.kind != QueuedMessage::Kind::Window)
        return;
    if (m_hold && m_hold(message)) {
        m_held.push_back(message);
        return;
    }
    m_handled.push_back(message);
    m_ctl->HandleMessage(message.message, message.wParam, message.lParam);
}

bool PumpQueue(CMessageQueue& queue, const std::function<void(const QueuedMessage&)>& hand,
               const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        while (auto message = queue.Take(0))
            hand(*message);
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (auto message = queue.Take(5))
            hand(*message);
    }
}

bool ControllerFixture::PumpUntil(const std::function<bool()>& done, Ms bound) {
    return PumpQueue(
        m_queue, [this](const QueuedMessage& message) { Hand(message); }, done, bound);
}

void ControllerFixture::PumpFor(Ms span) {
    PumpUntil([] { return false; }, span);
}

void ControllerFixture::ReleaseHeld() {
    std::vector<QueuedMessage> held;
    held.swap(m_held);
    auto hold = std::move(m_hold);
    m_hold = nullptr;
    for (const QueuedMessage& message : held)
        Hand(message);
}

std::vector<BYTE> ControllerFixture::CurState() {
    std::lock_guard<CCriticalSection> lock(m_ctl->m_session.m_csComm);
    return std::vector<BYTE>(m_ctl->m_session.m_byCurState,
                             m_ctl->m_session.m_byCurState + STATE_SIZE);
}

int ControllerFixture::SwitchPending() {
    std::lock_guard<CCriticalSection> lock(m_ctl->m_session.m_csComm);
    return m_ctl->m_session.m_bSwitchPending;
}
