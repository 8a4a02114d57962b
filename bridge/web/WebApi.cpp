#include "WebApi.h"

#include "bridge/web/MetricsText.h"
#include "bridge/web/WebAssets.h"
#include "platform/Timing.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <sys/random.h>

namespace {

const char* const kCookie = "kx507_session";
const char* const kApi = "/api/v1/";
// Logged-out sessions remembered at most (their cookies expire anyway).
constexpr std::size_t kMaxRevoked = 1024;

const char* StatusCause(int status) {
    switch (status) {
    case 400:
        return "bad request";
    case 401:
        return "not logged in";
    case 403:
        return "forbidden";
    case 404:
        return "not found";
    case 405:
        return "method not allowed";
    case 409:
        return "conflict";
    case 413:
        return "too large";
    case 429:
        return "too many requests";
    default:
        return "error";
    }
}

// Compares without leaving the position of the first difference in the time.
bool SameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Hex(const unsigned char* bytes, std::size_t count) {
    static const char* const digits = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < count; ++i) {
        hex += digits[(bytes[i] >> 4) & 0xF];
        hex += digits[bytes[i] & 0xF];
    }
    return hex;
}

std::string RandomHex(std::size_t count) {
    unsigned char bytes[32] = {};
    count = std::min(count, sizeof bytes);
    if (RAND_bytes(bytes, static_cast<int>(count)) != 1) {
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = getrandom(bytes + got, count - got, 0);
            if (n > 0)
                got += static_cast<std::size_t>(n);
        }
    }
    return Hex(bytes, count);
}

// The session cookie's signature: it holds no secret and outlives a restart
// of the bridge, and a new token ends every session.
std::string SessionMac(const std::string& token, const std::string& expiryAndNonce) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const std::string data = "kx507-session." + expiryAndNonce;
    HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
    return Hex(mac, length);
}

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The value of one cookie in a Cookie header; empty when absent.
std::string CookieValue(const std::string& header, const std::string& name) {
    std::size_t from = 0;
    while (from < header.size()) {
        std::size_t end = header.find(';', from);
        if (end == std::string::npos)
            end = header.size();
        std::string pair = header.substr(from, end - from);
        pair.erase(0, pair.find_first_not_of(' '));
        if (pair.compare(0, name.size() + 1, name + "=") == 0)
            return pair.substr(name.size() + 1);
        from = end + 1;
    }
    return {};
}

WebReply JsonReply(int status, const nlohmann::json& body) {
    WebReply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

const char* PathName(int path) {
    return path == 0 ? "A" : path == 1 ? "B" : nullptr;
}

} // namespace

const std::vector<WebRoute>& WebRoutes() {
    static const std::vector<WebRoute> routes = {
        {"GET", "/api/v1/health"},
        {"GET", "/api/v1/switchers"},
        {"GET", "/api/v1/switchers/{id}"},
        {"POST", "/api/v1/switchers/{id}/path"},
        {"GET", "/api/v1/ws"},
        {"GET", "/metrics"},
        {"POST", "/login"},
        {"POST", "/logout"},
    };
    return routes;
}

void JoinJson(std::string& list, const std::string& item) {
    if (!list.empty() && list.back() != '[')
        list += ',';
    list += item;
}

WebReply ErrorReply(int status, const std::string& cause) {
    return JsonReply(status,
                     {{"error", StatusCause(status)}, {"cause", cause}, {"status", status}});
}

std::string SwitcherJson(const SwitcherRow& row, bool withStats) {
    nlohmann::json j = {
        {"id", row.id},
        {"link", row.link},
        {"online", row.online},
        {"cause", row.cause},
        {"path", PathName(row.path) ? nlohmann::json(PathName(row.path)) : nlohmann::json()},
        {"pending", row.pending},
        {"lastError", row.lastError}};
    nlohmann::json errors = nlohmann::json::object();
    for (const auto& [kind, count] : row.errors)
        errors[kind] = count;
    j["errors"] = errors;
    nlohmann::json requests = nlohmann::json::array();
    for (const PathRequest& request : row.requests)
        requests.push_back({{"id", request.id},
                            {"path", PathName(request.path)},
                            {"state", request.state},
                            {"cause", request.cause}});
    j["requests"] = requests;
    if (withStats) {
        j["lastSeen"] = row.lastSeenMs;
        j["exchanges"] = row.exchanges;
        j["exchangesPerMinute"] = row.exchangesPerMinute;
    }
    return j.dump();
}

std::string HealthJson(const BridgeHealth& health, const std::vector<SwitcherRow>& rows,
                       const std::string& version, std::uint64_t droppedLines) {
    const auto online =
        std::count_if(rows.begin(), rows.end(), [](const SwitcherRow& r) { return r.online; });
    return nlohmann::json({{"brokerConnected", health.brokerConnected},
                           {"brokerReconnects", health.brokerReconnects},
                           {"started", health.startedMs},
                           {"version", version},
                           {"online", online},
                           {"switchers", rows.size()},
                           {"droppedLogLines", droppedLines}})
        .dump();
}

