#include "UsbPort.h"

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
#include <cmath>
#include <cstdio>
#include <cstring>

std::string UsbIdText() {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", USB_VENDOR_ID, USB_PRODUCT_ID);
    return text;
}

std::string UsbVersionText() {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", USB_VERSION);
    return text;
}

UsbTimings UsbTimings::Scaled(double factor) const {
    UsbTimings t = *this;
    t.waitTimeoutMs = ScaleMs(waitTimeoutMs, factor);
    t.passPauseMs = ScaleMs(passPauseMs, factor);
    t.eventResetPauseMs = ScaleMs(eventResetPauseMs, factor);
    return t;
}

void MakeUsbReport(BYTE* p, BYTE (&report)[USB_REPORT_SIZE]) {
    // A frame ends before the bookkeeping bytes; a damaged Length must not
    // carry the copy past the buffer.
    const std::size_t length = std::min<std::size_t>(FrameLength(p), BK_CHECK_COPY);
    const std::size_t s = p[BK_CHUNK_POS];
    std::memset(report, 0, sizeof report);
    if (s + USB_CHUNK_SIZE < length) {
        std::memcpy(report + 1, p + s, USB_CHUNK_SIZE);
        p[BK_CHUNK_POS] = static_cast<BYTE>(s + USB_CHUNK_SIZE);
    } else {
        if (s < length)
            std::memcpy(report + 1, p + s, length - s);
        p[BK_CHUNK_DONE] = 1;
    }
}

CUsbPort::CUsbPort(CSession& session, IHidBackend& backend, const UsbTimings& timings)
    : m_session(session), m_backend(backend), m_timings(timings) {
    m_hWaitList[STOP] = WaitItem::Of(m_worker.StopEvent());
    m_hWaitList[FETCH] = WaitItem::Of(m_hFetchEvent);
    m_hWaitList[WRITE] = WaitItem::Of(m_ovWrite.hEvent);
    m_hWaitList[READ] = WaitItem::Of(m_hReadEvent);
    m_hWaitList[READ_DONE] = WaitItem::Of(m_ovRead.hEvent);
}

CUsbPort::~CUsbPort() {
    // The window closes the link first; this only keeps a forgotten worker
    // from outliving the object. The device handles go before the events: a
    // read finishing while its handle closes still signals its event.
    StopThread();
    m_hRead.reset();
    m_hWrite.reset();
}

std::string CUsbPort::DevicePath() const {
    std::lock_guard<std::mutex> lock(m_csPath);
    return m_strDevicePath;
}

void CUsbPort::SetDevicePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_csPath);
    m_strDevicePath = path;
}

BOOL CUsbPort::Search() {
    m_hRead.reset();
    m_hWrite.reset();
    // Nothing is open any more; without removal notifications this is how a
    // vanished device makes the next reopen fail instead of passing for open.
    m_bUsbOpen = 0;
    char identity[64];
    std::snprintf(identity, sizeof identity, "%04x:%04x release %x.%02x", USB_VENDOR_ID,
                  USB_PRODUCT_ID, USB_VERSION >> 8, USB_VERSION & 0xFF);
    std::string cause = UsbMissingCause(identity);
    for (const HidDeviceInfo& info : m_backend.Enumerate()) {
        SetDevicePath(info.path);
        if (info.vendorId != USB_VENDOR_ID || info.productId != USB_PRODUCT_ID ||
            info.releaseNumber != USB_VERSION) {
            if (info.vendorId == USB_VENDOR_ID && info.productId == USB_PRODUCT_ID) {
                char release[16];
                std::snprintf(release, sizeof release, "%x.%02x", info.releaseNumber >> 8,
                              info.releaseNumber & 0xFF);
                // The path is the backend's: built up whole, never cut to a buffer.
                cause = UsbReleaseCause(info.path, release, identity);
            }
            continue;
        }
        m_hRead = m_backend.Open(info.path);
        if (m_hRead)
            m_hWrite = m_backend.Open(info.path);
        if (!m_hRead || !m_hWrite) {
            // The matching device cannot be opened: the walk ends without one.
            cause = m_backend.LastOpenCause();
            if (cause.empty())
                cause = UsbOpenCause(info.path);
            m_hRead.reset();
            m_hWrite.reset();
            break;
        }
        m_bUsbOpen = 1;
        cause.clear();
        break;
    }
    m_lastCause.Set(cause);
    return m_bUsbOpen != 0 ? TRUE : FALSE;
}

void CUsbPort::ResetWaitList() {
    // The stop event, first in the list, belongs to the worker: it stays set
    // until the next start. Its pause stays.
    Sleep(m_timings.eventResetPauseMs);
    m_hFetchEvent.Reset();
    Sleep(m_timings.eventResetPauseMs);
    m_ovWrite.hEvent.Reset();
    Sleep(m_timings.eventResetPauseMs);
    m_hReadEvent.Reset();
    Sleep(m_timings.eventResetPauseMs);
    m_ovRead.hEvent.Reset();
    Sleep(m_timings.eventResetPauseMs);
}

BOOL CUsbPort::Open() {
    // A worker left running would use the handles replaced here.
    StopThread();
    m_hReadEvent.Reset();
    if (!Search())
        return FALSE;
    ResetWaitList();
    return TRUE;
}

BOOL CUsbPort::Reopen() {
    return Search();
}

BOOL CUsbPort::StartThread() {
    // Set before the thread exists: the first pass fetches a request, and no
    // wake-up is needed for it.
    m_hFetchEvent.Set();
    if (!m_worker.Start([this] { WorkerThread(this); })) {
        m_hFetchEvent.Reset();
        m_lastCause.Set(WorkerStartCause(m_worker.StartError()));
        return FALSE;
    }
    return TRUE;
}

