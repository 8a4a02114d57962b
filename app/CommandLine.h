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
    bool help = false;                    // --help or -h: the usage, no window
    bool version = false;                 // --version: the version, no window
    std::vector<std::string> problems;    // options that were given but not usable
};

// Reads --lang=, --ip=, --help (-h) and --version; every other argument is
// ignored.
RunOptions ParseRunOptions(const std::vector<std::string>& args);

// What --help prints, in the given language; defaultIp is the address the
// network box starts with.
std::string UsageText(bool english, const std::string& defaultIp);

// Whether Qt's platform (QT_QPA_PLATFORM, a ';' list whose entries may carry
// ":options"; null or empty means the default, which is xcb or wayland) finds
// a display: xcb needs DISPLAY, wayland WAYLAND_DISPLAY, the others (offscreen,
// vnc, eglfs ...) none. Null or empty variables count as unset.
bool DisplayAvailable(const char* platform, const char* display, const char* waylandDisplay);

// The message of a start without a display, in the given language.
std::string NoDisplayText(bool english);

// Four decimal fields 0..255 separated by dots, nothing else.
bool IsDottedIpv4(const std::string& text);
