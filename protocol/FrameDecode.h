// One text form of a frame on the wire, shared by everything that shows
// traffic: the simulator's --verbose, kx507ctl --trace and the window's
// traffic view. Needs nothing but the standard library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class FrameDirection { Sent, Received };

// The language of a decoding; the hex, the numbers and the link names stay.
enum class DecodeLanguage { English, Chinese };

// The longest payload each direction carries: a frame must end before byte
// 112 of the program's frame buffers. A request is built there whole, check
// and terminator included; a reply's check and terminator are kept apart.
constexpr std::size_t kMaxRequestLength = 98;
constexpr std::size_t kMaxReplyLength = 100;

// "5A 5A 5A AE ..."
std::string FrameHex(const std::uint8_t* bytes, std::size_t count);

// The decoding of one frame, e.g. "query version, link 1, nonce 0, echo 0,
// arg 1, length 15, check ok" or "data state, link 3, nonce 42, echo 0,
// arg 1, length 15: B<->C, host, check ok". The payload is read the way the
// program reads it: a version reply as its text, a state as path and role,
// anything else not at all. Noise before the sync is counted; a frame that is
// cut short, or longer than its direction allows, says so; a wrong check
// byte or terminator is named.
std::string DescribeFrame(const std::uint8_t* bytes, std::size_t count, FrameDirection direction,
                          DecodeLanguage language = DecodeLanguage::English);

// What a run of bytes on the wire is, beside a whole frame.
enum class WireNote {
    Frame,        // a frame as written, or a reply as assembled
    Noise,        // bytes before a reply's sync, skipped
    Trailing,     // bytes after a complete reply in the same read, dropped
    Oversize,     // a reply refused at its Length byte, with what came with it
    Ignored,      // bytes of a refused reply, ignored until the link resets
    WriteFailed,  // a frame whose write failed: nothing went
    WritePartial, // a frame whose write stopped part-way
};

// The decoding of a run of bytes: DescribeFrame for a frame (with the fate
// of its write), a count for raw bytes. written: how many bytes of a
// WritePartial frame went.
std::string DescribeWire(const std::uint8_t* bytes, std::size_t count, FrameDirection direction,
                         WireNote note, std::size_t written = 0,
                         DecodeLanguage language = DecodeLanguage::English);

// "HH:MM:SS.mmm", local time: the start of every trace line.
std::string WireTime(std::chrono::system_clock::time_point when);

// One trace line, without the newline:
// "HH:MM:SS.mmm net -> 5A 5A ... | query state, link 3, ..., check ok"
// ("->" sent to the device, "<-" received from it). linkName: the link's
// name as the programs' options call it. The hex is what crossed the wire: of
// a WritePartial frame only the bytes that went.
std::string FrameLine(std::chrono::system_clock::time_point when, FrameDirection direction,
                      std::string_view linkName, const std::uint8_t* bytes, std::size_t count,
                      DecodeLanguage language = DecodeLanguage::English,
                      WireNote note = WireNote::Frame, std::size_t written = 0);
