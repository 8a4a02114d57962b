// The command line: the two registration switches kept from the COM-server
// start-up, and the run options of this port (--lang, --ip).
#pragma once

#include <optional>
#include <string>
#include <vector>

enum class RegSwitch { None, Register, Unregister };

// The arguments joined by single blanks, program path first: the whole line as
// the system would hand it over.
std::string JoinCommandLine(const std::vector<std::string>& args);

// Finds "RegServer" or "UnregServer" after a "-" or "/". The whole rest of the
// line after that character is compared (case-insensitive), so a switch counts
// only as the very last thing on the line. After a miss the search for the
// next "-" or "/" restarts at the candidate's first character.
RegSwitch ScanRegistrationSwitch(const std::string& commandLine);

struct RunOptions {
    std::optional<int> english;           // --lang=en (1) or --lang=zh (0)
    std::optional<std::string> ipAddress; // --ip=ADDRESS, a dotted IPv4 address
    std::vector<std::string> problems;    // options that were given but not usable
};

// Reads --lang= and --ip=; every other argument is ignored.
RunOptions ParseRunOptions(const std::vector<std::string>& args);

// Four decimal fields 0..255 separated by dots, nothing else.
bool IsDottedIpv4(const std::string& text);
