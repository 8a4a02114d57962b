// The KX507 side of the wire protocol as a byte-in, byte-out state machine,
// with fault controls for tests and demos. No transport: the pty, TCP and
// simulated-HID servers wrap it. Thread-safe: every member takes the device's
// own lock, so a test thread may change faults or state while a server runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kxsim {

using Bytes = std::vector<std::uint8_t>;

struct Faults {
    bool silent = false;         // never answer
    int silentNext = 0;          // ignore the next N requests, then answer again
    bool refuseSets = false;     // answer set requests with 0x52 and keep the state
    bool badCheck = false;       // corrupt the check byte of every reply
    bool wrongLink = false;      // reply carries another link byte
    bool wrongEcho = false;      // reply's byte 8 is not the request's
    int noiseBytes = 0;          // this many non-0x5A bytes before the sync
    int chunkSize = 0;           // transports split each reply into chunks of k bytes (0: whole)
    int chunkDelayMs = 0;        // pause between chunks
    bool oversizeLength = false; // reply with Length above 100
    int closeAfterReplies = -1;  // transports drop the connection after N replies (-1: never)
};

struct Counters {
    int requests = 0; // well-formed requests taken
    int versionQueries = 0;
    int stateQueries = 0;
    int sets = 0;        // set requests taken (refused ones included)
    int badRequests = 0; // complete frames that failed the device's checks
    int replies = 0;     // replies produced
};

class KxDevice {
public:
    KxDevice();

    // Feeds request bytes; returns every complete reply they produced, in order.
    std::vector<Bytes> Feed(const std::uint8_t* data, std::size_t size);
    std::vector<Bytes> Feed(const Bytes& data) { return Feed(data.data(), data.size()); }
    // Forgets a partial request (a new connection starts clean).
    void ResetParser();

    // Device state.
    int Path() const;       // 0 A<->C, 1 B<->C
    void SetPath(int path); // device-side change (front panel)
    bool Host() const;
    void SetHost(bool host); // slave mode = SetHost(false)
    Bytes State() const;     // the 15 state bytes
    void SetState(const Bytes& state15);
    std::string VersionText() const;
    void SetVersionText(const std::string& text); // default "QZ-DV1.02"

    Faults GetFaults() const;
    void SetFaults(const Faults& faults);
    Counters GetCounters() const;
    Bytes LastRequest() const; // the last well-formed request frame

    // Replies the transports should send before closing; -1 never. Counts down.
    bool ShouldCloseAfterReply();

private:
    std::vector<Bytes> HandleFrame(const Bytes& frame);
    Bytes MakeReply(const Bytes& request, std::uint8_t code, const Bytes& payload) const;

    mutable std::mutex m_mutex;
    // Request parser
    Bytes m_rx;
    int m_syncCount = 0;
    // Device
    Bytes m_state; // 15 bytes
    std::string m_version;
    Faults m_faults;
    Counters m_counters;
    Bytes m_lastRequest;
    int m_repliesUntilClose = -1;
};

} // namespace kxsim
