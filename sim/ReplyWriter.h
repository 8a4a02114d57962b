// Writes a reply to a descriptor the way the fault controls ask: whole, or in
// chunks of k bytes with a pause between them. Every wait also watches a
// stop descriptor, so a server stops promptly even in the middle of a slow reply.
#pragma once

#include "sim/KxDevice.h"

namespace kxsim {

enum class WriteResult { Sent, Failed, Stopped };

// How long a write may wait for a peer that does not read before the reply is
// given up (a full pty or socket buffer).
inline constexpr int kWriteStallMs = 2000;

// stopFd becomes readable when the server stops. A socket is written with
// MSG_NOSIGNAL, so a vanished peer is a Failed result, not a SIGPIPE.
WriteResult WriteReply(int fd, const Bytes& reply, const Faults& faults, int stopFd);

// Waits up to ms for stopFd; true when it became readable (stop asked).
bool WaitForStop(int stopFd, int ms);

} // namespace kxsim
