#include "KxDevice.h"

namespace kxsim {

namespace {

constexpr std::uint8_t kSync = 0x5A;
constexpr std::uint8_t kEnd = 0xAA;
constexpr std::size_t kStateSize = 15;
constexpr std::size_t kMaxRequestLength = 98; // a request must end before byte 112
constexpr std::uint8_t kOversizeLength = 120;

std::uint8_t Xor(const Bytes& frame, std::size_t from, std::size_t to) {
    std::uint8_t x = 0;
    for (std::size_t i = from; i < to; ++i)
        x ^= frame[i];
    return x;
}

} // namespace

KxDevice::KxDevice() : m_state(kStateSize, 0), m_version("QZ-DV1.02") {
    m_state[1] = 1;
}

void KxDevice::ResetParser() {
    std::lock_guard lock(m_mutex);
    m_rx.clear();
    m_syncCount = 0;
}

std::vector<Bytes> KxDevice::Feed(const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(m_mutex);
    std::vector<Bytes> replies;
    for (std::size_t k = 0; k < size; ++k) {
        const std::uint8_t b = data[k];
        if (m_syncCount < 3) {
            // Noise between the sync bytes is skipped, as the program does.
            if (b == kSync) {
                ++m_syncCount;
                m_rx.push_back(b);
            }
            continue;
        }
        m_rx.push_back(b);
        if (m_rx.size() == 12 && m_rx[11] > kMaxRequestLength) {
            ++m_counters.badRequests;
            m_rx.clear();
            m_syncCount = 0;
            continue;
        }
        if (m_rx.size() >= 12 && m_rx.size() == std::size_t(m_rx[11]) + 14) {
            Bytes frame;
            frame.swap(m_rx);
            m_syncCount = 0;
            for (auto& reply : HandleFrame(frame))
                replies.push_back(std::move(reply));
        }
    }
    return replies;
}

std::vector<Bytes> KxDevice::HandleFrame(const Bytes& f) {
    const std::size_t n = f[11];
    if (f[13 + n] != kEnd || Xor(f, 4, 12 + n) != f[12 + n]) {
        ++m_counters.badRequests;
        return {};
    }
    const std::uint8_t command = f[4];
    const std::uint8_t subject = f[9];
    const bool versionQuery = command == 0xA2 && subject == 1;
    const bool stateQuery = command == 0xA2 && subject == 2;
    const bool set = command == 0xA1 && subject == 2;
    if (!versionQuery && !stateQuery && !set) {
        ++m_counters.badRequests;
        return {};
    }
    ++m_counters.requests;
    m_lastRequest = f;
    if (versionQuery)
        ++m_counters.versionQueries;
    if (stateQuery)
        ++m_counters.stateQueries;
    if (set)
        ++m_counters.sets;

    if (m_faults.silent)
        return {};
    if (m_faults.silentNext > 0) {
        --m_faults.silentNext;
        return {};
    }

    Bytes reply;
    if (versionQuery) {
        Bytes payload(kStateSize, 0);
        for (std::size_t i = 0; i < m_version.size() && i < 14; ++i)
            payload[i] = static_cast<std::uint8_t>(m_version[i]);
        payload[14] = m_state[1] ? 1 : 0;
        reply = MakeReply(f, 0x53, payload);
    } else if (stateQuery) {
        reply = MakeReply(f, 0x53, m_state);
    } else if (m_faults.refuseSets) {
        reply = MakeReply(f, 0x52, Bytes(kStateSize, 0));
    } else {
        // The device keeps its own host flag; the path and the carried bytes come from the PC.
        const std::uint8_t host = m_state[1];
        for (std::size_t i = 0; i < kStateSize && i < n; ++i)
            m_state[i] = f[12 + i];
        m_state[1] = host;
        reply = MakeReply(f, 0x51, Bytes(kStateSize, 0));
    }
    ++m_counters.replies;
    return {reply};
}

Bytes KxDevice::MakeReply(const Bytes& request, std::uint8_t code, const Bytes& payload) const {
    Bytes r;
    for (int i = 0; i < m_faults.noiseBytes; ++i)
        r.push_back(static_cast<std::uint8_t>(0x10 + i % 0x40)); // never 0x5A
    const std::size_t start = r.size();
    Bytes body = payload;
    if (m_faults.oversizeLength)
        body.resize(kOversizeLength, 0x33);
    r.insert(r.end(),
             {kSync, kSync, kSync, 0xAE, code,
              static_cast<std::uint8_t>(m_faults.wrongLink ? request[5] % 3 + 1 : request[5]),
              request[6], 0,
              static_cast<std::uint8_t>(m_faults.wrongEcho ? request[8] ^ 0x01 : request[8]),
              request[9], 1, static_cast<std::uint8_t>(body.size())});
    r.insert(r.end(), body.begin(), body.end());
    std::uint8_t check = Xor(r, start + 4, r.size());
    if (m_faults.badCheck)
        check ^= 0xFF;
    r.push_back(check);
    r.push_back(kEnd);
    return r;
}

int KxDevice::Path() const {
    std::lock_guard lock(m_mutex);
    return m_state[0];
}

void KxDevice::SetPath(int path) {
    std::lock_guard lock(m_mutex);
    m_state[0] = static_cast<std::uint8_t>(path);
}

bool KxDevice::Host() const {
    std::lock_guard lock(m_mutex);
    return m_state[1] != 0;
}

void KxDevice::SetHost(bool host) {
    std::lock_guard lock(m_mutex);
    m_state[1] = host ? 1 : 0;
}

Bytes KxDevice::State() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

void KxDevice::SetState(const Bytes& state15) {
    std::lock_guard lock(m_mutex);
    Bytes s = state15;
    s.resize(kStateSize, 0);
    m_state = s;
}

std::string KxDevice::VersionText() const {
    std::lock_guard lock(m_mutex);
    return m_version;
}

void KxDevice::SetVersionText(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_version = text;
}

Faults KxDevice::GetFaults() const {
    std::lock_guard lock(m_mutex);
    return m_faults;
}

void KxDevice::SetFaults(const Faults& faults) {
    std::lock_guard lock(m_mutex);
    m_faults = faults;
    m_repliesUntilClose = faults.closeAfterReplies;
}

Counters KxDevice::GetCounters() const {
    std::lock_guard lock(m_mutex);
    return m_counters;
}

Bytes KxDevice::LastRequest() const {
    std::lock_guard lock(m_mutex);
    return m_lastRequest;
}

bool KxDevice::ShouldCloseAfterReply() {
    std::lock_guard lock(m_mutex);
    if (m_repliesUntilClose < 0)
        return false;
    if (m_repliesUntilClose > 0)
        --m_repliesUntilClose;
    if (m_repliesUntilClose == 0) {
        m_repliesUntilClose = m_faults.closeAfterReplies; // the next connection counts anew
        return true;
    }
    return false;
}

} // namespace kxsim
