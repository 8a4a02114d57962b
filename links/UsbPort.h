// USB HID link (LinkKind 2): 65-byte reports with report id 0 to the device
// with vendor 0x0483, product 0x5750, version 0x0200.
#pragma once

#include "links/FailureCause.h"
#include "links/HidDevice.h"
#include "links/Link.h"
#include "platform/Event.h"
#include "platform/WaitList.h"
#include "platform/Win32Types.h"
#include "platform/Worker.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

inline constexpr std::size_t USB_REPORT_SIZE = 65; // report id + 64 frame bytes
inline constexpr std::size_t USB_CHUNK_SIZE = 64;

class CSession;

// Fills report with the next chunk of the frame in send (a session's
// m_byUsbSendBuf): report id 0, up to 64 frame bytes from ChunkPos, zeros
// after the frame's end. Advances ChunkPos while more follows; sets ChunkDone
// with the last chunk. Caller holds the session's m_csComm.
void MakeUsbReport(BYTE* send, BYTE (&report)[USB_REPORT_SIZE]);

// Text of the box posted when an input report is not 65 bytes long.
inline constexpr const char* USB_REPORT_LENGTH_TEXT = "  da yu 65 ";

struct UsbTimings {
    int waitTimeoutMs = 5000;               // worker's wait
    int passPauseMs = 100;                  // end of every pass, lock released
    int eventResetPauseMs = 50;             // after each event reset in Open and Close
    int retryLimit = 2;                     // Retry above this gives the link up
    UsbTimings Scaled(double factor) const; // times scaled, the limit kept
};

inline constexpr std::uint16_t USB_VENDOR_ID = 0x0483;
inline constexpr std::uint16_t USB_PRODUCT_ID = 0x5750;
inline constexpr std::uint16_t USB_VERSION = 0x0200;

// The identity as lsusb and udev write it: "0483:5750" and "0200". Every text
// that names the switcher's USB identity takes it from here.
std::string UsbIdText();
std::string UsbVersionText();

// Stands for an OVERLAPPED record: only its completion event matters here.
struct HidOverlapped {
    CEvent hEvent;
};

class CUsbPort : public ILink {
public:
    // The session and the backend are not owned and must outlive the port.
    explicit CUsbPort(CSession& session, IHidBackend& backend,
                      const UsbTimings& timings = UsbTimings{});
    virtual ~CUsbPort();
    CUsbPort(const CUsbPort&) = delete;
    CUsbPort& operator=(const CUsbPort&) = delete;

    // Finds the first present device with the identity above and opens it for
    // reading and for writing; TRUE when it did.
    BOOL Open();
    BOOL OpenTarget(const std::string&) override { return Open(); } // no target: Open
    BOOL StartThread() override; // FALSE when the thread could not be created
    // Stops the worker and closes the device; always TRUE. Must not be called
    // with the session's m_csComm held: the worker needs it to reach its stop point.
    BOOL Close() override;
    std::string DevicePath() const; // m_strDevicePath
    // The cause of the last failure to open or reopen, in words a user can act on.
    std::string LastCause() const override { return m_lastCause.Get(); }

    CSession& m_session;
    // 1 while a device found by Open or the worker's reopen is open, 0 after Close.
    std::atomic<int> m_bUsbOpen{0};
    // Guarded by m_csComm (the worker fills them while it holds the lock).
    BYTE m_byUsbReport[USB_REPORT_SIZE] = {}; // the output report MakeUsbReport fills
    BYTE m_byUsbInBytes[USB_CHUNK_SIZE] = {}; // frame bytes of the last input report
    DWORD m_dwUsbInCount = 0;                 // length of the last completed read

private:
    enum WaitIndex { STOP = 0, FETCH = 1, WRITE = 2, READ = 3, READ_DONE = 4, WAIT_COUNT = 5 };

    BOOL Search();
    CLastCause m_lastCause;
    BOOL Reopen();
    BOOL StopThread();
    void ResetWaitList();
    void WriteChunk();
    void OnReadComplete();
    void Retry();
    void NotifyClosed();
    void SetDevicePath(const std::string& path);
    static void WorkerThread(CUsbPort* port);

    IHidBackend& m_backend;
    const UsbTimings m_timings;
    // Replaced by the worker's reopen while it runs; by the window's thread
    // only before the worker starts and after it has ended.
    std::unique_ptr<IHidDevice> m_hRead;
    std::unique_ptr<IHidDevice> m_hWrite;
    // The worker's own steps: set and reset on its thread alone (and by the
    // owner while no worker runs), so plain flags.
    CFlag m_hFetchEvent;
    CFlag m_hReadEvent;
    HidOverlapped m_ovRead;      // its event: a read has finished
    HidOverlapped m_ovWrite;     // its event: a write has finished
    CWorker m_worker;            // m_pThread, m_bAlive and m_hStopEvent
    mutable std::mutex m_csPath; // the window reads the path while the worker may reopen
    std::string m_strDevicePath;
    BYTE m_byInReport[USB_REPORT_SIZE] = {};
    // The worker's wait list; its order is the priority of the events.
    WaitItem m_hWaitList[WAIT_COUNT];
};
