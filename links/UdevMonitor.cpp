#include "DeviceMonitor.h"

#include "platform/Trace.h"

#include <cerrno>
#include <cstring>
#include <libudev.h>
#include <unistd.h>

namespace {

DeviceChange::Action ActionOf(const char* action) {
    const std::string a = action ? action : "";
    if (a == "add")
        return DeviceChange::Action::Add;
    if (a == "remove")
        return DeviceChange::Action::Remove;
    return DeviceChange::Action::Other;
}

class CUdevMonitor final : public IDeviceMonitor {
public:
    CUdevMonitor() = default;
    CUdevMonitor(const CUdevMonitor&) = delete;
    CUdevMonitor& operator=(const CUdevMonitor&) = delete;
    ~CUdevMonitor() override {
        if (m_monitor)
            udev_monitor_unref(m_monitor);
        if (m_udev)
            udev_unref(m_udev);
    }

    // 0 when started; otherwise the errno of the step that failed.
    int Start() {
        // libudev returns NULL with errno set, or a negative errno.
        const auto failed = [](int result) { return result < 0 ? -result : (errno ? errno : EIO); };
        errno = 0;
        m_udev = udev_new();
        if (!m_udev)
            return failed(0);
        // "udev" events come after the daemon applied its rules, so an added
        // node already carries its permissions.
        errno = 0;
        m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
        if (!m_monitor)
            return failed(0);
        for (const char* subsystem : kWatchedSubsystems) {
            errno = 0;
            const int r =
                udev_monitor_filter_add_match_subsystem_devtype(m_monitor, subsystem, nullptr);
            if (r < 0)
                return failed(r);
        }
        errno = 0;
        const int r = udev_monitor_enable_receiving(m_monitor);
        return r < 0 ? failed(r) : 0;
    }

    int Fd() const override { return udev_monitor_get_fd(m_monitor); }

    bool Next(DeviceChange& change) override {
        udev_device* device = udev_monitor_receive_device(m_monitor);
        if (!device)
            return false;
        const char* subsystem = udev_device_get_subsystem(device);
        const char* node = udev_device_get_devnode(device);
        change.action = ActionOf(udev_device_get_action(device));
        change.subsystem = subsystem ? subsystem : "";
        change.devNode = node ? node : "";
        udev_device_unref(device);
        return true;
    }

private:
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
};

} // namespace

bool IsWatchedSubsystem(const std::string& subsystem) {
    for (const char* watched : kWatchedSubsystems) {
        if (subsystem == watched)
            return true;
    }
    return false;
}

std::unique_ptr<IDeviceMonitor> MakeUdevMonitor(const std::string& udevControl, int* error) {
    if (error)
        *error = 0;
    if (access(udevControl.c_str(), F_OK) != 0) {
        if (error)
            *error = errno;
        Trace("udev monitor: no udev daemon (%s absent), plug and unplug go unnoticed\n",
              udevControl.c_str());
        return nullptr;
    }
    auto monitor = std::make_unique<CUdevMonitor>();
    if (const int failure = monitor->Start()) {
        if (error)
            *error = failure;
        Trace("udev monitor: cannot start: %s; plug and unplug go unnoticed\n",
              std::strerror(failure));
        return nullptr;
    }
    return monitor;
}
