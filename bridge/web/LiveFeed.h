// What the WebSocket clients are sent: a full snapshot when one connects,
// then only what changed since the last message (rows, the bridge's health,
// new log lines). The web thread alone uses it.
#pragma once

#include "bridge/web/LogTail.h"
#include "bridge/web/SwitcherBoard.h"

#include <cstdint>
#include <map>
#include <string>

class CLiveFeed {
public:
    CLiveFeed(const CSwitcherBoard& board, const CLogTail& tail, std::string version);

    // {"type":"snapshot", "health":{...}, "switchers":[...], "log":{"last":N,"lines":[...]}}
    // The changes after it are counted from it: send what Changes has first.
    std::string Snapshot();
    // {"type":"change", ...} with what changed since the last call, or "" when
    // nothing did. withStats: the traffic figures (last seen, exchanges) count
    // as changes too; otherwise only what an operator waits for does.
    std::string Changes(bool withStats);

private:
    struct Sent {
        std::string core; // without the traffic figures
        std::string full;
    };
    const CSwitcherBoard& m_board;
    const CLogTail& m_tail;
    std::string m_version;
    std::map<std::string, Sent> m_sent; // by switcher id
    std::string m_health;
    std::uint64_t m_lastLine = 0;
};
