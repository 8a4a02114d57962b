#include "LiveFeed.h"

#include "bridge/web/WebApi.h"

#include <nlohmann/json.hpp>

#include <set>

namespace {

std::string LogJson(const std::vector<std::string>& lines, std::uint64_t last) {
    return nlohmann::json({{"last", last}, {"lines", lines}}).dump();
}

} // namespace

CLiveFeed::CLiveFeed(const CSwitcherBoard& board, const CLogTail& tail, std::string version)
    : m_board(board), m_tail(tail), m_version(std::move(version)) {}

std::string CLiveFeed::Snapshot() {
    const std::vector<SwitcherRow> rows = m_board.Rows();
    std::string switchers = "[";
    m_sent.clear();
    for (const SwitcherRow& row : rows) {
        Sent& sent = m_sent[row.id];
        sent.core = SwitcherJson(row, false);
        sent.full = SwitcherJson(row);
        JoinJson(switchers, sent.full);
    }
    m_health = HealthJson(m_board.Health(), rows, m_version, m_tail.Dropped());
    const std::vector<std::string> lines = m_tail.Since(0, m_lastLine);
    return "{\"type\":\"snapshot\",\"health\":" + m_health + ",\"switchers\":" + switchers +
           "],\"log\":" + LogJson(lines, m_lastLine) + "}";
}

std::string CLiveFeed::Changes(bool withStats) {
    const std::vector<SwitcherRow> rows = m_board.Rows();
    std::string changed;
    std::set<std::string> present;
    for (const SwitcherRow& row : rows) {
        present.insert(row.id);
        const std::string core = SwitcherJson(row, false);
        Sent& sent = m_sent[row.id];
        if (sent.core == core && !withStats)
            continue;
        std::string full = SwitcherJson(row);
        if (sent.core == core && sent.full == full)
            continue;
        sent.core = core;
        sent.full = std::move(full);
        JoinJson(changed, sent.full);
    }
    std::string removed;
    for (auto it = m_sent.begin(); it != m_sent.end();) {
        if (present.count(it->first) != 0) {
            ++it;
            continue;
        }
        JoinJson(removed, nlohmann::json(it->first).dump());
        it = m_sent.erase(it);
    }
    const std::string health = HealthJson(m_board.Health(), rows, m_version, m_tail.Dropped());
    const bool healthChanged = health != m_health;
    m_health = health;
    std::uint64_t last = 0;
    const std::vector<std::string> lines = m_tail.Since(m_lastLine, last);
    m_lastLine = last;
    if (changed.empty() && removed.empty() && !healthChanged && lines.empty())
        return {};
    std::string message = "{\"type\":\"change\"";
    if (healthChanged)
        message += ",\"health\":" + health;
    if (!changed.empty())
        message += ",\"switchers\":[" + changed + "]";
    if (!removed.empty())
        message += ",\"removed\":[" + removed + "]";
    if (!lines.empty())
        message += ",\"log\":" + LogJson(lines, last);
    return message + "}";
}
