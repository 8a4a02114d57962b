#include "ComPortEnum.h"

#include "SerialDevice.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string ErrorText(const std::string& what, int code) {
    char text[512];
    std::snprintf(text, sizeof text, "Could not read %s. (err=%lx)", what.c_str(),
                  static_cast<unsigned long>(code));
    return text;
}

std::string FirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

// ttyS2 before ttyS10: runs of digits compare by value.
bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

bool IsWithin(const fs::path& path, const fs::path& root) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

// Walks from the device directory up to the sysfs root, calling visit(dir)
// until it returns true.
template <class Visit> bool WalkUp(const fs::path& device, const fs::path& root, Visit visit) {
    for (fs::path dir = device; IsWithin(dir, root) && dir != root; dir = dir.parent_path()) {
        if (visit(dir))
            return true;
        if (!dir.has_relative_path())
            break;
    }
    return false;
}

bool IsOnUsb(const fs::path& device, const fs::path& root) {
    return WalkUp(device, root, [](const fs::path& dir) {
        std::error_code ec;
        const fs::path subsystem = fs::read_symlink(dir / "subsystem", ec);
        return !ec && subsystem.filename() == "usb";
    });
}

std::string UsbProduct(const fs::path& device, const fs::path& root) {
    std::string product;
    WalkUp(device, root, [&](const fs::path& dir) {
        std::error_code ec;
        if (!fs::is_regular_file(dir / "product", ec))
            return false;
        product = FirstLine(dir / "product");
        return !product.empty();
    });
    return product;
}

std::string DriverName(const fs::path& deviceLink) {
    std::error_code ec;
    const fs::path driver = fs::read_symlink(deviceLink / "driver", ec);
    return ec ? std::string() : driver.filename().string();
}

// The serial core lists every possible 8250 slot; "type" 0 means no UART
// answers there, so the slot is no port.
bool IsEmptySerialSlot(const fs::path& entry) {
    std::error_code ec;
    if (!fs::exists(entry / "type", ec))
        return false;
    return FirstLine(entry / "type") == "0";
}

// The same open as the serial link's: a port that another program holds
// (exclusively or under its lock) cannot be opened.
bool CanOpen(const std::string& path, const std::string& sysfsRoot) {
    const int fd = OpenSerialDevice("discovery", path, sysfsRoot, nullptr);
    if (fd < 0)
        return false;
    CloseSerialDevice(fd);
    return true;
}

void CompleteNames(ComPortEntry& e) {
    if (e.strDisplayName.empty())
        e.strDisplayName = e.strComName;
    if (e.strDescription.empty())
        e.strDescription = e.strDisplayName;
    // "Communications Port (COM1)" -> "Communications Port"
    const std::size_t open = e.strDescription.find(" (");
    const std::size_t close = e.strDescription.find(')');
    if (open != std::string::npos && open > 0 && close != std::string::npos &&
        close == e.strDescription.size() - 1)
        e.strDescription.erase(open);
}

} // namespace

std::vector<std::string> ListTtyClass(const std::string& classDir, std::error_code& ec) {
    std::vector<std::string> names;
    fs::directory_iterator it(classDir, ec);
    if (ec)
        return names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        names.push_back(it->path().filename().string());
    }
    return names;
}

void EnumerateComPorts(ComPortList& list, BOOL dropUnopenable, const std::string& sysfsRoot,
                       const std::string& devRoot) {
    EnumerateComPortsWith(list, dropUnopenable, sysfsRoot, devRoot, ListTtyClass);
}

void EnumerateComPortsWith(ComPortList& list, BOOL dropUnopenable, const std::string& sysfsRoot,
                           const std::string& devRoot, const TtyClassLister& lister) {
    list.clear();

    const fs::path root = fs::path(sysfsRoot).lexically_normal();
    const fs::path classDir = root / "class" / "tty";
    std::error_code ec;
    std::vector<std::string> names = lister(classDir.string(), ec);
    // A listing that broke off part-way still gives the ports it found.
    const std::error_code walkError = ec;
    ec.clear();
    std::sort(names.begin(), names.end(), NaturalLess);

    // Frames written to the kernel's console would garble it: never listed.
    const std::vector<std::string> consoles = ActiveConsoleNames(sysfsRoot);

    // The real root, so that resolved device paths compare with it.
    const fs::path realRoot = fs::canonical(root, ec);
    for (const auto& name : names) {
        if (std::find(consoles.begin(), consoles.end(), name) != consoles.end())
            continue;
        const fs::path entry = classDir / name;
        const fs::path deviceLink = entry / "device";
        std::error_code linkError;
        if (!fs::is_symlink(deviceLink, linkError))
            continue; // virtual consoles, ptmx: no device behind them
        if (IsEmptySerialSlot(entry))
            continue;
        const fs::path device = fs::canonical(deviceLink, linkError);

        ComPortEntry port;
        port.strDevicePath = devRoot + "/" + name;
        port.strDisplayName = name;
        if (!linkError && !realRoot.empty()) {
            port.bOnUsb = IsOnUsb(device, realRoot) ? TRUE : FALSE;
            if (port.bOnUsb)
                port.strDescription = UsbProduct(device, realRoot);
        }
        if (port.strDescription.empty())
            port.strDescription = DriverName(deviceLink);
        list.push_back(port);
    }
    // The records found stay; the dropping and completing below do not run.
    if (walkError)
        throw ComPortError(ErrorText(classDir.string(), walkError.value()));

    for (std::size_t i = 0; i < list.size();) {
        if (dropUnopenable && !CanOpen(list[i].strDevicePath, sysfsRoot)) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        CompleteNames(list[i]);
        ++i;
    }
}