CWebApi::CWebApi(const WebApiSettings& settings, CSwitcherBoard& board, const CLogTail& tail,
                 std::function<void(const std::string&, const std::string&)> submit)
    : m_settings(settings), m_board(board), m_tail(tail), m_submit(std::move(submit)) {}

int CWebApi::Scaled(int ms) const {
    return ScaleMs(ms, m_settings.timeScale);
}

CWebApi::Auth CWebApi::Authenticate(const WebRequest& request) const {
    const std::string bearer = "Bearer ";
    if (request.authorization.compare(0, bearer.size(), bearer) == 0)
        return SameSecret(request.authorization.substr(bearer.size()), m_settings.token)
                   ? Auth::Token
                   : Auth::None;
    // EXPIRY.NONCE.MAC
    const std::string session = CookieValue(request.cookie, kCookie);
    const std::size_t dot = session.rfind('.');
    if (session.empty() || dot == std::string::npos || m_revoked.count(session) != 0)
        return Auth::None;
    const std::string signedPart = session.substr(0, dot);
    if (!SameSecret(session.substr(dot + 1), SessionMac(m_settings.token, signedPart)))
        return Auth::None;
    const std::int64_t expiry = std::atoll(signedPart.c_str());
    return expiry > NowSeconds() ? Auth::Cookie : Auth::None;
}

// A browser sends its page's origin; a page of another site must not act
// with this one's cookie. Tools that send no Origin carry the token.
bool CWebApi::OriginAllowed(const WebRequest& request, Auth auth) const {
    if (request.origin.empty())
        return auth != Auth::Cookie;
    return request.origin == "http://" + request.host ||
           request.origin == "https://" + request.host;
}

bool CWebApi::TooManyFailures(const std::string& peer) {
    const auto found = m_failures.find(peer);
    if (found == m_failures.end())
        return false;
    if (Clock::now() - found->second.since >
        std::chrono::milliseconds(Scaled(m_settings.failureWindowMs))) {
        m_failures.erase(found);
        return false;
    }
    return found->second.count >= m_settings.failuresBeforeRefusal;
}

void CWebApi::CountFailure(const std::string& peer, WebReply& reply) {
    // Bounded: an attacker with many addresses fills no memory.
    if (m_failures.size() > 4096)
        m_failures.clear();
    Failures& failures = m_failures[peer];
    if (failures.count == 0)
        failures.since = Clock::now();
    ++failures.count;
    reply.delayMs = Scaled(m_settings.failedLoginDelayMs);
}

bool CWebApi::Admit(const WebRequest& request, bool changes, WebReply& refusal) {
    if (TooManyFailures(request.peer)) {
        refusal = ErrorReply(429, "too many failed logins from this address; try again later");
        refusal.headers.emplace_back(
            "Retry-After", std::to_string(std::max(1, Scaled(m_settings.failureWindowMs) / 1000)));
        return false;
    }
    const Auth auth = Authenticate(request);
    if (auth == Auth::None) {
        refusal = ErrorReply(401, request.authorization.empty() && request.cookie.empty()
                                      ? "log in, or send Authorization: Bearer TOKEN"
                                      : "wrong token or expired session");
        refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
        if (!request.authorization.empty() || !CookieValue(request.cookie, kCookie).empty())
            CountFailure(request.peer, refusal);
        return false;
    }
    if ((changes || !request.origin.empty()) && !OriginAllowed(request, auth)) {
        refusal = ErrorReply(403, request.origin.empty()
                                      ? "a request with the session cookie must name its Origin"
                                      : "requests from " + request.origin + " are not taken");
        return false;
    }
    return true;
}

bool CWebApi::SocketAllowed(const WebRequest& request, WebReply& refusal) {
    return Admit(request, true, refusal);
}

WebReply CWebApi::Handle(const WebRequest& request) {
    std::string path = request.target.substr(0, request.target.find('?'));
    if (path.compare(0, std::string(kApi).size(), kApi) == 0)
        return Api(request, path.substr(std::string(kApi).size()));
    if (path == "/login")
        return Login(request);
    if (path == "/logout")
        return Logout(request);
    if (path == "/metrics") {
        WebReply refusal;
        if (!Admit(request, false, refusal))
            return refusal;
        if (request.method != "GET")
            return ErrorReply(405, "GET only");
        return Metrics();
    }
    if (const WebAsset* asset = FindWebAsset(path)) {
        if (request.method != "GET")
            return ErrorReply(405, "GET only");
        WebReply reply;
        reply.contentType = asset->contentType;
        reply.body = asset->body;
        return reply;
    }
    return ErrorReply(404, "no such page: " + path);
}

