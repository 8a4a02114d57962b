#include "FrameDecode.h"

#include <cstdio>
#include <ctime>

namespace {

// The wire layout, spelled out here so that this file needs no other part of
// the protocol code (the simulator links it on its own).
constexpr std::uint8_t kSync = 0x5A;
constexpr std::uint8_t kEnd = 0xAA;
constexpr std::uint8_t kCmdSetState = 0xA1;
constexpr std::uint8_t kCmdQuery = 0xA2;
constexpr std::uint8_t kRspSetAck = 0x51;
constexpr std::uint8_t kRspReject = 0x52;
constexpr std::uint8_t kRspData = 0x53;
constexpr std::uint8_t kRspAck = 0x54;
constexpr std::uint8_t kSubjVersion = 1;
constexpr std::uint8_t kSubjState = 2;
constexpr std::size_t kOffCmd = 4;
constexpr std::size_t kOffLink = 5;
constexpr std::size_t kOffNonce = 6;
constexpr std::size_t kOffEcho = 8;
constexpr std::size_t kOffSubject = 9;
constexpr std::size_t kOffLength = 11;
constexpr std::size_t kOffPayload = 12;
constexpr std::size_t kStateSize = 15;
// A frame must end before byte 112 of the program's frame buffers.
constexpr std::size_t kMaxLength = 98;

struct Named {
    std::uint8_t code;
    const char* name;
};

constexpr Named kCommands[] = {{kCmdSetState, "set"},   {kCmdQuery, "query"},
                               {kRspSetAck, "set ack"}, {kRspReject, "reject"},
                               {kRspData, "data"},      {kRspAck, "ack"}};
constexpr Named kSubjects[] = {{kSubjVersion, "version"}, {kSubjState, "state"}};

template <std::size_t N>
std::string NameOf(const Named (&names)[N], std::uint8_t code, const char* what) {
    for (const Named& n : names) {
        if (n.code == code)
            return n.name;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%s 0x%02X", what, code);
    return text;
}

std::string Hex2(std::uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

// The payload as the device means it: the version text, or path and role.
std::string PayloadText(const std::uint8_t* f, std::size_t n) {
    const std::uint8_t* p = f + kOffPayload;
    const std::uint8_t cmd = f[kOffCmd];
    if (cmd == kRspData && f[kOffSubject] == kSubjVersion && n >= kStateSize) {
        std::string version;
        for (std::size_t i = 0; i < kStateSize - 1 && p[i] != 0; ++i)
            version += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '?';
        return ": \"" + version + "\", " + (p[kStateSize - 1] ? "host" : "slave");
    }
    if (cmd != kCmdQuery && n >= 2) {
        std::string path = p[0] == 0   ? "A<->C"
                           : p[0] == 1 ? "B<->C"
                                       : "path " + std::to_string(p[0]);
        return ": " + path + ", " + (p[1] ? "host" : "slave");
    }
    return {};
}

} // namespace

std::string FrameHex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    text.reserve(count * 3);
    char hex[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", bytes[i]);
        text += hex;
    }
    return text;
}

std::string DescribeFrame(const std::uint8_t* all, std::size_t count) {
    std::size_t start = 0;
    while (start + 2 < count &&
           !(all[start] == kSync && all[start + 1] == kSync && all[start + 2] == kSync))
        ++start;
    std::string text = start ? std::to_string(start) + " noise bytes, " : std::string();
    const std::uint8_t* f = all + start;
    const std::size_t size = start < count ? count - start : 0;
    if (size < kOffPayload)
        return text + "incomplete frame";
    const std::size_t n = f[kOffLength];
    if (n > kMaxLength && size < n + 14)
        return text + "refused: Length " + std::to_string(n) + " is too long";
    if (size < n + 14)
        return text + "incomplete frame";

    const std::uint8_t cmd = f[kOffCmd];
    text += NameOf(kCommands, cmd, "command");
    if (cmd == kCmdQuery || cmd == kRspData || cmd == kCmdSetState) {
        text += ' ';
        text += NameOf(kSubjects, f[kOffSubject], "subject");
    }
    text += ", link " + std::to_string(f[kOffLink]) + ", nonce " + std::to_string(f[kOffNonce]) +
            ", echo " + std::to_string(f[kOffEcho]) + ", length " + std::to_string(n);
    text += PayloadText(f, n);

    std::uint8_t x = 0;
    for (std::size_t i = kOffCmd; i < kOffPayload + n; ++i)
        x ^= f[i];
    const std::uint8_t check = f[kOffPayload + n];
    if (check == x)
        text += ", check ok";
    else
        text += ", check bad (" + Hex2(check) + ", should be " + Hex2(x) + ")";
    if (f[kOffPayload + n + 1] != kEnd)
        text += ", bad terminator " + Hex2(f[kOffPayload + n + 1]);
    if (size > n + 14)
        text += ", " + std::to_string(size - n - 14) + " bytes after the frame";
    return text;
}

std::string LinkKindName(int kind) {
    switch (kind) {
    case 1:
        return "serial";
    case 2:
        return "usb";
    case 3:
        return "net";
    default:
        return "link " + std::to_string(kind);
    }
}

std::string FrameLine(std::chrono::system_clock::time_point when, FrameDirection direction,
                      int linkKind, const std::uint8_t* bytes, std::size_t count) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()) % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(ms.count()));
    return std::string(stamp) + ' ' + LinkKindName(linkKind) +
           (direction == FrameDirection::Sent ? " -> " : " <- ") + FrameHex(bytes, count) + " | " +
           DescribeFrame(bytes, count);
}
