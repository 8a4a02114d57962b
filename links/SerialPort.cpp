#include "SerialPort.h"

#include "platform/Deadline.h"
#include "platform/Lock.h"
#include "platform/MessageTarget.h"
#include "platform/Thread.h"
#include "platform/Timing.h"
#include "platform/Trace.h"
#include "platform/WaitList.h"
#include "platform/Worker.h"
#include "protocol/FrameBuffers.h"
#include "protocol/FrameTap.h"
#include "protocol/Session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMaxPathLength = 255;
constexpr std::size_t kMinSendBufSize = FRAME_BUF_SIZE;

std::string JoinDevPath(const std::vector<std::string>& parts) {
    std::string path;
    for (const auto& part : parts)
        path += "/" + part;
    return path;
}

speed_t SpeedFor(int baud) {
    struct Rate {
        int baud;
        speed_t speed;
    };
    static constexpr Rate rates[] = {
        {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& r : rates) {
        if (r.baud == baud)
            return r.speed;
    }
    return B0;
}

// The line settings of a mode such as "baud=9600 parity=N data=8 stop=1" applied
// to a raw terminal; false for a setting the line cannot take.
bool BuildLineSettings(struct termios& t, int baud, char parity, int dataBits, int stopBits) {
    const speed_t speed = SpeedFor(baud);
    if (speed == B0)
        return false;
    tcflag_t size;
    switch (dataBits) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return false;
    }
    tcflag_t parityFlags;
    switch (std::toupper(static_cast<unsigned char>(parity))) {
    case 'N':
        parityFlags = 0;
        break;
    case 'E':
        parityFlags = PARENB;
        break;
    case 'O':
        parityFlags = PARENB | PARODD;
        break;
    case 'M':
        parityFlags = PARENB | CMSPAR | PARODD;
        break;
    case 'S':
        parityFlags = PARENB | CMSPAR;
        break;
    default:
        return false;
    }
    if (stopBits != 1 && stopBits != 2)
        return false;
    cfmakeraw(&t);
    if (cfsetspeed(&t, speed) != 0)
        return false;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= size | parityFlags | CLOCAL | CREAD;
    if (stopBits == 2)
        t.c_cflag |= CSTOPB;
    // Non-blocking reads: readiness comes from the worker's wait list.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return true;
}

int EmptyReads(const BYTE* recv) {
    return static_cast<std::int16_t>(recv[BK_EMPTY_READS] | (recv[BK_EMPTY_READS + 1] << 8));
}

void SetEmptyReads(BYTE* recv, int value) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    recv[BK_EMPTY_READS] = static_cast<BYTE>(v & 0xFF);
    recv[BK_EMPTY_READS + 1] = static_cast<BYTE>(v >> 8);
}

} // namespace

std::string SerialDevicePath(const std::string& portName) {
    if (portName.empty() || portName.size() > kMaxPathLength)
        return {};
    for (unsigned char c : portName) {
        if (c < 0x20 || c == 0x7F)
            return {};
    }
    if (portName.front() != '/') {
        // A bare name such as ttyUSB0; anything with a directory part must be
        // typed as an absolute path so that it cannot walk out of /dev.
        if (portName.find('/') != std::string::npos || portName == "." || portName == "..")
            return {};
        return "/dev/" + portName;
    }
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= portName.size()) {
        std::size_t next = portName.find('/', pos);
        if (next == std::string::npos)
            next = portName.size();
        std::string part = portName.substr(pos, next - pos);
        if (part == "..")
            return {};
        if (!part.empty() && part != ".")
            parts.push_back(part);
        pos = next + 1;
    }
    if (parts.size() < 2 || parts.front() != "dev")
        return {};
    return JoinDevPath(parts);
}

SerialWait ChooseSerialWait(const SerialTimings& t, bool queued, bool awaiting, bool synced) {
    if (queued && awaiting)
        return {t.queuedWaitMs, synced ? "Event 2  \n" : "Event 3  \n", false};
    if (queued)
        return {t.queuedWaitMs, "Event 4  \n", true};
    if (synced)
        return {t.pollSyncedWaitMs, "Event 5  \n", false};
    return {t.pollWaitMs, "Event 8  \n", false};
}