WebReply CWebApi::Login(const WebRequest& request) {
    if (request.method != "POST")
        return ErrorReply(405, "POST only");
    if (TooManyFailures(request.peer))
        return ErrorReply(429, "too many failed logins from this address; try again later");
    // A login form on another site must not log this browser in.
    if (!request.origin.empty() && !OriginAllowed(request, Auth::Token))
        return ErrorReply(403, "logins from " + request.origin + " are not taken");
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string())
        return ErrorReply(400, "expected {\"token\": \"...\"}");
    if (!SameSecret(body["token"].get<std::string>(), m_settings.token)) {
        WebReply reply = ErrorReply(401, "wrong token");
        CountFailure(request.peer, reply);
        return reply;
    }
    m_failures.erase(request.peer);
    const std::string signedPart =
        std::to_string(NowSeconds() + m_settings.sessionHours * 3600) + "." + RandomHex(16);
    const std::string session = signedPart + "." + SessionMac(m_settings.token, signedPart);
    WebReply reply = JsonReply(200, {{"loggedIn", true}});
    reply.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=" + session +
                                                 "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                                 std::to_string(m_settings.sessionHours * 3600));
    return reply;
}

WebReply CWebApi::Logout(const WebRequest& request) {
    if (request.method != "POST")
        return ErrorReply(405, "POST only");
    if (!request.origin.empty() && !OriginAllowed(request, Auth::Token))
        return ErrorReply(403, "requests from " + request.origin + " are not taken");
    if (m_revoked.size() >= kMaxRevoked)
        m_revoked.clear();
    const std::string session = CookieValue(request.cookie, kCookie);
    if (!session.empty())
        m_revoked.insert(session);
    WebReply reply = JsonReply(200, {{"loggedIn", false}});
    reply.headers.emplace_back("Set-Cookie", std::string(kCookie) +
                                                 "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    return reply;
}

WebReply CWebApi::Api(const WebRequest& request, const std::string& path) {
    WebReply refusal;
    if (!Admit(request, request.method != "GET", refusal))
        return refusal;
    const bool get = request.method == "GET";
    if (path == "health") {
        if (!get)
            return ErrorReply(405, "GET only");
        WebReply reply;
        reply.body =
            HealthJson(m_board.Health(), m_board.Rows(), m_settings.version, m_tail.Dropped());
        return reply;
    }
    if (path == "switchers") {
        if (!get)
            return ErrorReply(405, "GET only");
        std::string body = "[";
        for (const SwitcherRow& row : m_board.Rows())
            JoinJson(body, SwitcherJson(row));
        WebReply reply;
        reply.body = body + "]";
        return reply;
    }
    const std::string prefix = "switchers/";
    if (path.compare(0, prefix.size(), prefix) == 0) {
        std::string id = path.substr(prefix.size());
        const std::string pathLeaf = "/path";
        const bool command =
            id.size() > pathLeaf.size() &&
            id.compare(id.size() - pathLeaf.size(), pathLeaf.size(), pathLeaf) == 0;
        if (command)
            id.erase(id.size() - pathLeaf.size());
        if (id.find('/') != std::string::npos)
            return ErrorReply(404, "no such resource: /api/v1/" + path);
        SwitcherRow row;
        if (!m_board.Row(id, row))
            return ErrorReply(404, "no switcher '" + id + "' in this bridge");
        if (command) {
            if (request.method != "POST")
                return ErrorReply(405, "POST only");
            return PostPath(request, id);
        }
        if (!get)
            return ErrorReply(405, "GET only");
        WebReply reply;
        reply.body = SwitcherJson(row);
        return reply;
    }
    return ErrorReply(404, "no such resource: /api/v1/" + path);
}

WebReply CWebApi::PostPath(const WebRequest& request, const std::string& id) {
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string() ||
        (body["path"] != "A" && body["path"] != "B"))
        return ErrorReply(400, "expected {\"path\": \"A\"} or {\"path\": \"B\"}");
    const std::string wanted = body["path"].get<std::string>();
    CSwitcherBoard::Refusal why = CSwitcherBoard::Refusal::None;
    const std::string requestId = m_board.OpenRequest(id, wanted == "A" ? 0 : 1, why);
    switch (why) {
    case CSwitcherBoard::Refusal::None:
        break;
    case CSwitcherBoard::Refusal::Unknown:
        return ErrorReply(404, "no switcher '" + id + "' in this bridge");
    case CSwitcherBoard::Refusal::Offline: {
        SwitcherRow row;
        m_board.Row(id, row);
        return ErrorReply(409, "the switcher is offline (" + row.cause + "); command not applied");
    }
    case CSwitcherBoard::Refusal::TooMany:
        return ErrorReply(429, "this switcher has " +
                                   std::to_string(CSwitcherBoard::kMaxOpenRequests) +
                                   " switches waiting already");
    }
    m_submit(id, wanted);
    WebReply reply = JsonReply(
        202, {{"request", requestId}, {"switcher", id}, {"path", wanted}, {"state", "pending"}});
    reply.headers.emplace_back("Location", std::string(kApi) + "switchers/" + id);
    return reply;
}

WebReply CWebApi::Metrics() const {
    WebReply reply;
    reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
    reply.body = MetricsText(m_board.Rows(), m_board.Health(), ReadProcessStats());
    return reply;
}
