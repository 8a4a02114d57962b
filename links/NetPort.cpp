#include "NetPort.h"

#include "platform/Deadline.h"
#include "platform/Lock.h"
#include "platform/MessageTarget.h"
#include "platform/Thread.h"
#include "platform/Timing.h"
#include "platform/Trace.h"
#include "platform/Worker.h"
#include "protocol/FrameBuffers.h"
#include "protocol/FrameTap.h"
#include "protocol/Session.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

const char* const kDefaultIpAddress = "192.168.1.254";

NetTimings NetTimings::Scaled(double factor) const {
    // Times shrink, counts and the port stay.
    auto scale = [factor](int ms) { return ScaleMs(ms, factor); };
    NetTimings t = *this;
    t.recvTimeoutMs = scale(recvTimeoutMs);
    t.waitTimeoutMs = scale(waitTimeoutMs);
    t.reconnectPauseMs = scale(reconnectPauseMs);
    t.passPauseMs = scale(passPauseMs);
    t.recvPassPauseMs = scale(recvPassPauseMs);
    t.reconnectResetPauseMs = scale(reconnectResetPauseMs);
    t.closeResetPauseMs = scale(closeResetPauseMs);
    t.closeStopPollMs = scale(closeStopPollMs);
    t.connectTimeoutMs = scale(connectTimeoutMs);
    return t;
}

bool IsDottedIPv4(const std::string& text) {
    // inet_pton reads up to the first NUL, so a std::string with an embedded
    // one would pass with its tail ignored: check the whole text ourselves.
    int parts = 0;
    std::size_t i = 0;
    for (;;) {
        std::size_t digits = 0;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        // A leading zero would read as octal to other parsers: refuse it.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[i - digits] == '0'))
            return false;
        if (++parts == 4)
            return i == text.size();
        if (i >= text.size() || text[i] != '.')
            return false;
        ++i;
    }
}

namespace {

// Non-blocking connect bounded by timeoutMs and cut short by the stop event
// (when given), so neither the window nor the worker (which holds the session's
// m_csComm)
// can hang on a black-holed address.
bool ConnectWithin(int s, const sockaddr_in& address, int timeoutMs, const CEvent* stop) {
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS && errno != EINTR)
        return false;
    CEvent never;
    const WaitItem waits[] = {WaitItem::Of(stop ? *stop : never), WaitItem::Fd(s, POLLOUT)};
    if (WaitForAny(waits, 2, std::max(0, timeoutMs)) != 1)
        return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return false;
    errno = error;
    return error == 0;
}

} // namespace

CNetPort::CNetPort(CSession& session, const NetTimings& timings)
    : m_session(session), m_strIpAddress(kDefaultIpAddress), m_timings(timings),
      m_worker(StopLimitMs()), m_nRecvTimeout(timings.recvTimeoutMs) {
    m_hWaitList[EV_STOP] = WaitItem::Of(m_worker.StopEvent());
    m_hWaitList[EV_FETCH] = WaitItem::Of(m_hFetchEvent);
    m_hWaitList[EV_SEND] = WaitItem::Of(m_hSendEvent);
    m_hWaitList[EV_RECV] = WaitItem::Of(m_hRecvEvent);
}

CNetPort::~CNetPort() {
    if (m_worker.Running())
        Close();
    CloseSocket();
}

BOOL CNetPort::OpenTarget(const std::string& address) {
    m_strIpAddress = address;
    return Connect();
}

BOOL CNetPort::Connect() {
    // A second Connect without Close starts from a clean state too.
    CloseSocket();
    return OpenSocket(nullptr);
}

