// Serial link (LinkKind 1) over termios. The window opens, starts and closes
// it; the worker alone exchanges frames with the device.
#pragma once

#include "links/FailureCause.h"
#include "links/Link.h"
#include "links/SerialDevice.h"
#include "platform/Event.h"
#include "platform/Win32Types.h"
#include "platform/Worker.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct termios;
class Deadline;
class CSession;

// "/dev/" + name; an absolute path under /dev is taken as given (normalised).
// Empty when the name cannot name a device: empty, too long, control
// characters, a ".." component, or a "/" in a name that is not under /dev.
std::string SerialDevicePath(const std::string& portName);

// Every pause, wait and retry limit of the link. Defaults are the program's
// real values; tests use Scaled().
struct SerialTimings {
    int queuedWaitMs = 1000;    // wait while a queued request is in flight
    int pollSyncedWaitMs = 500; // poll in flight, reply bytes synchronised
    int pollWaitMs = 3000;      // poll in flight, no reply yet
    int timeoutPauseMs = 500;   // pause at the start of a time-out cycle
    int cyclePauseMs = 100;     // pause at the end of every cycle
    int emptyReadPauseMs = 20;  // pause after a read that found no input
    int emptyReadLimit = 20;    // empty reads before a rewrite
    int retryLimit = 3;         // Retry above this gives the link up
    int writeWaitMs = 3000;     // a write the driver cannot take at once: give up after this
    int stopWaitMs = 10000;     // Close waits this long for the worker before the trace says so
    SerialTimings Scaled(double factor) const;
};

// The worker's wait before each cycle: how long, and the trace line written
// after it, chosen by the send buffer's Queued and the receive buffer's
// AwaitReply and RxSynced.
struct SerialWait {
    int timeoutMs;
    const char* label;
    bool traceTwice; // the label is written twice
};
SerialWait ChooseSerialWait(const SerialTimings& timings, bool queued, bool awaiting, bool synced);

inline constexpr DWORD EV_RXCHAR = 0x0001;
inline constexpr DWORD EV_RXFLAG = 0x0002;
inline constexpr DWORD EV_CTS = 0x0008;
// Every comm event bit a mask may carry; others are refused.
inline constexpr DWORD EV_ALL_KNOWN = 0x1FFF;

class CSerialPort : public ILink {
public:
    // sysfsRoot: where the system console is looked up (tests use a fixture).
    // The session is not owned and must outlive the port.
    explicit CSerialPort(CSession& session, const SerialTimings& timings = SerialTimings{},
                         std::string sysfsRoot = "/sys");
    virtual ~CSerialPort(); // closes the link if the owner did not
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // 1 when the terminal device at path opened (configuration failures are
    // posted as an "Application Error" box and still return 1); 0 otherwise,
    // with no box: missing path, not a terminal, the system console, or held
    // by another program (the cause goes to the trace).
    BOOL Open(const char* path, int baud, char parity, int dataBits, int stopBits, DWORD eventMask,
              int sendBufSize);
    // Opens the port that `portName` names (a name under /dev, or an absolute
    // path there, as SerialDevicePath takes it) with the device's line
    // settings: 9600 baud, no parity, 8 data bits, 1 stop bit.
    BOOL OpenTarget(const std::string& portName) override;
    BOOL StartThread() override; // 0 when the thread could not be created
    // Stops the worker, closes the port; always 1. Never with the session's m_csComm held.
    BOOL Close() override;

    const SerialTimings& Timings() const { return m_timings; }
    // The cause of the last failure to open, in words a user can act on.
    std::string LastCause() const override { return m_lastCause.Get(); }

    std::string m_strPortName; // the port name of the last OpenTarget
    // Its device path: "/dev/" + the name, or an absolute path under /dev as
    // typed; empty when the name names no device. Written by the owner's thread only.
    std::string m_strComPort;

private:
    enum { EV_STOP = 0, EV_SEND = 1, EV_ADD_DATA = 2, EV_PORT = 3 };

    static void WorkerThread(CSerialPort* port);
    void RunWorker();
    BOOL StopThread(); // stop event set until the worker ends; joined
    void EndWorker();  // StopThread, then the events unsignalled
    void SignalEvent(int index);
    void NotifyClosed();
    void ShowApiError(const char* label, int error);
    void SendFrame();
    void ReadReply();
    void FailedRead();
    void EmptyRead();
    bool WaitWritable(const Deadline& deadline); // room to write before it, no stop
    void ClosePort();

    CSession& m_session;
    SerialTimings m_timings;
    const std::string m_sysfsRoot;
    std::atomic<int> m_bQuit{0};
    CWorker m_worker;    // m_pThread, m_bAlive and m_hStopEvent
    std::mutex m_csPort; // always taken after the session's m_csComm
    int m_hComm = -1;
    // The worker's own steps: set and reset on its thread alone (and by the
    // owner while no worker runs), so plain flags.
    CFlag m_hSendEvent;
    CFlag m_hAddData_Even;
    std::string m_pszPath;
    CLastCause m_lastCause;
    std::vector<BYTE> m_pSendBuf;
    DWORD m_dwMask = 0;
    // termios stays out of this header: its macros (ECHO, B0 ...) would leak
    // into every file of the window that includes the link.
    std::unique_ptr<struct termios> m_Dcb;       // the settings given to the port
    std::unique_ptr<struct termios> m_savedTios; // restored on close; null when none
};
