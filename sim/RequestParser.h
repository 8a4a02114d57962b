// Reassembles request frames from a byte stream, the device's way: three 0x5A
// in a row, the Length byte, then Length + 2 more bytes. One per connection,
// so two transports of one device never mix their bytes.
#pragma once

#include "sim/Wire.h"

#include <vector>

namespace kxsim {

struct ParsedFrame {
    Bytes bytes; // from the first 0x5A; a refused oversize frame ends at its Length byte
    bool good;   // terminator 0xAA, XOR check right, Length at most kMaxRequestLength
};

class RequestParser {
public:
    RequestParser() { m_rx.reserve(kMaxRequestLength + 14); }
    // Appends every frame that a byte completes (good or not) to out.
    void Take(const std::uint8_t* data, std::size_t size, std::vector<ParsedFrame>& out);
    void Reset();
    bool Idle() const { return m_syncCount == 0; } // nothing partial held

private:
    Bytes m_rx;
    int m_syncCount = 0;
};

} // namespace kxsim
