/*
 * Turns raw frame bytes into text for verbose logging. HexBytes prints each byte as two hex
 * digits. DescribeFrame skips bytes up to the first run of three sync bytes, then checks that a
 * whole frame follows: 12 header bytes, n payload bytes, a check byte and an end byte, as
 * KxDevice::MakeReply lays them out. It then names the command and subject through the tables
 * below, adds the header fields and a short payload summary, and flags a wrong terminator or check
 * byte.
 */
#include "sim/FrameText.h"

#include <algorithm>
#include <cstdio>

namespace kxsim {

namespace {

// Pairs a wire code with the name DescribeFrame prints for it.
struct Named {
    std::uint8_t code;
    const char* name;
};

constexpr Named kCommands[] = {{kCmdSetState, "set"},   {kCmdQuery, "query"},
                               {kRspSetAck, "set ack"}, {kRspReject, "reject"},
                               {kRspData, "data"},      {kRspAck, "ack"}};
constexpr Named kSubjects[] = {{kSubjVersion, "version"}, {kSubjState, "state"}};

// The name of a code, or "<what> 0xNN" for one without.
template <std::size_t N>
std::string NameOf(const Named (&names)[N], std::uint8_t code, const char* what) {
    for (const Named& n : names) {
        if (n.code == code)
            return n.name;
    }
    // 32 bytes hold "command 0xNN" or "subject 0xNN" with room to spare; snprintf would truncate a
    // longer label rather than overrun.
    char text[32];
    std::snprintf(text, sizeof text, "%s 0x%02X", what, code);
    return text;
}

} // namespace

std::string HexBytes(const Bytes& bytes) {
    std::string text;
    // Each byte takes at most three characters: a space and two digits.
    text.reserve(bytes.size() * 3);
    char hex[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The first byte gets no leading space; hex[4] holds " XX" plus its terminator.
        std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", bytes[i]);
        text += hex;
    }
    return text;
}

std::string DescribeFrame(const Bytes& all) {
    std::size_t start = 0;
    // Stops at the first triple sync, or once fewer than three bytes remain. A 10-byte buffer with
    // no sync ends with start 8, so the text reads "8 noise bytes, incomplete frame".
    while (start + 2 < all.size() &&
           !(all[start] == kSync && all[start + 1] == kSync && all[start + 2] == kSync))
        ++start;
    std::string prefix = start ? std::to_string(start) + " noise bytes, " : std::string();
    const Bytes f(all.begin() + static_cast<std::ptrdiff_t>(std::min(start, all.size())),
                  all.end());
    if (f.size() < kOffPayload)
        return prefix + "incomplete frame";
    const std::size_t n = f[kOffLength];
    // An over-long Length is reported only while the frame is still short of n + 14 bytes; a
    // complete oversized frame is decoded like any other.
    if (n > kMaxRequestLength && f.size() < n + 14)
        return prefix + "refused: Length " + std::to_string(n) + " is too long";
    if (f.size() < n + 14)
        return prefix + "incomplete frame";

    std::string text = prefix + NameOf(kCommands, f[kOffCmd], "command");
    // Only these three commands carry a subject worth naming; acks and rejects show just the
    // command.
    if (f[kOffCmd] == kCmdQuery || f[kOffCmd] == kRspData || f[kOffCmd] == kCmdSetState) {
        // Appended in two steps: GCC 12 at -O3 warns (-Wrestrict, a false
        // positive) on " " + std::string, which breaks Release -Werror builds.
        text += ' ';
        text += NameOf(kSubjects, f[kOffSubject], "subject");
    }
    text += ", link " + std::to_string(f[kOffLink]) + ", nonce " + std::to_string(f[kOffNonce]) +
            ", echo " + std::to_string(f[kOffEcho]) + ", length " + std::to_string(n);

    const std::uint8_t* p = f.data() + kOffPayload;
    // A version reply packs up to kStateSize - 1 text bytes, ending at the first zero, and puts
    // the host flag in its last byte. Unprintable bytes are shown as '?'.
    if (f[kOffCmd] == kRspData && f[kOffSubject] == kSubjVersion && n >= kStateSize) {
        std::string version;
        for (std::size_t i = 0; i < kStateSize - 1 && p[i] != 0; ++i)
            version += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '?';
        text += ": \"" + version + "\", " + (p[kStateSize - 1] ? "host" : "slave");
    } else if (f[kOffCmd] != kCmdQuery && n >= 2) {
        text += std::string(": ") +
                (p[0] == 0   ? "A<->C"
                 : p[0] == 1 ? "B<->C"
                             : "path " + std::to_string(p[0])) +
                ", " + (p[1] ? "host" : "slave");
    }
    // For a frame of n + 14 bytes, the end byte sits at 13 + n and the check byte just before it.
    if (f[13 + n] != kEnd)
        text += " [bad terminator]";
    if (f[12 + n] != XorCheck(f))
        text += " [bad check]";
    return text;
}

} // namespace kxsim
