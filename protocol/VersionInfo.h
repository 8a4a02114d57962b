// Version texts of the compatibility check.
#pragma once

#include <string>

extern const std::string g_strDevSeries;  // "DO-ZI1": the device series this software supports
extern const std::string g_strSoftPrefix; // "QZ-SV"; constants, the same for every session
extern const char* const kDevicePrefix;   // "QZ-DV": what a device's version text must contain
extern const char* const
    kSoftwareVersion; // "DA-RI1.01": this program's own version (window caption)

// Verdicts posted with WM_VERSION_RESULT.
enum VersionVerdict : int {
    VERSION_NO_PREFIX = -1,
    VERSION_OK = 0,
    VERSION_DEVICE_TOO_OLD = 1,
    VERSION_DEVICE_TOO_NEW = 2,
};