SerialTimings SerialTimings::Scaled(double factor) const {
    auto scale = [factor](int ms) { return ScaleMs(ms, factor); };
    SerialTimings t = *this;
    t.queuedWaitMs = scale(queuedWaitMs);
    t.pollSyncedWaitMs = scale(pollSyncedWaitMs);
    t.pollWaitMs = scale(pollWaitMs);
    t.timeoutPauseMs = scale(timeoutPauseMs);
    t.cyclePauseMs = scale(cyclePauseMs);
    t.emptyReadPauseMs = scale(emptyReadPauseMs);
    t.writeWaitMs = scale(writeWaitMs);
    t.stopWaitMs = scale(stopWaitMs);
    return t;
}

CSerialPort::CSerialPort(CSession& session, const SerialTimings& timings, std::string sysfsRoot)
    : m_session(session), m_timings(timings), m_sysfsRoot(std::move(sysfsRoot)),
      m_worker(timings.stopWaitMs, true), m_Dcb(std::make_unique<struct termios>()) {}

CSerialPort::~CSerialPort() {
    // A joinable std::thread must not be destroyed; the window closes first
    // anyway, so this is a no-op then.
    Close();
}

BOOL CSerialPort::OpenTarget(const std::string& portName) {
    m_strPortName = portName;
    m_strComPort = SerialDevicePath(portName);
    // A port name that names no device never reaches the port.
    if (m_strComPort.empty()) {
        m_lastCause.Set(PortNameCause(portName, m_strComPort));
        return FALSE;
    }
    return Open(m_strComPort.c_str(), 9600, 'N', 8, 1, EV_RXCHAR | EV_RXFLAG | EV_CTS, 512);
}

BOOL CSerialPort::Open(const char* path, int baud, char parity, int dataBits, int stopBits,
                       DWORD eventMask, int sendBufSize) {
    // A worker left from an earlier opening is stopped first.
    EndWorker();

    // Never smaller than a frame buffer: SendFrame copies a whole frame into it.
    m_pSendBuf.assign(
        std::max<std::size_t>(static_cast<std::size_t>(std::max(sendBufSize, 0)), kMinSendBufSize),
        0);
    m_pszPath = path ? path : "";
    m_dwMask = eventMask;

    std::lock_guard<std::mutex> portLock(m_csPort);
    ClosePort();
    if (m_pszPath.empty()) {
        Trace("CSerialPort: cannot open: no device path\n");
        m_lastCause.Set(PortNameCause({}, {}));
        return 0;
    }

    char mode[96];
    std::snprintf(mode, sizeof mode, "baud=%d parity=%c data=%d stop=%d", baud, parity, dataBits,
                  stopBits);
    Trace("%s %s\n", m_pszPath.c_str(), mode);

    struct termios saved {};
    std::string cause;
    const int fd = OpenSerialDevice("CSerialPort", m_pszPath, m_sysfsRoot, &saved, {}, &cause);
    m_lastCause.Set(cause);
    if (fd < 0)
        return 0;
    m_savedTios = std::make_unique<struct termios>(saved);
    m_hComm = fd;

    // The configuration calls in order; the first that fails is reported and
    // the rest skipped, yet the port counts as open.
    const char* failed = nullptr;
    int error = 0;
    auto step = [&](const char* label, bool ok) {
        if (failed)
            return false;
        if (!ok) {
            failed = label;
            error = errno ? errno : EINVAL;
        }
        return ok;
    };
    errno = 0;
    const int flags = fcntl(fd, F_GETFL);
    if (step("SetCommTimeouts()", flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)) {
        errno = EINVAL;
        if (step("SetCommMask()", (eventMask & ~EV_ALL_KNOWN) == 0) &&
            step("GetCommState()", tcgetattr(fd, m_Dcb.get()) == 0)) {
            errno = EINVAL;
            if (step("BuildCommDCB()",
                     BuildLineSettings(*m_Dcb, baud, parity, dataBits, stopBits))) {
                bool ok = tcsetattr(fd, TCSANOW, m_Dcb.get()) == 0;
                if (ok) {
                    int bits = TIOCM_RTS;
                    // A pseudo-terminal has no modem lines: not a failure.
                    ok = ioctl(fd, TIOCMBIS, &bits) == 0 || errno == ENOTTY || errno == EINVAL;
                }
                step("SetCommState()", ok);
            }
        }
    }
    if (failed)
        ShowApiError(failed, error);

    tcflush(fd, TCIOFLUSH);
    return 1;
}

