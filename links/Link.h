// What the connection control asks of every link, whatever its kind: open it
// to a target as the kind's option names it, start its worker, close it.
#pragma once

#include "platform/Win32Types.h"

#include <string>

class ILink {
public:
    virtual ~ILink() = default;
    // Opens the link to `target`: a serial port's name, the device's IPv4
    // address, or nothing (USB finds its device by identity). The worker does
    // not run yet. FALSE when it cannot be opened, with LastCause set where
    // the cause is known.
    virtual BOOL OpenTarget(const std::string& target) = 0;
    virtual BOOL StartThread() = 0; // FALSE when the worker could not be started
    // Stops the worker and releases the port, device or socket; always TRUE.
    // Never with the session's m_csComm held: the worker needs it to stop.
    virtual BOOL Close() = 0;
    // The cause of the last failure to open, in words a user can act on.
    virtual std::string LastCause() const = 0;
};
