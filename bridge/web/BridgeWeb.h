// The bridge's web front: the log's tail, the routes, the live feed and the
// server with its thread, set up from the bridge's settings. Switches asked
// over HTTP wait in an inbox until the bridge's loop takes them and hands each
// to its switcher, as it does with the broker's commands.
#pragma once

#include "bridge/BridgeLog.h"
#include "bridge/BridgeOptions.h"
#include "bridge/web/HttpServer.h"
#include "bridge/web/LiveFeed.h"
#include "bridge/web/LogTail.h"
#include "bridge/web/SwitcherBoard.h"
#include "bridge/web/WebApi.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct WebCommand {
    std::string id;      // the switcher
    std::string payload; // "A" or "B", as on the broker's set topic
};

class CBridgeWeb {
public:
    // wake: called (on the web thread) when a command waits in the inbox.
    CBridgeWeb(const BridgeOptions& options, double timeScale, CSwitcherBoard& board,
               CBridgeLog& log, std::function<void()> wake);
    ~CBridgeWeb(); // the server's thread ends, the log's tap is removed

    bool Start(std::string& error);
    int Port() const { return m_server.Port(); }
    std::vector<WebCommand> TakeCommands();

private:
    CSwitcherBoard& m_board;
    CLogTail m_tail;
    CWebApi m_api;
    CLiveFeed m_feed;
    CHttpServer m_server;
    std::function<void()> m_wake;
    std::mutex m_mutex;
    std::deque<WebCommand> m_inbox; // under m_mutex
};
