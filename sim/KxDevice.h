// The KX507 side of the wire protocol as a byte-in, byte-out state machine,
// with fault controls for tests and demos. No transport: the pty, TCP and
// simulated-HID servers wrap it. Thread-safe: every member takes the device's
// own lock, so a test thread may change faults or state while a server runs.
#pragma once

#include "sim/RequestParser.h"
#include "sim/Wire.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kxsim {

struct Faults {
    bool silent = false;         // never answer (requests are still parsed and counted)
    int silentNext = 0;          // ignore the next N requests, then answer again
    bool refuseSets = false;     // answer set requests with 0x52 and keep the state
    bool badCheck = false;       // corrupt the check byte of every reply
    bool wrongLink = false;      // reply carries another link byte
    bool wrongEcho = false;      // reply's byte 8 is not the request's
    int noiseBytes = 0;          // this many non-0x5A bytes before the sync
    int trailingBytes = 0;       // this many non-0x5A bytes after each reply, in the same write
    int chunkSize = 0;           // transports split each reply into chunks of k bytes (0: whole)
    int chunkDelayMs = 0;        // pause between chunks
    bool oversizeLength = false; // reply with Length above 100 (kOversizeLength)
    int closeAfterReplies = -1;  // transports drop the connection after N replies (-1: never)
};

struct Counters {
    int requests = 0; // well-formed requests taken
    int versionQueries = 0;
    int stateQueries = 0;
    int sets = 0;            // set requests taken (refused ones included)
    int badRequests = 0;     // frames that failed the device's checks or name no known request
    int ignoredRequests = 0; // requests left unanswered on purpose (silent, silentNext)
    int replies = 0;         // replies produced
};

// Length of an oversized reply: above the 100 a client may accept.
inline constexpr std::uint8_t kOversizeLength = 120;

class KxDevice {
public:
    KxDevice();

    // Feeds request bytes; returns every complete reply they produced, in order
    // (noise bytes, when asked for, are part of the reply they precede).
    std::vector<Bytes> Feed(const std::uint8_t* data, std::size_t size);
    std::vector<Bytes> Feed(const Bytes& data) { return Feed(data.data(), data.size()); }
    // The same with a caller's own parser: a transport keeps one per
    // connection, so several transports can share one device.
    std::vector<Bytes> Feed(RequestParser& parser, const std::uint8_t* data, std::size_t size);
    // Forgets a partial request of the built-in parser and starts a new
    // connection (NewConnection).
    void ResetParser();
    // Re-arms closeAfterReplies for a new connection.
    void NewConnection();

    // Device state.
    int Path() const;       // 0 A<->C, 1 B<->C
    void SetPath(int path); // device-side change (front panel); stored as given
    void TogglePath();      // A<->C becomes B<->C and back
    bool Host() const;
    void SetHost(bool host);             // slave mode = SetHost(false)
    Bytes State() const;                 // the 15 state bytes; [1] is the host flag
    void SetState(const Bytes& state15); // all 15 bytes, host flag included; missing ones are 0
    std::string VersionText() const;
    void SetVersionText(const std::string& text); // default "QZ-DV1.02"; at most 14 bytes are sent

    Faults GetFaults() const;
    void SetFaults(const Faults& faults); // also re-arms closeAfterReplies
    Counters GetCounters() const;
    Bytes LastRequest() const; // the last well-formed request frame

    // Called by a transport after it sent a reply: true when the connection is
    // to be dropped now (closeAfterReplies counted down to zero; the count
    // then starts again for the next connection).
    bool ShouldCloseAfterReply();
    // True when closeAfterReplies is 0: the transport drops each new
    // connection before answering anything.
    bool ShouldCloseAtOnce() const;

    // Called for each complete request frame taken (incoming = true, bad ones
    // included) and each reply produced (false), on the feeding thread after
    // the device's lock is released.
    using FrameObserver = std::function<void(bool incoming, const Bytes& frame)>;
    void SetFrameObserver(FrameObserver observer);

private:
    struct Seen {
        bool incoming;
        Bytes frame;
    };
    Bytes HandleFrame(const Bytes& frame);
    Bytes MakeReply(const Bytes& request, std::uint8_t code, const Bytes& payload) const;

    mutable std::mutex m_mutex;
    RequestParser m_parser; // the one Feed(data, size) uses
    // Device
    Bytes m_state; // 15 bytes; [1] mirrors the host flag
    std::string m_version;
    Faults m_faults;
    Counters m_counters;
    Bytes m_lastRequest;
    int m_repliesUntilClose = -1;
    FrameObserver m_observer;
};

} // namespace kxsim
