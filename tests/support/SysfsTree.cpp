#include "SysfsTree.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

SysfsTree::SysfsTree() {
    char pattern[] = "/tmp/kx507-sysfs-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir)
        throw std::runtime_error("mkdtemp failed");
    m_root = dir;
    fs::create_directories(Sys() / "class" / "tty");
    fs::create_directories(Dev());
}

SysfsTree::~SysfsTree() {
    std::error_code ec;
    fs::remove_all(m_root, ec);
}

void SysfsTree::File(const std::string& rel, const std::string& text) const {
    fs::create_directories((Sys() / rel).parent_path());
    std::ofstream(Sys() / rel) << text << "\n";
}

void SysfsTree::Link(const std::string& rel, const std::string& target) const {
    const fs::path at = Sys() / rel;
    if (fs::is_symlink(at))
        return; // a device that carries several ports
    fs::create_directories(at.parent_path());
    fs::create_directories(Sys() / target);
    fs::create_directory_symlink(fs::relative(Sys() / target, at.parent_path()), at);
}

void SysfsTree::Tty(const std::string& name, const std::string& deviceDir) const {
    const std::string ttyDir =
        (deviceDir.empty() ? "devices/virtual/tty" : deviceDir + "/tty") + "/" + name;
    fs::create_directories(Sys() / ttyDir);
    if (!deviceDir.empty())
        Link(ttyDir + "/device", deviceDir);
    Link("class/tty/" + name, ttyDir);
}

void SysfsTree::UsbAdapter(const std::string& name, const std::string& product,
                           const std::string& driver) const {
    const std::string usbDevice = "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    const std::string usbInterface = usbDevice + "/1-2:1.0";
    const std::string port = usbInterface + "/" + name;
    fs::create_directories(Sys() / port);
    if (!product.empty())
        File(usbDevice + "/product", product);
    Link(usbDevice + "/subsystem", "bus/usb");
    Link(usbInterface + "/subsystem", "bus/usb");
    Link(port + "/subsystem", "bus/usb-serial");
    Link(port + "/driver", "bus/usb-serial/drivers/" + driver);
    Tty(name, port);
}

void SysfsTree::PlatformPort(const std::string& name, int type) const {
    const std::string device = "devices/platform/serial8250";
    fs::create_directories(Sys() / device);
    Link(device + "/subsystem", "bus/platform");
    Link(device + "/driver", "bus/platform/drivers/serial8250");
    Tty(name, device);
    File(device + "/tty/" + name + "/type", std::to_string(type));
}

void SysfsTree::RemoveTty(const std::string& name) const {
    fs::remove(Sys() / "class" / "tty" / name);
}
