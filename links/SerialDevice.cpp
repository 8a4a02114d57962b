#include "SerialDevice.h"

#include "FailureCause.h"

#include "platform/Trace.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

// Opening some character devices has effects of its own (a watchdog starts
// counting, /dev/tty is the user's own terminal), so only the numbers of
// serial-capable terminals are opened: pseudo-terminal slaves, and devices of
// the tty class other than the console, the controlling terminal and the
// virtual consoles.
bool IsSerialDeviceNumber(dev_t number, const std::string& sysfsRoot) {
    const unsigned major = ::major(number);
    const unsigned minor = ::minor(number);
    if (major >= 136 && major <= 143) // Unix98 pty slaves
        return true;
    if (major == 5 || (major == 4 && minor < 64))
        return false;
    char link[PATH_MAX];
    std::snprintf(link, sizeof link, "%s/dev/char/%u:%u/subsystem", sysfsRoot.c_str(), major,
                  minor);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = 0;
    const char* base = std::strrchr(target, '/');
    return std::strcmp(base ? base + 1 : target, "tty") == 0;
}

std::vector<std::string> ActiveConsoleNames(const std::string& sysfsRoot) {
    std::ifstream in(sysfsRoot + "/class/tty/console/active");
    std::vector<std::string> names;
    std::string name;
    while (in >> name) {
        if (name.find('/') == std::string::npos && name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

bool IsActiveConsole(dev_t number, const std::string& sysfsRoot) {
    for (const std::string& name : ActiveConsoleNames(sysfsRoot)) {
        std::ifstream in(sysfsRoot + "/class/tty/" + name + "/dev");
        unsigned major = 0, minor = 0;
        char colon = 0;
        if (in >> major >> colon >> minor && colon == ':' && makedev(major, minor) == number)
            return true;
    }
    return false;
}

namespace {

// One refusal: traced with its step, and its cause kept for the caller.
struct Refusal {
    const char* who;
    const std::string& path;
    std::string* cause;

    int Refuse(const char* step, const char* reason, DeviceRefusal refusal, int fd = -1) const {
        const int error = errno;
        Trace("%s: cannot open %s: %s: %s\n", who, path.c_str(), step, reason);
        return Give(error, refusal, fd);
    }
    int Failed(const char* step, int fd = -1) const {
        const int error = errno;
        Trace("%s: cannot open %s: %s: %s\n", who, path.c_str(), step, std::strerror(error));
        return Give(error, DeviceRefusal::None, fd);
    }
    // Closed before the cause is made: a port held by someone else must not
    // list this program among its holders.
    int Give(int error, DeviceRefusal refusal, int fd) const {
        if (fd >= 0)
            ::close(fd);
        if (cause)
            *cause = DeviceCause(path, error, refusal);
        errno = error;
        return -1;
    }
};

} // namespace

int OpenSerialDevice(const char* who, const std::string& path, const std::string& sysfsRoot,
                     struct termios* saved, const std::function<void()>& afterCheck,
                     std::string* cause) {
    const Refusal r{who, path, cause};
    // Nothing but a character device is even opened: opened for writing, a
    // FIFO would wake the program reading it, and a regular file is no port.
    struct stat named {};
    if (stat(path.c_str(), &named) != 0)
        return r.Failed("stat");
    errno = ENODEV;
    if (!S_ISCHR(named.st_mode))
        return r.Refuse("check", "not a character device", DeviceRefusal::NotCharDevice);
    if (!IsSerialDeviceNumber(named.st_rdev, sysfsRoot))
        return r.Refuse("check", "not a serial terminal", DeviceRefusal::NotSerial);
    errno = EBUSY;
    if (IsActiveConsole(named.st_rdev, sysfsRoot))
        return r.Refuse("check", "the system console", DeviceRefusal::Console);
    if (afterCheck)
        afterCheck();

    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return r.Failed("open");
    // The path may name another device by now: only the one checked above is
    // kept, before anything is changed on it.
    struct stat opened {};
    if (fstat(fd, &opened) != 0)
        return r.Failed("fstat", fd);
    errno = ENODEV;
    if (!S_ISCHR(opened.st_mode) || opened.st_rdev != named.st_rdev)
        return r.Refuse("check", "another device than the one checked", DeviceRefusal::Replaced,
                        fd);
    // Only a terminal device is a port (/dev/null fails here).
    struct termios found {};
    if (tcgetattr(fd, &found) != 0)
        return r.Failed("tcgetattr", fd);
    // No sharing: another program holding the port makes the open fail. Root
    // passes TIOCEXCL, so an exclusive mark already set counts as held too.
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        errno = EBUSY;
        return r.Refuse("TIOCGEXCL", "held exclusively by another program", DeviceRefusal::Held,
                        fd);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return r.Failed("flock", fd);
    if (ioctl(fd, TIOCEXCL) != 0)
        return r.Failed("TIOCEXCL", fd);
    if (saved)
        *saved = found;
    return fd;
}

void CloseSerialDevice(int fd) {
    if (fd < 0)
        return;
    ioctl(fd, TIOCNXCL);
    ::close(fd); // also releases the flock
}