BOOL CNetPort::OpenSocket(const CEvent* stop) {
    const std::string address = m_strIpAddress;
    // Winsock's start-up and its version 2.0 check have no counterpart here:
    // POSIX sockets need no start-up, so that step cannot fail.

    // Only a strict dotted IPv4 text may reach connect; lenient forms such as
    // "127.1" or "0x7f.0.0.1" would silently name another host.
    in_addr remote{};
    if (!IsDottedIPv4(address) || inet_pton(AF_INET, address.c_str(), &remote) != 1) {
        Trace("CNetPort: refused address text\n");
        m_lastCause.Set("not a dotted IPv4 address: " + address);
        return FALSE;
    }
    if (m_timings.port <= 0 || m_timings.port > 65535) {
        m_lastCause.Set("no port number: " + std::to_string(m_timings.port));
        return FALSE;
    }

    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        m_lastCause.Set(NetCause(address, m_timings.port, errno));
        return FALSE;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = remote;
    sa.sin_port = htons(static_cast<std::uint16_t>(m_timings.port));
    if (!ConnectWithin(s, sa, m_timings.connectTimeoutMs, stop)) {
        const int error = errno;
        Trace("CNetPort: connect to %s:%d failed: %s\n", address.c_str(), m_timings.port,
              std::strerror(error));
        m_lastCause.Set(NetCause(address, m_timings.port, error, m_timings.connectTimeoutMs));
        close(s);
        return FALSE;
    }
    // Blocking from here on, as the worker's send and receive expect.
    const int flags = fcntl(s, F_GETFL);
    timeval tv{};
    const int timeoutMs = std::max(1, m_nRecvTimeout); // 0 would mean "wait forever"
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
    // The send is bounded as the receive is: a peer that stops reading must
    // not hold the worker (and with it Close) without limit.
    if (flags < 0 || fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        const int error = errno;
        Trace("CNetPort: socket set-up for %s:%d failed: %s\n", address.c_str(), m_timings.port,
              std::strerror(error));
        m_lastCause.Set(NetCause(address, m_timings.port, error));
        close(s);
        return FALSE;
    }
    m_lastCause.Set({});
    m_socket = s;
    return TRUE;
}

void CNetPort::CloseSocket() {
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
}

BOOL CNetPort::StartThread() {
    if (m_worker.Running())
        return TRUE;
    // Set before the thread exists: the worker's first wait finds it, and no
    // wake-up is needed.
    SignalEvent(EV_FETCH);
    if (!m_worker.Start([this] { WorkerThread(this); })) {
        ResetEvent(EV_FETCH);
        return FALSE;
    }
    return TRUE;
}

int CNetPort::StopLimitMs() const {
    // The worker can be inside one long pass (a reconnect, receives of up to
    // the receive time-out each); the limit covers such a pass with room to
    // spare.
    const NetTimings& t = m_timings;
    const long longestPassMs = static_cast<long>(t.waitTimeoutMs) + t.reconnectPauseMs +
                               t.connectTimeoutMs +
                               static_cast<long>(t.recvErrorLimit + 2) * t.recvTimeoutMs +
                               NET_EVENT_COUNT * t.reconnectResetPauseMs + t.passPauseMs;
    const long limitMs = 2 * longestPassMs + 10L * std::max(1, t.closeStopPollMs);
    return static_cast<int>(std::min<long>(limitMs, INT_MAX));
}

BOOL CNetPort::Close() {
    const bool ran = m_worker.Running();
    m_worker.Stop();
    for (std::size_t i = 0; i < NET_EVENT_COUNT; ++i) {
        ResetEvent(static_cast<int>(i));
        // No worker ever ran: nothing to wait for.
        if (ran)
            Sleep(m_timings.closeResetPauseMs);
    }
    CloseSocket();
    return TRUE;
}

void CNetPort::WorkerThread(CNetPort* self) {
    self->RunWorker();
}

void CNetPort::RunWorker() {
    for (;;) {
        // The fetch, send and receive events are set by this thread alone:
        // the wait serves them without a system call.
        const DWORD result = WaitForAny(m_hWaitList, NET_EVENT_COUNT, m_timings.waitTimeoutMs);
        std::unique_lock<CCriticalSection> lock(m_session.m_csComm);
        switch (result) {
        case EV_STOP:
            return;
        case EV_FETCH:
            if (m_session.m_command.HasRequest())
                m_session.m_command.CopyFirstRequest(m_session.m_byNetSendBuf);
            else
                m_session.BuildPollFrame();
            ResetEvent(EV_FETCH);
            SignalEvent(EV_SEND);
            break;
        case EV_SEND:
            if (SendFrame())
                ResetEvent(EV_SEND);
            else
                RetryProcedure();
            break;
        case EV_RECV:
            if (ReadReply()) {
                SignalEvent(EV_FETCH);
            } else {
                ResetEvent(EV_RECV);
                // A receive cut short by Close is no failure of the device.
                if (!StopRequested())
                    RetryProcedure();
            }
            lock.unlock();
            m_worker.Pause(m_timings.recvPassPauseMs);
            continue;
        default:
            break;
        }
        lock.unlock();
        m_worker.Pause(m_timings.passPauseMs);
    }
}

BOOL CNetPort::Reconnect() {
    // The replaced socket goes first, or every reconnect would leak one.
    CloseSocket();
    // The pause ends early when the window closes the link.
    if (m_worker.Pause(m_timings.reconnectPauseMs))
        return FALSE;
    if (!OpenSocket(&m_worker.StopEvent()))
        return FALSE;
    for (std::size_t i = 0; i < NET_EVENT_COUNT; ++i) {
        ResetEvent(static_cast<int>(i));
        m_worker.Pause(m_timings.reconnectResetPauseMs);
    }
    return TRUE;
}

