// Opening a serial terminal device the careful way: only a serial-capable
// terminal, never the system console, exclusively, and the device that was
// checked is the one that is opened. The serial link opens its port with it;
// discovery probes ports with it, so that both refuse the same ports.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct termios;

// Whether a character device number is one the link may open: a pseudo-terminal
// slave, or a tty-class device that is not the console, the controlling
// terminal or a virtual console.
bool IsSerialDeviceNumber(dev_t number, const std::string& sysfsRoot = "/sys");

// The ttys the kernel writes its console to now (class/tty/console/active
// under sysfsRoot), for example {"tty0", "ttyS0"}; empty when unknown.
std::vector<std::string> ActiveConsoleNames(const std::string& sysfsRoot);
// Whether number is the device of one of those ttys: a serial console that
// frames sent at 9600 baud would garble.
bool IsActiveConsole(dev_t number, const std::string& sysfsRoot);

// Opens path for reading and writing, non-blocking, without making it the
// controlling terminal, and takes it for this program alone. Returns the
// descriptor, with the terminal's settings as found in *saved when saved is
// not null; -1 when any step fails, after one trace line that names the
// step and its cause, prefixed by who, and with the cause in words a user can
// act on in *cause when cause is not null. afterCheck, when set, runs between
// the checks of the path and the open (tests swap the device there).
int OpenSerialDevice(const char* who, const std::string& path, const std::string& sysfsRoot,
                     struct termios* saved, const std::function<void()>& afterCheck = {},
                     std::string* cause = nullptr);
// Gives up the exclusive use and closes the descriptor.
void CloseSerialDevice(int fd);
