// Devices plugged in and out: udev's monitor on a desktop, a queue that the
// test fills in tests. The window watches Fd() in its own event loop, so a
// change is handled on the window's thread and no worker is involved.
#pragma once

#include <memory>
#include <string>

// The subsystems a monitor reports: the switcher's USB node and the serial
// ports (a USB serial adapter plugged in refreshes the port list). udev's
// filter is built from this list, and the tests' monitor drops what it leaves out.
inline constexpr const char* kWatchedSubsystems[] = {"hidraw", "tty"};
bool IsWatchedSubsystem(const std::string& subsystem);

struct DeviceChange {
    enum class Action { Add, Remove, Other };
    Action action = Action::Other;
    std::string subsystem; // "hidraw" or "tty"
    std::string devNode;   // e.g. /dev/hidraw0, /dev/ttyUSB0
};

class IDeviceMonitor {
public:
    virtual ~IDeviceMonitor() = default;
    // Readable (POLLIN) while a change waits.
    virtual int Fd() const = 0;
    // Takes the next waiting change; false when none waits. Never blocks.
    virtual bool Next(DeviceChange& change) = 0;
};

// A monitor of hidraw and tty devices where udev's daemon runs (its control
// socket udevControl exists); nullptr where it does not (containers, chroots)
// or the monitor cannot start, with the errno of the failed step in *error
// when error is not null (0 when it started). Without it a removed USB device
// still ends its link through the retry limit.
std::unique_ptr<IDeviceMonitor>
MakeUdevMonitor(const std::string& udevControl = "/run/udev/control", int* error = nullptr);