BOOL CNetPort::SendFrame() {
    const std::size_t length = FrameLength(m_session.m_byNetSendBuf);
    if (length > BK_CHECK_COPY) // a frame never reaches the bookkeeping bytes
        return FALSE;
    BYTE frame[FRAME_BUF_SIZE];
    std::memcpy(frame, m_session.m_byNetSendBuf, length);
    std::size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a peer that has gone must give EPIPE, not end the program.
        const ssize_t n = send(m_socket, frame + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Reset, abort, EPIPE, the send time-out (EAGAIN) and every other
            // error: the frame did not go out, so the retry procedure takes
            // over rather than an idle link.
            Trace("CNetPort: send failed: %s\n", std::strerror(errno));
            m_session.TapFrame(FrameDirection::Sent, LINK_NET, frame, length,
                               sent == 0 ? WireNote::WriteFailed : WireNote::WritePartial, sent);
            return FALSE;
        }
        sent += static_cast<std::size_t>(n);
    }
    m_session.TapFrame(FrameDirection::Sent, LINK_NET, frame, length);
    SignalEvent(EV_RECV);
    return TRUE;
}

BOOL CNetPort::ReadReply() {
    int errors = 0;
    // The receive time-out runs from the last byte that came.
    Deadline deadline = Deadline::AfterMs(m_nRecvTimeout);
    const WaitItem waits[] = {WaitItem::Of(m_worker.StopEvent()), WaitItem::Fd(m_socket)};
    for (;;) {
        // A device that trickles bytes without ever completing a reply must
        // not keep Close waiting.
        if (StopRequested())
            return FALSE;
        // The reply is usually there by now (a pass pause has passed since the
        // send): take it without waiting, and wait only when it is not.
        const ssize_t n = recv(m_socket, m_byNetRecvChunk, sizeof m_byNetRecvChunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Wait for the reply or for Close: a silent device must not keep
            // Close waiting for the whole receive time-out.
            const DWORD woken = WaitForAny(waits, 2, deadline.RemainingMs());
            if (woken != 1)
                return FALSE; // Close, or the receive time-out as a timed-out recv gives
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue; // no failure of the device; the same deadline holds
        if (n < 0) {
            const int error = errno;
            if (error == ECONNABORTED || error == ECONNRESET || error == ETIMEDOUT)
                return FALSE;
            // Anything else is retried a few times, then counts as a failure.
            if (++errors > m_timings.recvErrorLimit) {
                Trace("CNetPort: receive failed: %s\n", std::strerror(error));
                return FALSE;
            }
            m_worker.Pause(m_timings.recvPassPauseMs);
            continue;
        }
        if (n == 0) // the peer closed the connection
            return FALSE;
        errors = 0;
        deadline = Deadline::AfterMs(m_nRecvTimeout);
        if (m_session.m_command.Receive(m_session.m_nLinkKind, m_byNetRecvChunk,
                                        static_cast<int>(n)) != 0) {
            ResetEvent(EV_RECV);
            return TRUE;
        }
    }
}

void CNetPort::RetryProcedure() {
    BYTE& retry = m_session.m_byNetSendBuf[BK_RETRY];
    retry = static_cast<BYTE>(retry + 1);
    if (retry > m_timings.retryLimit) {
        ResetEvent(EV_SEND);
        NotifyClosed();
        return;
    }
    if (Reconnect()) {
        m_session.ClearRecvBuffer();
        SignalEvent(EV_SEND); // the same frame again, on the new connection
        return;
    }
    ResetEvent(EV_SEND);
    // A reconnect cut short by Close: the window is closing the link already,
    // and a late WM_LINK_ERROR could close the next link it opens.
    if (!StopRequested())
        NotifyClosed();
}

CEvent& CNetPort::EventAt(int index) {
    switch (index) {
    case EV_FETCH:
        return m_hFetchEvent;
    case EV_SEND:
        return m_hSendEvent;
    default:
        return m_hRecvEvent;
    }
}

void CNetPort::SignalEvent(int index) {
    EventAt(index).Set();
}

void CNetPort::ResetEvent(int index) {
    // The stop event belongs to the worker: it stays set until the next
    // start, so a reconnect's resets cannot swallow a Close.
    if (index != EV_STOP)
        EventAt(index).Reset();
}

void CNetPort::NotifyClosed() {
    m_session.PostToMain(WM_LINK_ERROR, m_session.m_nLinkKind, 0);
}

bool CNetPort::StopRequested() const {
    return m_worker.StopRequested();
}
