#include "NetPort.h"

#include "platform/Deadline.h"
#include "platform/Lock.h"
#include "platform/MessageTarget.h"
#include "platform/Thread.h"
#include "platform/Timing.h"
#include "platform/Trace.h"
#include "platform/WaitList.h"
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
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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

CNetPort::CNetPort(CSession& session, const NetTimings& timings)
    : m_session(session), m_strIpAddress(kDefaultIpAddress), m_timings(timings),
      m_worker(StopLimitMs()), m_nRecvTimeout(timings.recvTimeoutMs) {}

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
    bool inProgress = false;
    const int s = BeginConnect(inProgress);
    if (s < 0)
        return FALSE;
    int error = 0;
    if (inProgress) {
        // Bounded, so that the caller cannot hang on a black-holed address.
        const WaitItem waits[] = {WaitItem::Fd(s, POLLOUT)};
        error = WaitForAny(waits, 1, std::max(0, m_timings.connectTimeoutMs)) == 0 ? SocketError(s)
                                                                                   : ETIMEDOUT;
    }
    return FinishConnect(s, error);
}

int CNetPort::SocketError(int s) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return errno;
    return error;
}

int CNetPort::BeginConnect(bool& inProgress) {
    const std::string address = m_strIpAddress;
    // Winsock's start-up and its version 2.0 check have no counterpart here:
    // POSIX sockets need no start-up, so that step cannot fail.

    // Only a strict dotted IPv4 text may reach connect; lenient forms such as
    // "127.1" or "0x7f.0.0.1" would silently name another host.
    in_addr remote{};
    if (!IsDottedIPv4(address) || inet_pton(AF_INET, address.c_str(), &remote) != 1) {
        Trace("CNetPort: refused address text\n");
        m_lastCause.Set(AddressCause(address));
        return -1;
    }
    if (m_timings.port <= 0 || m_timings.port > 65535) {
        m_lastCause.Set(PortNumberCause(m_timings.port));
        return -1;
    }

    // Non-blocking for good: the worker shares its thread with other links,
    // so its sends and receives wait through the loop, never in the call.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        m_lastCause.Set(NetCause(address, m_timings.port, errno));
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = remote;
    sa.sin_port = htons(static_cast<std::uint16_t>(m_timings.port));
    inProgress = false;
    if (connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            FinishConnect(s, errno);
            return -1;
        }
        inProgress = true;
    }
    return s;
}

