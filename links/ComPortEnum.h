// Serial port discovery: a read-only walk of the tty class in sysfs. Never
// opens a port unless asked to drop the ports that cannot be opened.
#pragma once

#include "platform/Win32Types.h"

#include <stdexcept>
#include <string>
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
void EnumerateComPorts(ComPortList& list, BOOL dropUnopenable,
                       const std::string& sysfsRoot = "/sys", const std::string& devRoot = "/dev");
