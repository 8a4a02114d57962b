/*
 * Simulates the device side of the protocol. Feed runs incoming bytes through a RequestParser
 * under m_mutex. HandleFrame then counts each good frame and answers only the three known
 * requests, and MakeReply builds the reply bytes with any active faults applied. Every accessor
 * takes the same mutex, so state and faults can change while a transport feeds. Frames for the
 * observer are collected under the lock and delivered after it is released. The closeAfterReplies
 * countdown is kept here, and transports act on ShouldCloseAfterReply and ShouldCloseAtOnce.
 */
#include "sim/KxDevice.h"

#include <algorithm>

namespace kxsim {

namespace {

// Noise never holds 0x5A, so it can never be mistaken for the sync.
constexpr std::uint8_t kNoise[] = {0x00, 0xFF, 0x11, 0xA5, 0x5B, 0xAA};
// Keeps a careless --noise from asking for gigabytes.
constexpr int kMaxNoiseBytes = 4096;

} // namespace

// The state starts as kStateSize zero bytes with path 0.
KxDevice::KxDevice() : m_state(kStateSize, 0), m_version("QZ-DV1.02") {
    m_state[1] = 1; // works as host
}

std::vector<Bytes> KxDevice::Feed(const std::uint8_t* data, std::size_t size) {
    // m_parser is guarded by m_mutex, which the overload takes.
    return Feed(m_parser, data, size);
}

// Returns at most one reply per good frame, in input order. The observer is copied under the lock
// and called after the lock is released, so a callback may call back into the device without
// deadlocking on the non-recursive mutex.
std::vector<Bytes> KxDevice::Feed(RequestParser& parser, const std::uint8_t* data,
                                  std::size_t size) {
    std::vector<Bytes> replies;
    std::vector<Seen> seen;
    FrameObserver observer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<ParsedFrame> frames;
        parser.Take(data, size, frames);
        // Frames are copied for an observer only: most feeds have none.
        const bool observed = static_cast<bool>(m_observer);
        // The observer sees each request before its reply, so the log keeps the order in which the
        // exchange happened.
        for (ParsedFrame& f : frames) {
            Bytes reply;
            if (f.good)
                reply = HandleFrame(f.bytes);
            else
                ++m_counters.badRequests; // no reply: the program's retry covers it
            if (observed)
                seen.push_back({true, std::move(f.bytes)});
            if (!reply.empty()) {
                if (observed)
                    seen.push_back({false, reply});
                replies.push_back(std::move(reply));
            }
        }
        // The observer is copied only when there is something to report, so a feed that produced
        // no frames skips the std::function copy.
        if (!seen.empty())
            observer = m_observer;
    }
    if (observer) {
        for (const Seen& s : seen)
            observer(s.incoming, s.frame);
    }
    return replies;
}

Bytes KxDevice::HandleFrame(const Bytes& frame) {
    const std::uint8_t cmd = frame[kOffCmd];
    const std::uint8_t subject = frame[kOffSubject];
    const bool versionQuery = cmd == kCmdQuery && subject == kSubjVersion;
    const bool stateQuery = cmd == kCmdQuery && subject == kSubjState;
    const bool set = cmd == kCmdSetState && subject == kSubjState;
    // An unknown command and subject pair counts as a bad request, not as a request, and leaves
    // m_lastRequest unchanged.
    if (!versionQuery && !stateQuery && !set) {
        // Not answered: a reply here could only confuse, and on a terminal
        // that echoes it would feed the device its own words.
        ++m_counters.badRequests;
        return {};
    }
    ++m_counters.requests;
    // Recorded and counted before the silence checks, so requests left unanswered still show up in
    // LastRequest and the counters.
    m_lastRequest = frame;
    m_counters.versionQueries += versionQuery;
    m_counters.stateQueries += stateQuery;
    m_counters.sets += set;
    // silent is checked first, so silentNext does not count down while the device is fully silent.
    if (m_faults.silent) {
        ++m_counters.ignoredRequests;
        return {};
    }
    if (m_faults.silentNext > 0) {
        --m_faults.silentNext;
        ++m_counters.ignoredRequests;
        return {};
    }

    Bytes reply;
    // The payload is always kStateSize bytes. The text is cut to kStateSize - 1 bytes and
    // zero-padded, and the last byte carries the host flag; a 9-character version leaves 5 zero
    // bytes before the flag.
    if (versionQuery) {
        Bytes payload(kStateSize, 0);
        const std::size_t textLen = std::min(m_version.size(), kStateSize - 1);
        std::copy_n(m_version.begin(), textLen, payload.begin());
        payload[kStateSize - 1] = m_state[1] != 0 ? 1 : 0;
        reply = MakeReply(frame, kRspData, payload);
    } else if (stateQuery) {
        reply = MakeReply(frame, kRspData, m_state);
    } else {
        const std::uint8_t* wanted = frame.data() + kOffPayload;
        // A slave takes its path from the host unit, never from the PC; a
        // short state or a path other than A or B is not taken either.
        const bool take = !m_faults.refuseSets && m_state[1] != 0 &&
                          frame[kOffLength] >= kStateSize && wanted[0] <= 1;
        if (take) {
            m_state[0] = wanted[0];
            std::copy(wanted + 2, wanted + kStateSize, m_state.begin() + 2); // [1] stays ours
        }
        reply = MakeReply(frame, take ? kRspSetAck : kRspReject, m_state);
    }
    ++m_counters.replies;
    return reply;
}