void CSerialPort::ClosePort() {
    if (m_hComm < 0)
        return;
    if (m_savedTios)
        tcsetattr(m_hComm, TCSANOW, m_savedTios.get());
    m_savedTios.reset();
    CloseSerialDevice(m_hComm);
    m_hComm = -1;
}

void CSerialPort::ShowApiError(const char* label, int error) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "WARNING:  %s Failed with the following error: \n%s\nPort: %s\n", label,
                  std::strerror(error), m_pszPath.c_str());
    Trace("CSerialPort: %s: %s failed: %s\n", m_pszPath.c_str(), label, std::strerror(error));
    // The worker or the window may be the caller: the box is shown later by the
    // window's own thread.
    m_session.PostBoxToMain("Application Error", text, BoxIcon::Stop);
}

BOOL CSerialPort::StartThread() {
    EndWorker();
    m_bQuit = 0;
    // Set before the thread exists: the worker's first act is to prepare a
    // frame, and no wake-up is needed for it.
    SignalEvent(EV_ADD_DATA);
    if (!m_worker.Start([this] { WorkerThread(this); })) {
        m_hAddData_Even.Reset();
        m_lastCause.Set(WorkerStartCause(m_worker.StartError()));
        return 0;
    }
    return 1;
}

BOOL CSerialPort::StopThread() {
    // The stop event stays set, so the worker ends at its next wait at the
    // latest, also past the limit.
    m_worker.Stop();
    return 1;
}

void CSerialPort::EndWorker() {
    StopThread();
    m_hSendEvent.Reset();
    m_hAddData_Even.Reset();
}

BOOL CSerialPort::Close() {
    EndWorker();
    std::lock_guard<std::mutex> portLock(m_csPort);
    ClosePort();
    return 1;
}

void CSerialPort::SignalEvent(int index) {
    switch (index) {
    case EV_SEND:
        m_hSendEvent.Set();
        break;
    case EV_ADD_DATA:
        m_hAddData_Even.Set();
        break;
    default:
        break;
    }
}

void CSerialPort::NotifyClosed() {
    m_bQuit = 1;
    m_session.PostToMain(WM_LINK_ERROR, LINK_SERIAL, 0);
}

void CSerialPort::WorkerThread(CSerialPort* port) {
    port->RunWorker();
}

