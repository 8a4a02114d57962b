#include "SwitcherBoard.h"

#include <algorithm>
#include <cstdio>

namespace {

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t NowSecond() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               CSwitcherBoard::Clock::now().time_since_epoch())
        .count();
}

// Requests kept per switcher, answered ones included, for GET and the page.
constexpr std::size_t kKeptRequests = 16;

} // namespace

CSwitcherBoard::CSwitcherBoard() {
    m_health.startedMs = NowMs();
}

CSwitcherBoard::Entry* CSwitcherBoard::Find(const std::string& id) const {
    const auto it = m_byId.find(id);
    return it == m_byId.end() ? nullptr : it->second;
}

void CSwitcherBoard::Notify() const {
    if (m_changed)
        m_changed();
}

void CSwitcherBoard::Add(const std::string& id, const std::string& link) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (Entry* entry = Find(id)) {
            entry->row.link = link; // started again after a reload
        } else {
            auto added = std::make_unique<Entry>();
            added->row.id = id;
            added->row.link = link;
            added->row.cause = "not connected yet";
            m_byId[id] = added.get();
            m_entries.push_back(std::move(added));
        }
    }
    Notify();
}

void CSwitcherBoard::Remove(const std::string& id) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_byId.erase(id);
        m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                       [&](const auto& entry) { return entry->row.id == id; }),
                        m_entries.end());
    }
    Notify();
}

void CSwitcherBoard::SetState(const std::string& id, bool online, const std::string& cause,
                              int path, bool pending) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Entry* entry = Find(id);
        if (entry == nullptr)
            return;
        SwitcherRow& row = entry->row;
        const std::string shownCause = online ? std::string() : cause;
        if (row.online == online && row.cause == shownCause && row.path == path &&
            row.pending == pending)
            return;
        row.online = online;
        row.cause = shownCause;
        row.path = path;
        row.pending = pending;
        // Nothing waiting can be confirmed any more.
        if (!online)
            while (Resolve(*entry, "error", "the switcher went offline: " + cause)) {
            }
    }
    Notify();
}

void CSwitcherBoard::CommandStarted(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Entry* entry = Find(id)) {
        entry->commandAt = Clock::now();
        entry->commandTimed = true;
    }
}

void CSwitcherBoard::Switched(const std::string& id) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Entry* entry = Find(id);
        if (entry == nullptr)
            return;
        if (entry->commandTimed) {
            const double seconds =
                std::chrono::duration<double>(Clock::now() - entry->commandAt).count();
            SwitcherRow& row = entry->row;
            for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i)
                if (seconds <= kLatencyBuckets[i])
                    ++row.latencyCounts[i];
            ++row.latencyCount;
            row.latencySum += seconds;
            entry->commandTimed = false;
        }
        Resolve(*entry, "done", "");
    }
    Notify();
}

void CSwitcherBoard::CommandDone(const std::string& id) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Entry* entry = Find(id);
        if (entry == nullptr)
            return;
        Resolve(*entry, "done", "");
    }
    Notify();
}

void CSwitcherBoard::Error(const std::string& id, const std::string& kind,
                           const std::string& message, bool aboutCommand) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Entry* entry = Find(id);
        if (entry == nullptr)
            return;
        ++entry->row.errors[kind];
        entry->row.lastError = kind + ": " + message;
        if (aboutCommand) {
            entry->commandTimed = false;
            Resolve(*entry, "error", message);
        }
    }
    Notify();
}

// The oldest open request gets the outcome: the switcher takes commands in order.
bool CSwitcherBoard::Resolve(Entry& entry, const std::string& state, const std::string& cause) {
    for (PathRequest& request : entry.row.requests)
        if (request.state == "pending") {
            request.state = state;
            request.cause = cause;
            return true;
        }
    return false;
}

void CSwitcherBoard::CountExchange(const std::string& id) {
    const std::int64_t second = NowSecond();
    const std::int64_t ms = NowMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* entry = Find(id);
    if (entry == nullptr)
        return;
    // Seconds gone by since the last exchange start at nought again.
    const std::int64_t gap = std::min<std::int64_t>(second - entry->lastSecond, 60);
    for (std::int64_t s = 1; s <= gap; ++s)
        entry->perSecond[static_cast<std::size_t>((entry->lastSecond + s) % 60)] = 0;
    entry->lastSecond = second;
    ++entry->perSecond[static_cast<std::size_t>(second % 60)];
    ++entry->row.exchanges;
    entry->row.lastSeenMs = ms;
}

int CSwitcherBoard::PerMinute(const Entry& entry, std::int64_t nowSecond) {
    if (nowSecond - entry.lastSecond >= 60)
        return 0;
    // The buckets of the seconds since the last exchange are stale.
    int sum = 0;
    for (std::int64_t s = nowSecond - 59; s <= entry.lastSecond; ++s)
        sum += static_cast<int>(entry.perSecond[static_cast<std::size_t>(s % 60)]);
    return sum;
}

std::string CSwitcherBoard::OpenRequest(const std::string& id, int path, Refusal& why) {
    std::string requestId;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Entry* entry = Find(id);
        if (entry == nullptr) {
            why = Refusal::Unknown;
            return {};
        }
        if (!entry->row.online) {
            why = Refusal::Offline;
            return {};
        }
        auto& requests = entry->row.requests;
        const auto open = std::count_if(requests.begin(), requests.end(),
                                        [](const auto& r) { return r.state == "pending"; });
        if (static_cast<std::size_t>(open) >= kMaxOpenRequests) {
            why = Refusal::TooMany;
            return {};
        }
        char name[32];
        std::snprintf(name, sizeof name, "r%llu", static_cast<unsigned long long>(m_nextRequest++));
        requestId = name;
        requests.push_back(PathRequest{requestId, path, "pending", ""});
        // The oldest answered ones make room.
        while (requests.size() > kKeptRequests) {
            const auto answered = std::find_if(requests.begin(), requests.end(),
                                               [](const auto& r) { return r.state != "pending"; });
            requests.erase(answered);
        }
    }
    why = Refusal::None;
    Notify();
    return requestId;
}

void CSwitcherBoard::SetBroker(bool connected) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (connected == m_health.brokerConnected)
            return;
        m_health.brokerConnected = connected;
        if (connected && m_everConnected)
            ++m_health.brokerReconnects;
        m_everConnected = m_everConnected || connected;
    }
    Notify();
}

BridgeHealth CSwitcherBoard::Health() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_health;
}

std::vector<SwitcherRow> CSwitcherBoard::Rows() const {
    const std::int64_t second = NowSecond();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SwitcherRow> rows;
    rows.reserve(m_entries.size());
    for (const auto& entry : m_entries) {
        rows.push_back(entry->row);
        rows.back().exchangesPerMinute = PerMinute(*entry, second);
    }
    return rows;
}

bool CSwitcherBoard::Row(const std::string& id, SwitcherRow& row) const {
    const std::int64_t second = NowSecond();
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* entry = Find(id);
    if (entry == nullptr)
        return false;
    row = entry->row;
    row.exchangesPerMinute = PerMinute(*entry, second);
    return true;
}
