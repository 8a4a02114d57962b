// Command line and environment of kx507ctl.
#pragma once

#include "connection/LinkEnvironment.h"
#include "connection/LinkKinds.h"

#include <string>
#include <vector>

using CtlLink = LinkType;
enum class CtlCommand { None, Status, Switch, Toggle, Version, Watch, Codes, Doctor };

struct CtlOptions {
    CtlLink link = CtlLink::None;
    std::string target; // serial port name or IPv4 address text
    int netPort = 0;    // the port of --net ADDRESS:PORT; 0: the environment's
    bool english = false;
    bool json = false;
    bool trace = false; // every frame on stderr
    double timeoutSeconds = 30.0;
    CtlCommand command = CtlCommand::None;
    int switchPath = -1; // switch: 0 A<->C, 1 B<->C
    bool help = false;
    bool version = false; // --version
};

struct CtlParseResult {
    bool ok = false;
    CtlOptions options; // as far as it was read: the language and --json hold even on failure
    std::string error;  // one line, in the language the arguments asked for
};

// args without the program name. A repeated option: the last one wins.
// --help (or --version) anywhere wins over every other error.
CtlParseResult ParseCtlOptions(const std::vector<std::string>& args);

// The command's name as typed ("status", ...); "" for none.
const char* CtlCommandName(CtlCommand command);

// Testing aids from the environment, shared with the other programs.
using CtlEnvironment = LinkEnvironment;
inline bool ParseCtlEnvironment(const char* timeScale, const char* netPort, CtlEnvironment& env,
                                std::string& error) {
    return ParseLinkEnvironment(timeScale, netPort, env, error);
}

// The usage text in the language of `english`.
std::string CtlHelpText(bool english);
