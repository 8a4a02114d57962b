// Serial link (LinkKind 1) over termios. The window opens, starts and closes
// it; the worker alone exchanges frames with the device.
#pragma once

#include "platform/Event.h"
#include "platform/Win32Types.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The serial device path of the open or next link: "/dev/" + port name, or an
// absolute path under /dev as typed. Written by the window's thread only.
extern std::string g_strComPort;

// "/dev/" + name; an absolute path under /dev is taken as given. Empty when the
// name cannot name a device (empty, "..", a path outside /dev).
std::string SerialDevicePath(const std::string& portName);

// Every pause, wait and retry limit of the link. Defaults are the program's
// real values; tests use Scaled().
struct SerialTimings {
    int queuedWaitMs = 1000;     // wait while a queued request is in flight
    int pollSyncedWaitMs = 500;  // poll in flight, reply bytes synchronised
    int pollWaitMs = 3000;       // poll in flight, no reply yet
    int timeoutPauseMs = 500;    // pause at the start of a time-out cycle
    int cyclePauseMs = 100;      // pause at the end of every cycle
    int emptyReadPauseMs = 20;   // pause after a read that found no input
    int emptyReadLimit = 20;     // empty reads before a rewrite
    int retryLimit = 3;          // Retry above this gives the link up
    SerialTimings Scaled(double factor) const;
};

inline constexpr DWORD EV_RXCHAR = 0x0001;
inline constexpr DWORD EV_RXFLAG = 0x0002;
inline constexpr DWORD EV_CTS = 0x0008;

class CSerialPort {
public:
    explicit CSerialPort(const SerialTimings& timings = SerialTimings{});
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // 1 when the terminal device at path opened (configuration failures are
    // posted as an "Application Error" box and still return 1); 0 otherwise.
    BOOL Open(const char* path, int baud, char parity, int dataBits, int stopBits, DWORD eventMask,
              int sendBufSize);
    BOOL StartThread();
    BOOL Close(); // stops the worker, closes the port; always 1

    // Implementation members are private to the link; see SerialPort.cpp.
private:
    struct Impl;
    Impl* m_impl;
};
