// What the device last told about itself, read from its session under
// m_csComm: the caller must not hold it.
#pragma once

#include <string>

class CSession;

// The device's version text: the version reply's payload up to its first
// zero byte, without the host flag. Anything but printable ASCII shows as
// '?', so a broken device cannot garble a terminal or a log.
std::string DeviceVersionText(const CSession& session);
// The host flag of the last version reply.
bool DeviceVersionHost(const CSession& session);
// The state last exchanged with the device: path 0 A<->C, 1 B<->C.
void DeviceReportedState(const CSession& session, int& path, bool& host);
