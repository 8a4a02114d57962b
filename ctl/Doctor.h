// kx507ctl doctor: why a link may not open on this machine for this user,
// with the fix for each finding. Reads the system only (sysfs, /dev, the group
// file, /proc, the udev rules folders); opens no port. Every root is
// injectable, and so is the user, so that tests run on fixture trees.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct DoctorUser {
    uid_t uid = 0;
    std::string name;
    std::vector<gid_t> groups; // the groups of this login session, the primary one included
};

struct SystemRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string groupFile = "/etc/group";
    std::string proc = "/proc";
    std::vector<std::string> rulesDirs = {"/usr/lib/udev/rules.d", "/lib/udev/rules.d",
                                          "/etc/udev/rules.d"};
    std::optional<DoctorUser> user; // unset: the user running the program
};

// The udev rule the program's package installs.
inline constexpr const char* kUdevRuleName = "70-kx507.rules";

struct DoctorFinding {
    std::string id;      // "port-access", "group-session", "console", "modem-manager", ...
    bool blocking;       // keeps a link from opening
    std::string subject; // the device path or program it is about; may be empty
    std::string message;
    std::string fix;
};

struct DoctorPort {
    std::string path; // /dev/ttyUSB0
    std::vector<std::string> byId;
    bool onUsb = false;
    std::string description;
    std::string owner, group; // names, or numbers where none is known
    unsigned mode = 0;        // permission bits
    bool mayOpen = false;
    bool console = false;
};

struct DoctorHid {
    std::string path; // /dev/hidraw0
    std::string owner, group;
    unsigned mode = 0;
    bool exists = false;
    bool mayOpen = false;
};

struct DoctorReport {
    std::string user;
    std::vector<DoctorPort> ports;
    std::vector<DoctorHid> hid; // the switcher's USB identity only
    std::string rulePath;       // where the udev rule was found; empty: not installed
    std::vector<std::pair<std::string, int>> services; // name, pid
    std::vector<DoctorFinding> findings;
    bool Blocked() const;
};

// Texts in the language of g_bEnglish.
DoctorReport Diagnose(const SystemRoots& roots);
std::string DoctorText(const DoctorReport& report);
std::string DoctorJson(const DoctorReport& report, int exitCode);
