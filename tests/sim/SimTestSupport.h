// Client side for the simulator tests: frames built and read here, with no
// code shared with the simulator or the program, so a framing fault in
// either shows up as a mismatch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

// A request frame: header, the given fields, payload, XOR check, 0xAA.
Bytes Request(std::uint8_t cmd, std::uint8_t subject, std::uint8_t link = 1, std::uint8_t nonce = 0,
              Bytes payload = Bytes(15, 0), std::uint8_t echo = 0);
Bytes VersionQuery(std::uint8_t link = 1, std::uint8_t nonce = 0);
Bytes StateQuery(std::uint8_t link = 1, std::uint8_t nonce = 0);
Bytes SetRequest(const Bytes& state, std::uint8_t link = 1, std::uint8_t nonce = 0);

// A reply read apart. ok: the frame is complete, ends in 0xAA, and its
// check byte is the XOR of bytes 4 .. 11+Length.
struct Reply {
    std::size_t noise = 0; // bytes before the three 0x5A
    Bytes frame;           // from the first 0x5A
    bool ok = false;
    std::uint8_t Code() const { return frame.at(4); }
    std::uint8_t Link() const { return frame.at(5); }
    std::uint8_t Nonce() const { return frame.at(6); }
    std::uint8_t Echo() const { return frame.at(8); }
    std::uint8_t Subject() const { return frame.at(9); }
    std::uint8_t Arg() const { return frame.at(10); }
    std::size_t Length() const { return frame.at(11); }
    Bytes Payload() const {
        return Bytes(frame.begin() + 12, frame.begin() + 12 + static_cast<long>(Length()));
    }
};
Reply Decode(const Bytes& bytes);

// Reads one reply from a non-blocking descriptor: skips to three 0x5A,
// then reads Length + 14 bytes. frame stays empty when none came within
// timeoutMs or the descriptor failed (errnoOut tells which).
Reply ReadReply(int fd, int timeoutMs, int* errnoOut = nullptr);
bool WriteAll(int fd, const Bytes& bytes);

// A non-blocking TCP connection to address:port; -1 on failure.
int ConnectTcp(const std::string& address, int port);
// Opens a pty slave (or a symlink to one) non-blocking and raw; -1 on failure.
int OpenPtySlave(const std::string& path);
// True when the peer closed the connection (a read returns 0 or fails)
// within timeoutMs, with no data before.
bool PeerClosed(int fd, int timeoutMs);

} // namespace simtest
