// Serial port discovery: a read-only walk of the tty class in sysfs. Never
// opens a port unless asked to drop the ports that cannot be opened.
#pragma once

#include "platform/Win32Types.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

struct ComPortEntry {
    std::string strDevicePath;  // opens the port, e.g. /dev/ttyUSB0
    std::string strComName;     // empty on this path of discovery
    std::string strDisplayName; // e.g. ttyUSB0
    BOOL bOnUsb = FALSE;
    std::string strDescription;
};

using ComPortList = std::vector<ComPortEntry>;

// Raised with an English message text.
class ComPortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Empties and fills list. sysfsRoot and devRoot are injectable for tests.
// A failure raises ComPortError; the ports found before it stay in the list.
// The system console is never listed. With dropUnopenable, a port is kept
// only when it opens as the serial link opens it (exclusively).
void EnumerateComPorts(ComPortList& list, BOOL dropUnopenable,
                       const std::string& sysfsRoot = "/sys", const std::string& devRoot = "/dev");

// The names in the class/tty folder, in the order read; ec set when the
// listing failed, with the names read until then.
std::vector<std::string> ListTtyClass(const std::string& classDir, std::error_code& ec);
using TtyClassLister =
    std::function<std::vector<std::string>(const std::string& classDir, std::error_code& ec)>;
// The same walk over another listing (tests break one off part-way).
void EnumerateComPortsWith(ComPortList& list, BOOL dropUnopenable, const std::string& sysfsRoot,
                           const std::string& devRoot, const TtyClassLister& lister);
