// Writes a reply to a descriptor the way the fault controls ask: whole, or in
// chunks of k bytes with a pause between them.
#pragma once

#include "KxDevice.h"

#include <atomic>

namespace kxsim {

// Returns false when the descriptor failed (peer gone). Stops early when
// `stop` is set. Handles partial and non-blocking writes.
bool WriteReply(int fd, const Bytes& reply, const Faults& faults, const std::atomic<bool>& stop);

// Writes all bytes, waiting for the descriptor to drain when it is non-blocking.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, const std::atomic<bool>& stop);

} // namespace kxsim
