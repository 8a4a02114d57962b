#include "FrameDecode.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>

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
constexpr std::size_t kOffArg = 10;
constexpr std::size_t kOffLength = 11;
constexpr std::size_t kOffPayload = 12;
// The program takes 15 bytes of a version reply, whatever its Length says;
// the last is the host flag.
constexpr std::size_t kVersionSize = 15;

// Every word of a decoding, per language.
struct Words {
    const char* commands[6]; // in the order of kCommandCodes
    const char* command;     // "command 0x77"
    const char* subjects[2]; // version, state
    const char* subject;     // "subject 0x03"
    const char* link;
    const char* nonce;
    const char* echo;
    const char* arg;
    const char* length;
    const char* host;
    const char* slave;
    const char* path; // "path 7"
    const char* checkOk;
    const char* checkBad; // "check bad (0x55, should be 0x54)": %s %s
    const char* badEnd;   // %s
    const char* after;    // %zu
    const char* noise;    // %zu
    const char* incomplete;
    const char* tooLong;      // %zu
    const char* rawNoise;     // %zu
    const char* rawTrailing;  // %zu
    const char* rawIgnored;   // %zu
    const char* writeFailed;  // appended
    const char* writePartial; // %zu %zu, appended
};

constexpr std::uint8_t kCommandCodes[6] = {kCmdSetState, kCmdQuery, kRspSetAck,
                                           kRspReject,   kRspData,  kRspAck};

constexpr Words kEnglish = {
    {"set", "query", "set ack", "reject", "data", "ack"},
    "command",
    {"version", "state"},
    "subject",
    "link",
    "nonce",
    "echo",
    "arg",
    "length",
    "host",
    "slave",
    "path",
    "check ok",
    "check bad (%s, should be %s)",
    "bad terminator %s",
    "%zu bytes after the frame",
    "%zu noise bytes, ",
    "incomplete frame",
    "refused: Length %zu is too long",
    "noise, %zu bytes skipped",
    "%zu bytes after the reply, dropped",
    "%zu bytes of a refused reply, ignored",
    ", write failed",
    ", write stopped after %zu of %zu bytes",
};

constexpr Words kChinese = {
    {"设置", "查询", "设置应答", "拒绝", "数据", "应答"},
    "命令",
    {"版本", "状态"},
    "主题",
    "链路",
    "随机数",
    "回显",
    "参数",
    "长度",
    "主机",
    "从机",
    "通路",
    "校验正确",
    "校验错误 (%s, 应为 %s)",
    "结束符错误 %s",
    "帧后多出 %zu 字节",
    "%zu 个杂散字节, ",
    "帧不完整",
    "拒收: 长度 %zu 超限",
    "杂散字节 %zu 个, 已跳过",
    "应答后多出 %zu 字节, 已丢弃",
    "被拒应答的 %zu 字节, 已忽略",
    ", 写入失败",
    ", 写入中断: %zu / %zu 字节",
};

const Words& WordsFor(DecodeLanguage language) {
    return language == DecodeLanguage::Chinese ? kChinese : kEnglish;
}

