#include "sim/RequestParser.h"

namespace kxsim {

void RequestParser::Reset() {
    m_rx.clear();
    m_syncCount = 0;
}

void RequestParser::Take(const std::uint8_t* data, std::size_t size,
                         std::vector<ParsedFrame>& out) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (m_syncCount < 3) {
            // Three 0x5A in a row; anything else starts the hunt again.
            m_syncCount = (b == kSync) ? m_syncCount + 1 : 0;
            if (m_syncCount == 3)
                m_rx.assign(3, kSync);
            continue;
        }
        // More 0x5A right after the sync: the real header is still to come,
        // so a stray 0x5A in front of a frame does not cost the frame.
        if (m_rx.size() == 3 && b == kSync)
            continue;
        m_rx.push_back(b);
        if (m_rx.size() == kOffLength + 1 && b > kMaxRequestLength) {
            // Would not fit any buffer of the program: refused before reading on.
            out.push_back({m_rx, false});
            Reset();
            continue;
        }
        if (m_rx.size() <= kOffLength || m_rx.size() < m_rx[kOffLength] + 14u)
            continue;
        const std::size_t n = m_rx[kOffLength];
        const bool good = m_rx[13 + n] == kEnd && m_rx[12 + n] == XorCheck(m_rx);
        out.push_back({m_rx, good});
        Reset();
    }
}

} // namespace kxsim
