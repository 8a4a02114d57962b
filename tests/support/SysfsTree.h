// A fixture sysfs tree (and dev folder) in a private temporary folder, built
// like the real one: class/tty entries are links into devices/, each port's
// "device" link points at the device that carries it.
#pragma once

#include <filesystem>
#include <string>

class SysfsTree {
public:
    SysfsTree();
    ~SysfsTree();
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    std::filesystem::path Sys() const { return m_root / "sys"; }
    std::filesystem::path Dev() const { return m_root / "dev"; }

    void File(const std::string& rel, const std::string& text) const;
    // A link at rel pointing at target (both under sys/), written relative the
    // way sysfs writes its links.
    void Link(const std::string& rel, const std::string& target) const;
    // A tty class entry for a port carried by deviceDir (empty: a virtual tty).
    void Tty(const std::string& name, const std::string& deviceDir) const;
    // A USB serial adapter: device 1-2 with a product text, interface 1-2:1.0,
    // port device ttyUSBn bound to driver.
    void UsbAdapter(const std::string& name, const std::string& product,
                    const std::string& driver) const;
    // A UART on the platform bus; type 0 marks a slot with no UART behind it.
    void PlatformPort(const std::string& name, int type) const;
    // The port is gone: its class entry disappears, as on an unplug.
    void RemoveTty(const std::string& name) const;

private:
    std::filesystem::path m_root;
};
