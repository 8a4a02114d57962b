/*
 * Holds the fixed version texts and prefixes of the compatibility check.
 */
#include "VersionInfo.h"

const std::string g_strDevSeries = "DO-ZI1";
const std::string g_strSoftPrefix = "QZ-SV";
const char* const kDevicePrefix = "QZ-DV";
const char* const kSoftwareVersion = "DA-RI1.01";