std::string Hex2(std::uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

template <typename... Args> std::string Format(const char* form, Args... args) {
    char text[128];
    std::snprintf(text, sizeof text, form, args...);
    return text;
}

std::string CommandName(const Words& w, std::uint8_t code) {
    for (std::size_t i = 0; i < std::size(kCommandCodes); ++i) {
        if (kCommandCodes[i] == code)
            return w.commands[i];
    }
    return std::string(w.command) + ' ' + Hex2(code);
}

std::string SubjectName(const Words& w, std::uint8_t code) {
    if (code == kSubjVersion)
        return w.subjects[0];
    if (code == kSubjState)
        return w.subjects[1];
    return std::string(w.subject) + ' ' + Hex2(code);
}

// The payload as the program reads it. A version reply is text, whatever its
// Length (bytes past the Length read as zero, as in the program's buffer); a
// state, set or reported, is path and role; every other payload is not read.
std::string PayloadText(const Words& w, const std::uint8_t* f, std::size_t n) {
    const std::uint8_t* p = f + kOffPayload;
    const std::uint8_t cmd = f[kOffCmd];
    const std::uint8_t subject = f[kOffSubject];
    if (cmd == kRspData && subject == kSubjVersion) {
        std::string version;
        for (std::size_t i = 0; i < kVersionSize - 1 && i < n && p[i] != 0; ++i)
            version += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '?';
        const bool host = n >= kVersionSize && p[kVersionSize - 1] != 0;
        return ": \"" + version + "\", " + (host ? w.host : w.slave);
    }
    const bool state = (cmd == kRspData || cmd == kCmdSetState) && subject == kSubjState;
    if (!state || n == 0)
        return {};
    std::string text = p[0] == 0   ? "A<->C"
                       : p[0] == 1 ? "B<->C"
                                   : std::string(w.path) + ' ' + std::to_string(p[0]);
    if (n >= 2)
        text += std::string(", ") + (p[1] ? w.host : w.slave);
    return ": " + text;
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

std::string DescribeFrame(const std::uint8_t* all, std::size_t count, FrameDirection direction,
                          DecodeLanguage language) {
    const Words& w = WordsFor(language);
    std::size_t start = 0;
    while (start + 2 < count &&
           !(all[start] == kSync && all[start + 1] == kSync && all[start + 2] == kSync))
        ++start;
    std::string text = start ? Format(w.noise, start) : std::string();
    const std::uint8_t* f = all + start;
    const std::size_t size = start < count ? count - start : 0;
    if (size < kOffPayload)
        return text + w.incomplete;
    const std::size_t n = f[kOffLength];
    // The receiving side refuses such a frame at its Length byte, whole or not.
    const std::size_t limit =
        direction == FrameDirection::Sent ? kMaxRequestLength : kMaxReplyLength;
    if (n > limit)
        return text + Format(w.tooLong, n);
    if (size < n + 14)
        return text + w.incomplete;

    const std::uint8_t cmd = f[kOffCmd];
    text += CommandName(w, cmd);
    if (cmd == kCmdQuery || cmd == kRspData || cmd == kCmdSetState)
        text += ' ' + SubjectName(w, f[kOffSubject]);
    text += std::string(", ") + w.link + ' ' + std::to_string(f[kOffLink]) + ", " + w.nonce + ' ' +
            std::to_string(f[kOffNonce]) + ", " + w.echo + ' ' + std::to_string(f[kOffEcho]) +
            ", " + w.arg + ' ' + std::to_string(f[kOffArg]) + ", " + w.length + ' ' +
            std::to_string(n);
    text += PayloadText(w, f, n);

    std::uint8_t x = 0;
    for (std::size_t i = kOffCmd; i < kOffPayload + n; ++i)
        x ^= f[i];
    const std::uint8_t check = f[kOffPayload + n];
    text += ", ";
    text += check == x ? std::string(w.checkOk)
                       : Format(w.checkBad, Hex2(check).c_str(), Hex2(x).c_str());
    if (f[kOffPayload + n + 1] != kEnd)
        text += ", " + Format(w.badEnd, Hex2(f[kOffPayload + n + 1]).c_str());
    if (size > n + 14)
        text += ", " + Format(w.after, size - n - 14);
    return text;
}

std::string DescribeWire(const std::uint8_t* bytes, std::size_t count, FrameDirection direction,
                         WireNote note, std::size_t written, DecodeLanguage language) {
    const Words& w = WordsFor(language);
    switch (note) {
    case WireNote::Noise:
        return Format(w.rawNoise, count);
    case WireNote::Trailing:
        return Format(w.rawTrailing, count);
    case WireNote::Ignored:
        return Format(w.rawIgnored, count);
    case WireNote::WriteFailed:
        return DescribeFrame(bytes, count, direction, language) + w.writeFailed;
    case WireNote::WritePartial:
        return DescribeFrame(bytes, count, direction, language) +
               Format(w.writePartial, written, count);
    case WireNote::Frame:
    case WireNote::Oversize:
        break;
    }
    return DescribeFrame(bytes, count, direction, language);
}

std::string WireTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()) % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(ms.count()));
    return stamp;
}

std::string FrameLine(std::chrono::system_clock::time_point when, FrameDirection direction,
                      std::string_view linkName, const std::uint8_t* bytes, std::size_t count,
                      DecodeLanguage language, WireNote note, std::size_t written) {
    return WireTime(when) + ' ' + std::string(linkName) +
           (direction == FrameDirection::Sent ? " -> " : " <- ") +
           FrameHex(bytes, note == WireNote::WritePartial ? std::min(written, count) : count) +
           " | " + DescribeWire(bytes, count, direction, note, written, language);
}
