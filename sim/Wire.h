// The frame layout as the device sees it. Kept apart from protocol/ on
// purpose: the simulator must not share the program's own framing code, or a
// fault there would be mirrored instead of caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kxsim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSync = 0x5A;
inline constexpr std::uint8_t kHeaderEnd = 0xAE;
inline constexpr std::uint8_t kEnd = 0xAA;

inline constexpr std::uint8_t kCmdSetState = 0xA1;
inline constexpr std::uint8_t kCmdQuery = 0xA2;
inline constexpr std::uint8_t kRspSetAck = 0x51;
inline constexpr std::uint8_t kRspReject = 0x52;
inline constexpr std::uint8_t kRspData = 0x53;
inline constexpr std::uint8_t kRspAck = 0x54;

inline constexpr std::uint8_t kSubjVersion = 1;
inline constexpr std::uint8_t kSubjState = 2;

inline constexpr std::size_t kOffCmd = 4;
inline constexpr std::size_t kOffLink = 5;
inline constexpr std::size_t kOffNonce = 6;
inline constexpr std::size_t kOffEcho = 8;
inline constexpr std::size_t kOffSubject = 9;
inline constexpr std::size_t kOffArg = 10;
inline constexpr std::size_t kOffLength = 11;
inline constexpr std::size_t kOffPayload = 12;

inline constexpr std::size_t kStateSize = 15;
// A request must end before byte 112 of the program's 138-byte buffers.
inline constexpr std::uint8_t kMaxRequestLength = 98;

// XOR of bytes 4 .. 11+Length of a frame whose Length byte is in place.
inline std::uint8_t XorCheck(const Bytes& frame) {
    std::uint8_t x = 0;
    const std::size_t last = kOffPayload + frame[kOffLength];
    for (std::size_t i = kOffCmd; i < last && i < frame.size(); ++i)
        x ^= frame[i];
    return x;
}

} // namespace kxsim