void CSerialPort::RunWorker() {
    if (m_hComm >= 0)
        tcflush(m_hComm, TCIOFLUSH);

    for (;;) {
        Trace("%dEvent 0  \n", -1);
        if (m_bQuit)
            return;
        // The comm-event wait of a port that is not open fails outright.
        if (m_hComm < 0)
            NotifyClosed();
        if (m_bQuit)
            return;

        SerialWait wait{};
        bool watchPort;
        {
            std::lock_guard<std::mutex> lock(m_session.m_csComm);
            const bool awaiting = m_session.m_bySerialRecvBuf[BK_AWAIT_REPLY] != 0;
            wait = ChooseSerialWait(m_timings, m_session.m_bySerialSendBuf[BK_QUEUED] != 0,
                                    awaiting, m_session.m_bySerialRecvBuf[BK_RX_SYNCED] != 0);
            // poll() readiness is level-triggered: bytes nobody is waiting for
            // would wake the worker again and again. They stay queued in the
            // driver, as with a comm event that fires once, and are read with
            // the next reply.
            watchPort = awaiting && (m_dwMask & EV_RXCHAR) != 0;
        }

        // The send and add-data events are set by this thread alone: the
        // wait serves them without a system call.
        const WaitItem items[] = {WaitItem::Of(m_worker.StopEvent()), WaitItem::Of(m_hSendEvent),
                                  WaitItem::Of(m_hAddData_Even), WaitItem::Fd(m_hComm)};
        const DWORD result = WaitForAny(items, watchPort ? 4 : 3, wait.timeoutMs);
        Trace("%d%s", static_cast<int>(result), wait.label);
        if (wait.traceTwice)
            Trace("%s", wait.label);

        std::unique_lock<std::mutex> lock(m_session.m_csComm);
        switch (result) {
        case EV_STOP:
            return;
        case EV_SEND:
            Trace("Write 前\n");
            SendFrame();
            Trace("Write 后\n");
            break;
        case EV_ADD_DATA:
            Trace("AAd 前\n");
            if (m_session.m_command.HasRequest()) {
                Trace("ADD 开始1\n");
                m_session.m_command.CopyFirstRequest(m_session.m_bySerialSendBuf);
                const bool reset = m_hAddData_Even.Reset();
                Trace("%d重设 port->m_hAddData_Even\n", reset ? 1 : 0);
                SignalEvent(EV_SEND);
                Trace("ADD 结束1\n");
            } else {
                m_session.BuildPollFrame();
                Trace("ADD 开始2");
                m_hAddData_Even.Reset();
                SignalEvent(EV_SEND);
                Trace("ADD 结束2 port->m_hAddData_Even");
            }
            Trace("AAd 后\n");
            break;
        case EV_PORT:
            Trace("Read 前\n");
            if ((m_dwMask & EV_RXCHAR) != 0 && m_session.m_bySerialRecvBuf[BK_AWAIT_REPLY] != 0)
                ReadReply();
            Trace("Read 后\n");
            break;
        default:
            // A link being closed neither writes nor reports any more.
            if (m_worker.Pause(m_timings.timeoutPauseMs))
                break;
            Trace("Default 前\n");
            if (m_session.m_bySerialRecvBuf[BK_AWAIT_REPLY] != 0) {
                const int retry = m_session.m_bySerialRecvBuf[BK_RETRY] + 1;
                m_session.m_bySerialRecvBuf[BK_RETRY] = static_cast<BYTE>(retry);
                if (retry > m_timings.retryLimit) {
                    NotifyClosed();
                    Trace("Default 3\n");
                } else if (retry == m_timings.retryLimit) {
                    // Last attempt: start the reply over from scratch.
                    std::memset(m_session.m_bySerialRecvBuf, 0, FRAME_BUF_SIZE);
                    m_session.m_bySerialRecvBuf[BK_RETRY] = static_cast<BYTE>(retry + 1);
                    m_session.m_bySerialRecvBuf[BK_AWAIT_REPLY] = 1;
                    Trace("Default 4\n");
                    SendFrame();
                    Trace("Default 5\n");
                }
                if (m_session.m_bySerialSendBuf[BK_READY] != 0 &&
                    m_session.m_bySerialSendBuf[BK_RETRY] == 0) {
                    SendFrame();
                    m_session.m_bySerialSendBuf[BK_RETRY] = 1;
                }
            }
            break;
        }
        lock.unlock();
        // Cut short by a Close, which otherwise waited for the rest of it.
        m_worker.Pause(m_timings.cyclePauseMs);
    }
}

bool CSerialPort::WaitWritable(const Deadline& deadline) {
    const WaitItem items[] = {WaitItem::Of(m_worker.StopEvent()), WaitItem::Fd(m_hComm, POLLOUT)};
    // A closing link does not finish its write.
    return WaitForAny(items, 2, deadline.RemainingMs()) == 1;
}

