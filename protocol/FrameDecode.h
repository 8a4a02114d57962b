// One text form of a frame on the wire, shared by everything that shows
// traffic: the simulator's --verbose, kx507ctl --trace and the window's
// traffic view. Needs nothing but the standard library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

enum class FrameDirection { Sent, Received };

// "5A 5A 5A AE ..."
std::string FrameHex(const std::uint8_t* bytes, std::size_t count);

// The decoding of one frame, e.g. "query version, link 1, nonce 0, echo 0,
// length 15, check ok" or "data state, link 3, nonce 42, echo 0, length 15:
// B<->C, host, check ok". Noise before the sync is counted; a frame that is
// cut short or too long says so; a wrong check byte or terminator is named.
std::string DescribeFrame(const std::uint8_t* bytes, std::size_t count);

// "serial", "usb", "net", or "link N".
std::string LinkKindName(int kind);

// One trace line, without the newline:
// "HH:MM:SS.mmm net -> 5A 5A ... | query state, link 3, ..., check ok"
// ("->" sent to the device, "<-" received from it).
std::string FrameLine(std::chrono::system_clock::time_point when, FrameDirection direction,
                      int linkKind, const std::uint8_t* bytes, std::size_t count);
