// Command line of kx507-sim.
#pragma once

#include "sim/KxDevice.h"

#include <string>
#include <vector>

namespace kxsim {

struct SimOptions {
    bool tcp = true;
    std::string tcpAddress = "127.0.0.1";
    int tcpPort = 8899; // 0: any free port (the chosen one is printed)
    bool pty = false;
    std::string ptyLink; // symlink to the pty's slave, when given
    bool verbose = false;
    bool help = false;
    bool showVersion = false; // --version: the program's, not the device's
    Faults faults;
    bool host = true;
    int path = 0;
    std::string version = "QZ-DV1.02"; // the device's (--device-version)
};

// Parses argv[1..]. Returns false with error set on an unknown option, a
// missing or bad value, or a TCP address outside 127.0.0.0/8.
bool ParseSimOptions(const std::vector<std::string>& args, SimOptions& options, std::string& error);

// The --help text.
std::string SimUsage();

} // namespace kxsim