void CSerialPort::SendFrame() {
    m_hSendEvent.Reset();
    Trace("写 1\n");
    std::unique_lock<std::mutex> portLock(m_csPort);
    Trace("写 2\n");

    // Bytes from 112 on are bookkeeping, never wire: a wild Length byte must not
    // read past the frame.
    const std::size_t size = std::min(FrameLength(m_session.m_bySerialSendBuf), BK_CHECK_COPY);
    if (m_pSendBuf.size() < size)
        m_pSendBuf.resize(size);
    std::memcpy(m_pSendBuf.data(), m_session.m_bySerialSendBuf, size);
    Trace("写 3\n");

    ssize_t written;
    do {
        written = ::write(m_hComm, m_pSendBuf.data(), size);
    } while (written < 0 && errno == EINTR);
    // Taken before the trace lines: a trace that fails its own output sets errno.
    const int writeError = written < 0 ? errno : 0;
    Trace("写 4\n");

    // Tapped after the write, with what really went.
    std::size_t done = written > 0 ? static_cast<std::size_t>(written) : 0;
    const auto tap = [&] {
        const WireNote note = done == size ? WireNote::Frame
                              : done == 0  ? WireNote::WriteFailed
                                           : WireNote::WritePartial;
        m_session.TapFrame(FrameDirection::Sent, LINK_SERIAL, m_pSendBuf.data(), size, note, done);
    };
    if (written == static_cast<ssize_t>(size)) {
        Trace("写 7\n");
        portLock.unlock();
        Trace("写 8\n");
    } else {
        Trace("写 5\n");
        if (written < 0 && writeError != EAGAIN) {
            tap();
            NotifyClosed();
            return;
        }
        // The driver took part of the frame (or none yet): it counts as a
        // pending write, and the rest follows within the write time-out.
        const Deadline deadline = Deadline::AfterMs(m_timings.writeWaitMs);
        while (done < size) {
            if (deadline.Expired() || !WaitWritable(deadline))
                break;
            const ssize_t n = ::write(m_hComm, m_pSendBuf.data() + done, size - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                tap();
                NotifyClosed();
                return;
            }
        }
        Trace("写 6\n");
        portLock.unlock();
    }
    Trace("写 14\n");
    tap();
    m_session.m_bySerialRecvBuf[BK_AWAIT_REPLY] = 1;
    Trace("写 15\n");
}

void CSerialPort::FailedRead() {
    // A failed read counts towards the retry limit: a port whose reads keep
    // failing while its writes succeed would otherwise rewrite forever.
    const int retry = m_session.m_bySerialRecvBuf[BK_RETRY] + 1;
    if (retry > m_timings.retryLimit) {
        NotifyClosed();
        return;
    }
    m_session.m_command.ResetBuffers(LINK_SERIAL, 0);
    m_session.m_bySerialRecvBuf[BK_RETRY] = static_cast<BYTE>(retry);
    SignalEvent(EV_SEND);
}

void CSerialPort::EmptyRead() {
    const int empty = EmptyReads(m_session.m_bySerialRecvBuf) + 1;
    SetEmptyReads(m_session.m_bySerialRecvBuf, empty);
    if (empty > m_timings.emptyReadLimit) {
        const int retry = m_session.m_bySerialRecvBuf[BK_RETRY] + 1;
        if (retry > m_timings.retryLimit) {
            m_session.m_command.ResetAndDrop(LINK_SERIAL);
            NotifyClosed();
        } else {
            std::memset(m_session.m_bySerialRecvBuf, 0, FRAME_BUF_SIZE);
            m_session.m_bySerialRecvBuf[BK_RETRY] = static_cast<BYTE>(retry);
            SignalEvent(EV_SEND);
        }
    }
    m_worker.Pause(m_timings.emptyReadPauseMs);
}

void CSerialPort::ReadReply() {
    for (;;) {
        int queued = 0;
        if (ioctl(m_hComm, FIONREAD, &queued) != 0) {
            FailedRead();
            return;
        }
        if (queued <= 0) {
            // A vanished device leaves nothing to read yet stays "readable".
            pollfd p{m_hComm, POLLIN, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                FailedRead();
                return;
            }
            EmptyRead();
            return;
        }

        BYTE byte = 0;
        const ssize_t n = ::read(m_hComm, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            EmptyRead();
            return;
        }
        if (n != 1) {
            // EIO, EBADF, or end of file on a hung-up line.
            FailedRead();
            return;
        }
        if (m_session.m_command.Receive(m_session.m_nLinkKind, &byte, 1) == 1) {
            Trace("port->m_hAddData_Even 1\n");
            SignalEvent(EV_ADD_DATA);
            return;
        }
    }
}
