// Command line and environment of kx507ctl.
#pragma once

#include "connection/LinkEnvironment.h"

#include <string>
#include <vector>

enum class CtlLink { None, Serial, Usb, Net };
enum class CtlCommand { None, Status, Switch, Toggle, Version, Watch, Codes };

struct CtlOptions {
    CtlLink link = CtlLink::None;
    std::string target; // serial port name or IPv4 address text
    bool english = false;
    bool json = false;
    double timeoutSeconds = 30.0;
    CtlCommand command = CtlCommand::None;
    int switchPath = -1; // switch: 0 A<->C, 1 B<->C
    bool help = false;
};

struct CtlParseResult {
    bool ok = false;
    CtlOptions options;
    std::string error; // one line, in the language the arguments asked for
};

// args without the program name. --help anywhere wins over every other error.
CtlParseResult ParseCtlOptions(const std::vector<std::string>& args);

// Testing aids from the environment, shared with the other programs.
using CtlEnvironment = LinkEnvironment;
inline bool ParseCtlEnvironment(const char* timeScale, const char* netPort, CtlEnvironment& env,
                                std::string& error) {
    return ParseLinkEnvironment(timeScale, netPort, env, error);
}

std::string CtlHelpText();