BOOL CNetPort::FinishConnect(int s, int error) {
    if (error != 0) {
        Trace("CNetPort: connect to %s:%d failed: %s\n", m_strIpAddress.c_str(), m_timings.port,
              std::strerror(error));
        m_lastCause.Set(
            NetCause(m_strIpAddress, m_timings.port, error, m_timings.connectTimeoutMs));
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
    // Set before the worker runs: its first look finds it.
    SignalEvent(EV_FETCH);
    if (!m_worker.Start([this] { return RunWorker(); })) {
        ResetEvent(EV_FETCH);
        m_lastCause.Set(WorkerStartCause(m_worker.StartError()));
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

int CNetPort::FirstSetEvent() {
    for (const int index : {EV_FETCH, EV_SEND, EV_RECV})
        if (EventAt(index).IsSet())
            return index;
    return -1;
}

LoopTask<> CNetPort::RunWorker() {
    std::unique_lock<CCriticalSection> lock(m_session.m_csComm, std::defer_lock);
    m_worker.ReleaseWhileWaiting(&lock);
    for (;;) {
        // The fetch, send and receive events are set by this worker alone: a
        // look at them costs nothing. With none set, it waits for the stop as
        // long as the wait's time-out.
        if (StopRequested())
            co_return;
        const int result = FirstSetEvent();
        if (result < 0 && co_await m_worker.Pause(m_timings.waitTimeoutMs))
            co_return;
        lock.lock();
        switch (result) {
        case EV_FETCH:
            if (m_session.m_command.HasRequest())
                m_session.m_command.CopyFirstRequest(m_session.m_byNetSendBuf);
            else
                m_session.BuildPollFrame();
            ResetEvent(EV_FETCH);
            SignalEvent(EV_SEND);
            break;
        case EV_SEND:
            if (co_await SendFrame())
                ResetEvent(EV_SEND);
            else
                co_await RetryProcedure();
            break;
        case EV_RECV:
            if (co_await ReadReply()) {
                SignalEvent(EV_FETCH);
            } else {
                ResetEvent(EV_RECV);
                // A receive cut short by Close is no failure of the device.
                if (!StopRequested())
                    co_await RetryProcedure();
            }
            lock.unlock();
            co_await m_worker.Pause(m_timings.recvPassPauseMs);
            continue;
        default:
            break;
        }
        lock.unlock();
        co_await m_worker.Pause(m_timings.passPauseMs);
    }
}

LoopTask<BOOL> CNetPort::Reconnect() {
    // The replaced socket goes first, or every reconnect would leak one.
    CloseSocket();
    // The pause ends early when the window closes the link.
    if (co_await m_worker.Pause(m_timings.reconnectPauseMs))
        co_return FALSE;
    bool inProgress = false;
    const int s = BeginConnect(inProgress);
    if (s < 0)
        co_return FALSE;
    int error = 0;
    if (inProgress) {
        // Cut short by Close as well as bounded.
        const DWORD woken =
            co_await m_worker.WaitFd(s, POLLOUT, std::max(0, m_timings.connectTimeoutMs));
        error = woken == 1 ? SocketError(s) : woken == 0 ? ECANCELED : ETIMEDOUT;
    }
    if (!FinishConnect(s, error))
        co_return FALSE;
    for (std::size_t i = 0; i < NET_EVENT_COUNT; ++i) {
        ResetEvent(static_cast<int>(i));
        co_await m_worker.Pause(m_timings.reconnectResetPauseMs);
    }
    co_return TRUE;
}

LoopTask<BOOL> CNetPort::SendFrame() {
    const std::size_t length = FrameLength(m_session.m_byNetSendBuf);
    if (length > BK_CHECK_COPY) // a frame never reaches the bookkeeping bytes
        co_return FALSE;
    BYTE frame[FRAME_BUF_SIZE];
    std::memcpy(frame, m_session.m_byNetSendBuf, length);
    std::size_t sent = 0;
    // A peer that stops reading must not hold the worker (and with it Close)
    // without limit: the send is bounded as the receive is.
    const Deadline deadline = Deadline::AfterMs(std::max(1, m_nRecvTimeout));
    while (sent < length) {
        // MSG_NOSIGNAL: a peer that has gone must give EPIPE, not end the program.
        const ssize_t n = send(m_socket, frame + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !deadline.Expired() &&
            co_await m_worker.WaitFd(m_socket, POLLOUT, deadline.RemainingMs()) == 1)
            continue;
        if (n < 0) {
            // Reset, abort, EPIPE, the send time-out (EAGAIN), Close and
            // every other error: the frame did not go out, so the retry
            // procedure takes over rather than an idle link.
            Trace("CNetPort: send failed: %s\n", std::strerror(errno));
            m_session.TapFrame(FrameDirection::Sent, LINK_NET, frame, length,
                               sent == 0 ? WireNote::WriteFailed : WireNote::WritePartial, sent);
            co_return FALSE;
        }
        sent += static_cast<std::size_t>(n);
    }
    m_session.TapFrame(FrameDirection::Sent, LINK_NET, frame, length);
    SignalEvent(EV_RECV);
    co_return TRUE;
}

LoopTask<BOOL> CNetPort::ReadReply() {
    int errors = 0;
    // The receive time-out runs from the last byte that came.
    Deadline deadline = Deadline::AfterMs(m_nRecvTimeout);
    for (;;) {
        // A device that trickles bytes without ever completing a reply must
        // not keep Close waiting.
        if (StopRequested())
            co_return FALSE;
        // The reply is usually there by now (a pass pause has passed since the
        // send): take it without waiting, and wait only when it is not.
        const ssize_t n = recv(m_socket, m_byNetRecvChunk, sizeof m_byNetRecvChunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Wait for the reply or for Close: a silent device must not keep
            // Close waiting for the whole receive time-out.
            const DWORD woken = co_await m_worker.WaitFd(m_socket, POLLIN, deadline.RemainingMs());
            if (woken != 1)
                co_return FALSE; // Close, or the receive time-out
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue; // no failure of the device; the same deadline holds
        if (n < 0) {
            const int error = errno;
            if (error == ECONNABORTED || error == ECONNRESET || error == ETIMEDOUT)
                co_return FALSE;
            // Anything else is retried a few times, then counts as a failure.
            if (++errors > m_timings.recvErrorLimit) {
                Trace("CNetPort: receive failed: %s\n", std::strerror(error));
                co_return FALSE;
            }
            co_await m_worker.Pause(m_timings.recvPassPauseMs);
            continue;
        }
        if (n == 0) // the peer closed the connection
            co_return FALSE;
        errors = 0;
        deadline = Deadline::AfterMs(m_nRecvTimeout);
        if (m_session.m_command.Receive(m_session.m_nLinkKind, m_byNetRecvChunk,
                                        static_cast<int>(n)) != 0) {
            ResetEvent(EV_RECV);
            co_return TRUE;
        }
    }
}

LoopTask<> CNetPort::RetryProcedure() {
    BYTE& retry = m_session.m_byNetSendBuf[BK_RETRY];
    retry = static_cast<BYTE>(retry + 1);
    if (retry > m_timings.retryLimit) {
        ResetEvent(EV_SEND);
        NotifyClosed();
        co_return;
    }
    if (co_await Reconnect()) {
        m_session.ClearRecvBuffer();
        SignalEvent(EV_SEND); // the same frame again, on the new connection
        co_return;
    }
    ResetEvent(EV_SEND);
    // A reconnect cut short by Close: the window is closing the link already,
    // and a late WM_LINK_ERROR could close the next link it opens.
    if (!StopRequested())
        NotifyClosed();
}

CFlag& CNetPort::EventAt(int index) {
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
