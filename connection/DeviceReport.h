// What the device last told about itself, read from the shared protocol state
// under g_csComm: the caller must not hold it.
#pragma once

#include <string>

// The device's version text: the version reply's payload up to its first
// zero byte, without the host flag. Anything but printable ASCII shows as
// '?', so a broken device cannot garble a terminal or a log.
std::string DeviceVersionText();
// The host flag of the last version reply.
bool DeviceVersionHost();
// The state last exchanged with the device: path 0 A<->C, 1 B<->C.
void DeviceReportedState(int& path, bool& host);