// Builds noise, then the 12-byte header, then the body, check, end and trailing noise. Link,
// nonce, echo and subject are copied from the request, so the client can match the reply to it.
Bytes KxDevice::MakeReply(const Bytes& request, std::uint8_t code, const Bytes& payload) const {
    Bytes body = payload;
    if (m_faults.oversizeLength)
        body.resize(kOversizeLength, 0);
    const std::size_t noise =
        static_cast<std::size_t>(std::clamp(m_faults.noiseBytes, 0, kMaxNoiseBytes));

    Bytes f;
    f.reserve(noise + body.size() + 14);
    for (std::size_t i = 0; i < noise; ++i)
        f.push_back(kNoise[i % sizeof kNoise]);
    const std::size_t start = f.size();
    f.insert(f.end(),
             {kSync, kSync, kSync, kHeaderEnd, code, request[kOffLink], request[kOffNonce], 0,
              request[kOffEcho], request[kOffSubject], 1, static_cast<std::uint8_t>(body.size())});
    if (m_faults.wrongLink)
        f[start + kOffLink] = static_cast<std::uint8_t>(request[kOffLink] % 3 + 1); // 1->2->3->1
    if (m_faults.wrongEcho)
        f[start + kOffEcho] = static_cast<std::uint8_t>(request[kOffEcho] ^ 0x01);
    f.insert(f.end(), body.begin(), body.end());

    std::uint8_t x = 0;
    // The XOR covers everything from the command byte through the last payload byte, and leaves
    // out the sync bytes and header end.
    for (std::size_t i = start + kOffCmd; i < f.size(); ++i)
        x ^= f[i];
    // XOR with 0xFF flips every bit, so a corrupted check can never match the correct one.
    f.push_back(m_faults.badCheck ? static_cast<std::uint8_t>(x ^ 0xFF) : x);
    f.push_back(kEnd);
    // Trailing noise starts again at the beginning of kNoise and comes after the end byte, in the
    // same buffer as the reply.
    const int trailing = std::clamp(m_faults.trailingBytes, 0, kMaxNoiseBytes);
    for (int i = 0; i < trailing; ++i)
        f.push_back(kNoise[static_cast<std::size_t>(i) % sizeof kNoise]);
    return f;
}

// Only the built-in parser is reset; parsers that transports pass to Feed are theirs to reset.
void KxDevice::ResetParser() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_parser.Reset();
    m_repliesUntilClose = m_faults.closeAfterReplies;
}

void KxDevice::NewConnection() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_repliesUntilClose = m_faults.closeAfterReplies;
}

int KxDevice::Path() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state[0];
}

void KxDevice::SetPath(int path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state[0] = static_cast<std::uint8_t>(path);
}

void KxDevice::TogglePath() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Any nonzero path, including values stored through SetPath, becomes 0.
    m_state[0] = m_state[0] != 0 ? 0 : 1;
}

bool KxDevice::Host() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state[1] != 0;
}

void KxDevice::SetHost(bool host) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state[1] = host ? 1 : 0;
}

Bytes KxDevice::State() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

void KxDevice::SetState(const Bytes& state15) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state.assign(kStateSize, 0);
    // A shorter input leaves the remaining bytes at 0; bytes beyond kStateSize are dropped.
    std::copy_n(state15.begin(), std::min(state15.size(), kStateSize), m_state.begin());
}

std::string KxDevice::VersionText() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_version;
}

void KxDevice::SetVersionText(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = text;
}

Faults KxDevice::GetFaults() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

void KxDevice::SetFaults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
    m_repliesUntilClose = faults.closeAfterReplies;
}

Counters KxDevice::GetCounters() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
}

Bytes KxDevice::LastRequest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastRequest;
}

// With closeAfterReplies 2, the first call moves the count to 1 and returns false; the second
// moves it to 0, returns true and re-arms the count to 2. When the count is 0, every call returns
// true. A count of -1 never closes.
bool KxDevice::ShouldCloseAfterReply() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_repliesUntilClose < 0)
        return false;
    if (m_repliesUntilClose > 0)
        --m_repliesUntilClose;
    if (m_repliesUntilClose != 0)
        return false;
    m_repliesUntilClose = m_faults.closeAfterReplies; // the next connection counts anew
    return true;
}

bool KxDevice::ShouldCloseAtOnce() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults.closeAfterReplies == 0;
}

void KxDevice::SetFrameObserver(FrameObserver observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = std::move(observer);
}

} // namespace kxsim
