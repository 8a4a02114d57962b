// What every switcher of the bridge is doing, for the operator page, the
// REST API and the metrics: each switcher's thread writes its own row as its
// session tells it things, the web thread reads copies. Whoever watches is
// told (on the writer's thread) that something changed and reads the rows
// itself, so a burst of changes costs one look.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The bounds of the command-to-state latency histogram, in seconds.
inline constexpr std::array<double, 8> kLatencyBuckets = {0.025, 0.05, 0.1, 0.25,
                                                          0.5,   1.0,  2.5, 5.0};

// A switch asked over HTTP and what became of it.
struct PathRequest {
    std::string id;    // "r1", "r2", ...
    int path = 0;      // 0 A, 1 B
    std::string state; // "pending", "done" or "error"
    std::string cause; // with "error"
};

struct SwitcherRow {
    std::string id;
    std::string link; // "network 192.0.2.10"
    bool online = false;
    std::string cause; // why not online; empty while online
    int path = -1;     // -1 not known
    bool pending = false;
    std::int64_t lastSeenMs = 0; // the last answered exchange, ms since the epoch; 0 never
    std::uint64_t exchanges = 0; // answered exchanges since the start
    int exchangesPerMinute = 0;
    std::string lastError;                                             // "kind: message"
    std::map<std::string, std::uint64_t> errors;                       // by kind
    std::array<std::uint64_t, kLatencyBuckets.size()> latencyCounts{}; // cumulative, <= bound
    std::uint64_t latencyCount = 0;
    double latencySum = 0;
    std::vector<PathRequest> requests; // the last few, oldest first
};

struct BridgeHealth {
    bool brokerConnected = false;
    std::uint64_t brokerReconnects = 0;
    std::int64_t startedMs = 0;
};

class CSwitcherBoard {
public:
    using Clock = std::chrono::steady_clock;
    // Open requests a switcher takes at most; one more is refused (too many).
    static constexpr std::size_t kMaxOpenRequests = 8;

    CSwitcherBoard();

    // Called after every change that the page shows at once, on the
    // changer's thread, without the board's lock. Set before any writer runs.
    void SetObserver(std::function<void()> changed) { m_changed = std::move(changed); }

    void Add(const std::string& id, const std::string& link);
    void Remove(const std::string& id);

    // The switcher's own thread.
    void SetState(const std::string& id, bool online, const std::string& cause, int path,
                  bool pending);
    void CommandStarted(const std::string& id); // a switch sent to the device
    void Switched(const std::string& id);       // its acknowledgement: latency, request done
    void CommandDone(const std::string& id);    // nothing to send (already there)
    void Error(const std::string& id, const std::string& kind, const std::string& message,
               bool aboutCommand);
    // The link workers: one answered exchange.
    void CountExchange(const std::string& id);

    // The web thread: a new request for a switch, "" with why set when refused.
    enum class Refusal { None, Unknown, Offline, TooMany };
    std::string OpenRequest(const std::string& id, int path, Refusal& why);

    void SetBroker(bool connected);
    BridgeHealth Health() const;

    std::vector<SwitcherRow> Rows() const; // in the order added
    bool Row(const std::string& id, SwitcherRow& row) const;

private:
    struct Entry {
        SwitcherRow row;
        Clock::time_point commandAt{};
        bool commandTimed = false;
        std::array<std::uint32_t, 60> perSecond{}; // answered exchanges, by second
        std::int64_t lastSecond = 0;
    };
    Entry* Find(const std::string& id) const; // under m_mutex
    // The oldest open request; false when none is open.
    bool Resolve(Entry& entry, const std::string& state, const std::string& cause);
    void Notify() const;
    static int PerMinute(const Entry& entry, std::int64_t nowSecond);

    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Entry>> m_entries;
    // Every link's every reply looks its switcher up: by id, not along the list.
    std::unordered_map<std::string, Entry*> m_byId;
    BridgeHealth m_health;
    bool m_everConnected = false;
    std::uint64_t m_nextRequest = 1;
    std::function<void()> m_changed;
};