BOOL CUsbPort::StopThread() {
    // The stop event is first in the wait list and nothing on the worker's
    // side resets it, so the join is bounded by one pass.
    m_worker.Stop();
    return TRUE;
}

BOOL CUsbPort::Close() {
    StopThread();
    ResetWaitList();
    m_hRead.reset();
    m_hWrite.reset();
    m_bUsbOpen = 0;
    return TRUE;
}

void CUsbPort::NotifyClosed() {
    Trace("关闭USB\n");
    m_session.PostToMain(WM_LINK_ERROR, LINK_USB, 0);
}

void CUsbPort::WriteChunk() {
    m_ovWrite.hEvent.Reset();
    const bool first = m_session.m_byUsbSendBuf[BK_CHUNK_POS] == 0;
    MakeUsbReport(m_session.m_byUsbSendBuf, m_byUsbReport);
    if (!m_hWrite)
        return;
    // A refused write is ignored: no completion comes, and the wait's time-out
    // resends the frame.
    const bool went = m_hWrite->Write(m_byUsbReport, USB_REPORT_SIZE, m_ovWrite.hEvent);
    if (!went && !m_hWrite->LastCause().empty())
        m_lastCause.Set(m_hWrite->LastCause());
    // Tapped once per frame, after its first report was written or refused.
    if (first)
        m_session.TapFrame(
            FrameDirection::Sent, LINK_USB, m_session.m_byUsbSendBuf,
            std::min<std::size_t>(FrameLength(m_session.m_byUsbSendBuf), BK_CHECK_COPY),
            went ? WireNote::Frame : WireNote::WriteFailed);
}

void CUsbPort::Retry() {
    m_session.m_byUsbSendBuf[BK_CHUNK_DONE] = 0;
    m_session.m_byUsbSendBuf[BK_CHUNK_POS] = 0;
    const int retry = ++m_session.m_byUsbSendBuf[BK_RETRY];
    if (retry > m_timings.retryLimit) {
        NotifyClosed();
        return;
    }
    if (Reopen())
        m_ovWrite.hEvent.Set();
    else
        NotifyClosed();
}

void CUsbPort::OnReadComplete() {
    m_ovRead.hEvent.Reset();
    std::uint32_t count = 0;
    if (!m_hRead || !m_hRead->GetReadResult(m_byInReport, sizeof m_byInReport, count)) {
        Trace("ReadData  Error\n");
        if (m_hRead && !m_hRead->LastCause().empty())
            m_lastCause.Set(m_hRead->LastCause());
        return;
    }
    m_dwUsbInCount = count;
    if (count != USB_REPORT_SIZE) {
        // Posted, not shown: the worker holds m_session.m_csComm, and a box shown here
        // would keep the window's thread waiting on it. No caption of its
        // own: like every box of the program it carries the application's
        // name, which only the window knows.
        m_session.PostBoxToMain("", USB_REPORT_LENGTH_TEXT, BoxIcon::Warning);
    }
    // Byte 0 is the report id; never more than the 64 bytes a report carries.
    const std::size_t taken = std::min<std::size_t>(count, USB_REPORT_SIZE);
    const int frameBytes = taken > 0 ? static_cast<int>(taken - 1) : 0;
    std::memcpy(m_byUsbInBytes, m_byInReport + 1, static_cast<std::size_t>(frameBytes));
    const int handled = m_session.m_command.Receive(LINK_USB, m_byUsbInBytes, frameBytes);

    if (m_session.m_byUsbRecvBuf[BK_RX_ERROR]) {
        m_session.m_command.ResetBuffers(LINK_USB, FALSE);
        Retry();
    } else if (handled) {
        m_hFetchEvent.Set();
    } else {
        m_hReadEvent.Set(); // the reply goes on in the next report
    }
}

void CUsbPort::WorkerThread(CUsbPort* port) {
    for (;;) {
        // Only the read-complete event is set by another thread (the
        // device's); the others are this thread's own and cost no wake-up.
        const DWORD result =
            WaitForAny(port->m_hWaitList, WAIT_COUNT, port->m_timings.waitTimeoutMs);
        std::unique_lock<CCriticalSection> lock(port->m_session.m_csComm);
        switch (result) {
        case STOP:
            return;
        case FETCH:
            if (port->m_session.m_command.HasRequest())
                port->m_session.m_command.CopyFirstRequest(port->m_session.m_byUsbSendBuf);
            else
                port->m_session.BuildPollFrame();
            port->m_hFetchEvent.Reset();
            port->m_ovWrite.hEvent.Set();
            break;
        case WRITE:
            if (port->m_session.m_byUsbSendBuf[BK_CHUNK_DONE] == 0) {
                port->WriteChunk();
            } else {
                port->m_ovWrite.hEvent.Reset();
                port->m_hReadEvent.Set();
            }
            break;
        case READ:
            port->m_hReadEvent.Reset();
            port->m_ovRead.hEvent.Reset();
            if (port->m_hRead)
                port->m_hRead->StartRead(port->m_ovRead.hEvent);
            break;
        case READ_DONE:
            port->OnReadComplete();
            break;
        default:
            port->Retry();
            Trace("default\n");
            break;
        }
        // The pacing of the link: one pass per event plus this pause. Taken
        // without port->m_session.m_csComm: held through the pause, the lock kept the window
        // waiting a whole pass for every click, and the worker took it back
        // before the waiting window could, often for several passes. A Close
        // ends the pause at once; the pacing is otherwise the same.
        lock.unlock();
        Trace("USB_INFINITE\n");
        port->m_worker.Pause(port->m_timings.passPauseMs);
    }
}
