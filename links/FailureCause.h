// The cause of a failed step in words a user can act on, with the fix where
// there is one, e.g. "permission denied: /dev/ttyUSB0 is root:dialout 0660;
// add the user to dialout and log in again". The links keep the cause of
// their last failure; kx507ctl and the bridge print it, the window traces it.
#pragma once

#include <mutex>
#include <string>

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

// A device node (a serial port or a hidraw node) that could not be opened:
// error is the errno of the step that failed; refusal, when not empty, is the
// program's own reason for refusing it ("not a serial terminal").
std::string DeviceCause(const std::string& path, int error, const std::string& refusal = {});

// A link worker that could not be started (CWorker::StartError, or the
// errno of the event loop's start): no descriptor or no thread left.
std::string WorkerStartCause(int error);

// A connection to address:port that could not be made or kept.
std::string NetCause(const std::string& address, int port, int error, int timeoutMs = 0);
