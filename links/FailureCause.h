// The cause of a failed step in words a user can act on, with the fix where
// there is one, e.g. "permission denied: /dev/ttyUSB0 is root:dialout 0660;
// add the user to dialout and log in again". In the language of g_bEnglish:
// every cause the program shows is made here, from one table of both
// languages. The links keep the cause of their last failure; kx507ctl and the
// bridge print it, the window shows it under its own message.
#pragma once

#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

// The cause of a link's last failure: set by whichever thread failed (the
// owner's open, the worker's reopen or exchange), read by the owner.
class CLastCause {
public:
    void Set(std::string cause) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_text = std::move(cause);
    }
    std::string Get() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_text;
    }

private:
    mutable std::mutex m_lock;
    std::string m_text;
};

// Why the program itself refuses a node before using it.
enum class DeviceRefusal {
    None,
    NotCharDevice, // a regular file, a folder, a pipe...
    NotSerial,     // a character device but no serial terminal (/dev/null)
    Console,       // the system console
    Replaced,      // the path named another device by the time it was opened
    Held,          // another program holds the port exclusively
};

// A device node (a serial port or a hidraw node) that could not be opened:
// error is the errno of the step that failed (EBUSY or EWOULDBLOCK: another
// program holds it).
std::string DeviceCause(const std::string& path, int error,
                        DeviceRefusal refusal = DeviceRefusal::None);

// A link worker that could not be started (CWorker::StartError, or the
// errno of the event loop's start): no descriptor or no thread left.
std::string WorkerStartCause(int error);

// A connection to address:port that could not be made or kept.
std::string NetCause(const std::string& address, int port, int error, int timeoutMs = 0);

// Why a typed address is none the network link takes (a name, a number
// above 255, any other text); empty for a strict dotted IPv4 address.
std::string AddressCause(const std::string& text);
std::string PortNumberCause(int port);

// Why a typed port name names no serial device (a path outside /dev, a
// regular file, a relative path). For a name that does name one: empty.
std::string PortNameCause(const std::string& name, const std::string& devicePath);
// The hint such a cause ends with: what a serial port name looks like.
std::string SerialPortNameHint(bool english);

// The USB link's causes. identity: "0483:5750 release 2.00".
std::string UsbMissingCause(const std::string& identity);
std::string UsbReleaseCause(const std::string& path, const std::string& release,
                            const std::string& identity);
std::string UsbOpenCause(const std::string& path);    // no cause known beyond the failure
std::string HidLibraryCause(const std::string& path); // hidapi did not start
std::string TransferCause(bool write, const std::string& error); // a failed read or write

// The processes that have `path` (or the device it names) open, found in
// procRoot/PID/fd; those whose fds cannot be read (another user's, without
// root) are not seen.
struct PortHolder {
    pid_t pid = 0;
    std::string name; // procRoot/PID/comm
};
std::vector<PortHolder> PortHolders(const std::string& path, const std::string& procRoot = "/proc");
