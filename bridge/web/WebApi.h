// The web server's routes: the operator page and its assets, the login,
// the REST API under /api/v1 and the metrics, with the token, the session
// cookie and the Origin checked here. Runs on the web thread only; switches
// go to the bridge's loop through `submit`, as the broker's commands do.
#pragma once

#include "bridge/web/LogTail.h"
#include "bridge/web/SwitcherBoard.h"
#include "bridge/web/WebTypes.h"

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct WebApiSettings {
    std::string token;
    std::string version;
    double timeScale = 1.0;         // the testing aid: the waits below shrink with it
    int failedLoginDelayMs = 1000;  // a refused token is answered this late
    int failureWindowMs = 60000;    // failures counted per client over this long
    int failuresBeforeRefusal = 10; // then 429 until the window passes
    int sessionHours = 12;          // a login's cookie lasts this long
};

class CWebApi {
public:
    // submit(id, "A" or "B"): hand a switch to the switcher (any thread may run it).
    CWebApi(const WebApiSettings& settings, CSwitcherBoard& board, const CLogTail& tail,
            std::function<void(const std::string&, const std::string&)> submit);

    WebReply Handle(const WebRequest& request);
    // The WebSocket handshake: true when it may go on, else the refusal.
    bool SocketAllowed(const WebRequest& request, WebReply& refusal);

    static constexpr const char* kSocketPath = "/api/v1/ws";

private:
    using Clock = std::chrono::steady_clock;
    enum class Auth { None, Token, Cookie };

    Auth Authenticate(const WebRequest& request) const;
    // Refuses a request without a valid token or cookie (401, or 429 for a
    // client that failed too often), or a foreign Origin (403). True to go on.
    bool Admit(const WebRequest& request, bool changes, WebReply& refusal);
    bool OriginAllowed(const WebRequest& request, Auth auth) const;
    bool TooManyFailures(const std::string& peer);
    void CountFailure(const std::string& peer, WebReply& reply);

    WebReply Login(const WebRequest& request);
    WebReply Logout(const WebRequest& request);
    WebReply Api(const WebRequest& request, const std::string& path);
    WebReply PostPath(const WebRequest& request, const std::string& id);
    WebReply Metrics() const;

    int Scaled(int ms) const;

    WebApiSettings m_settings;
    CSwitcherBoard& m_board;
    const CLogTail& m_tail;
    std::function<void(const std::string&, const std::string&)> m_submit;
    std::set<std::string> m_revoked; // cookies of sessions logged out
    struct Failures {
        int count = 0;
        Clock::time_point since;
    };
    std::map<std::string, Failures> m_failures; // by client address
};

// Every route besides the page's files, as docs/openapi.json names them.
struct WebRoute {
    const char* method;
    const char* path; // "/api/v1/switchers/{id}"
};
const std::vector<WebRoute>& WebRoutes();

// Appends a JSON item to a list being written ("[" or "" so far, or items).
void JoinJson(std::string& list, const std::string& item);
// A JSON error reply: {"error": cause, "status": status}.
WebReply ErrorReply(int status, const std::string& cause);
// The live feed's and the API's view of a switcher and of the bridge.
std::string SwitcherJson(const SwitcherRow& row, bool withStats = true);
std::string HealthJson(const BridgeHealth& health, const std::vector<SwitcherRow>& rows,
                       const std::string& version, std::uint64_t droppedLines);
