// The bridge's web server in-process: a board of two switchers the test
// writes, the routes, the token, the cookie and the Origin, and the bounds
// on what a client may send, over real TCP connections on loopback.
#include "HttpProbe.h"
#include "bridge/web/HttpServer.h"
#include "bridge/web/LiveFeed.h"
#include "bridge/web/LogTail.h"
#include "bridge/web/SwitcherBoard.h"
#include "bridge/web/WebApi.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Ms = std::chrono::milliseconds;
const Ms kBound(20000);
const std::string kToken = "0123456789abcdef-test-token";
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";

class WebServer : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::size_t h =
            std::hash<std::string>{}(std::string(info->test_suite_name()) + info->name());
        m_address =
            "127.48." + std::to_string(h % 250 + 1) + "." + std::to_string(h / 250 % 250 + 1);
        m_board.Add("s1", "network 192.0.2.10");
        m_board.Add("s2", "serial ttyUSB0");
        m_board.SetState("s1", true, "", 0, false);
        m_board.SetState("s2", false, "link lost", -1, false);
        m_logFile = std::tmpfile();
        m_log = std::make_unique<CBridgeLog>(m_logFile, "web", false, false);
    }

    // Starts the server with the settings as changed by `adjust`.
    void Start(const std::function<void(HttpSettings&, WebApiSettings&)>& adjust = {}) {
        HttpSettings http;
        http.address = m_address;
        http = http.Scaled(0.05);
        WebApiSettings api;
        api.token = kToken;
        api.version = "9.9.9";
        api.timeScale = 0.05;
        if (adjust)
            adjust(http, api);
        m_api = std::make_unique<CWebApi>(api, m_board, m_tail,
                                          [this](const std::string& id, const std::string& path) {
                                              std::lock_guard<std::mutex> lock(m_mutex);
                                              m_submitted.push_back(id + "=" + path);
                                          });
        m_feed = std::make_unique<CLiveFeed>(m_board, m_tail, "9.9.9");
        m_server = std::make_unique<CHttpServer>(http, *m_api, *m_feed, *m_log);
        m_board.SetObserver([this] { m_server->Changed(); });
        std::string error;
        ASSERT_TRUE(m_server->Start(error)) << error;
    }

    void TearDown() override {
        m_board.SetObserver(nullptr);
        if (m_server)
            m_server->Stop();
        std::fclose(m_logFile);
    }

    ProbeReply Call(const std::string& method, const std::string& target,
                    const std::string& headers = "", const std::string& body = "") {
        CHttpProbe probe(m_address, m_server->Port());
        return probe.Request(method, target, headers, body);
    }

    std::string Origin() const {
        return "http://" + m_address + ":" + std::to_string(m_server->Port());
    }

    // The log as written so far, read through a descriptor of its own: the
    // server's thread may be writing meanwhile.
    std::string LogText() {
        std::fflush(m_logFile);
        std::ifstream file("/proc/self/fd/" + std::to_string(fileno(m_logFile)));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Waits (bounded) until the log holds `text`: a line may follow what the client saw.
    bool LogHas(const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (LogText().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(Ms(5));
        }
        return true;
    }

    // Logs in with the token; the session cookie ("name=value"), or "".
    std::string LogIn() {
        const ProbeReply reply = Call("POST", "/login", "Origin: " + Origin() + "\r\n",
                                      "{\"token\":\"" + kToken + "\"}");
        const std::string cookie =
            reply.headers.count("set-cookie") ? reply.headers.at("set-cookie") : "";
        return cookie.substr(0, cookie.find(';'));
    }

    std::string m_address;
    CSwitcherBoard m_board;
    CLogTail m_tail;
    std::FILE* m_logFile = nullptr;
    std::unique_ptr<CBridgeLog> m_log;
    std::unique_ptr<CWebApi> m_api;
    std::unique_ptr<CLiveFeed> m_feed;
    std::unique_ptr<CHttpServer> m_server;
    std::mutex m_mutex;
    std::vector<std::string> m_submitted;
};

struct RouteCase {
    const char* name;
    const char* method;
    const char* target;
    int auth; // 0 none, 1 the token, 2 a wrong token
    const char* extraHeaders;
    const char* body;
    int status;
    const char* bodyHas;
};

const RouteCase kRouteCases[] = {
    {"health_without_token", "GET", "/api/v1/health", 0, "", "", 401, "\"cause\""},
    {"health_wrong_token", "GET", "/api/v1/health", 2, "", "", 401, "wrong token"},
    {"health_token_in_url_refused", "GET", "/api/v1/health?token=0123456789abcdef-test-token", 0,
     "", "", 401, ""},
    {"health", "GET", "/api/v1/health", 1, "", "", 200, "\"online\":1,"},
    {"health_version", "GET", "/api/v1/health", 1, "", "", 200, "\"version\":\"9.9.9\""},
    {"switchers", "GET", "/api/v1/switchers", 1, "", "", 200, "\"id\":\"s2\""},
    {"switcher_online", "GET", "/api/v1/switchers/s1", 1, "", "", 200, "\"path\":\"A\""},
    {"switcher_offline_cause", "GET", "/api/v1/switchers/s2", 1, "", "", 200,
     "\"cause\":\"link lost\""},
    {"switcher_unknown", "GET", "/api/v1/switchers/s9", 1, "", "", 404, "no switcher 's9'"},
    {"switcher_deeper_path", "GET", "/api/v1/switchers/s1/x", 1, "", "", 404, ""},
    {"api_unknown", "GET", "/api/v1/nothing", 1, "", "", 404, "no such resource"},
    {"api_unknown_without_token", "GET", "/api/v1/nothing", 0, "", "", 401, ""},
    {"health_wrong_method", "DELETE", "/api/v1/health", 1, "", "", 405, ""},
    {"path_get_refused", "GET", "/api/v1/switchers/s1/path", 1, "", "", 405, ""},
    {"post_path", "POST", "/api/v1/switchers/s1/path", 1, "", "{\"path\":\"B\"}", 202,
     "\"request\":\"r"},
    {"post_path_not_json", "POST", "/api/v1/switchers/s1/path", 1, "", "B", 400, "expected"},
    {"post_path_bad_value", "POST", "/api/v1/switchers/s1/path", 1, "", "{\"path\":\"C\"}", 400,
     ""},
    {"post_path_number", "POST", "/api/v1/switchers/s1/path", 1, "", "{\"path\":1}", 400, ""},
    {"post_path_offline", "POST", "/api/v1/switchers/s2/path", 1, "", "{\"path\":\"B\"}", 409,
     "link lost"},
    {"post_path_unknown", "POST", "/api/v1/switchers/s9/path", 1, "", "{\"path\":\"B\"}", 404, ""},
    {"post_path_without_token", "POST", "/api/v1/switchers/s1/path", 0, "", "{\"path\":\"B\"}", 401,
     ""},
    {"post_path_foreign_origin", "POST", "/api/v1/switchers/s1/path", 1,
     "Origin: http://evil.example\r\n", "{\"path\":\"B\"}", 403, "evil.example"},
    {"metrics_without_token", "GET", "/metrics", 0, "", "", 401, ""},
    {"metrics", "GET", "/metrics", 1, "", "", 200, "kx507_switcher_online{switcher=\"s1\"} 1\n"},
    {"metrics_offline", "GET", "/metrics", 1, "", "", 200,
     "kx507_switcher_online{switcher=\"s2\"} 0\n"},
    {"page_needs_no_token", "GET", "/", 0, "", "", 200, "<html"},
    {"script", "GET", "/app.js", 0, "", "", 200, ""},
    {"page_unknown", "GET", "/secret", 0, "", "", 404, ""},
    {"login_bad_body", "POST", "/login", 0, "", "token", 400, ""},
    {"login_wrong_token", "POST", "/login", 0, "", "{\"token\":\"nope\"}", 401, "wrong token"},
    {"login_foreign_origin", "POST", "/login", 0, "Origin: http://evil.example\r\n",
     "{\"token\":\"0123456789abcdef-test-token\"}", 403, ""},
    {"socket_without_upgrade", "GET", "/api/v1/ws", 1, "", "", 400, "WebSocket"},
};

class WebRoutesTable : public WebServer, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(WebRoutesTable, AnswersWithTheStatusAndCause) {
    Start();
    const RouteCase& c = GetParam();
    std::string headers = c.extraHeaders;
    if (c.auth == 1)
        headers += kAuth;
    if (c.auth == 2)
        headers += "Authorization: Bearer wrong-token-wrong-token\r\n";
    const ProbeReply reply = Call(c.method, c.target, headers, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.body.find(c.bodyHas), std::string::npos) << reply.body;
    if (c.status >= 400 && c.target != std::string("/secret")) {
        // Errors are JSON with a cause and the status.
        const auto json = nlohmann::json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(json.is_object()) << reply.body;
        EXPECT_EQ(json.value("status", 0), c.status);
        EXPECT_FALSE(json.value("cause", std::string()).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, WebRoutesTable, ::testing::ValuesIn(kRouteCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(WebServer, AcceptedSwitchReachesTheSwitcherAndItsOutcomeTheRow) {
    Start();
    const ProbeReply reply = Call("POST", "/api/v1/switchers/s1/path", kAuth, "{\"path\":\"B\"}");
    ASSERT_EQ(reply.status, 202) << reply.body;
    const std::string request = nlohmann::json::parse(reply.body).value("request", "");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(m_submitted, std::vector<std::string>{"s1=B"});
    }
    auto state = [&] {
        const auto row = nlohmann::json::parse(Call("GET", "/api/v1/switchers/s1", kAuth).body);
        for (const auto& r : row["requests"])
            if (r["id"] == request)
                return r["state"].get<std::string>();
        return std::string("missing");
    };
    EXPECT_EQ(state(), "pending");
    m_board.CommandStarted("s1");
    m_board.SetState("s1", true, "", 1, false);
    m_board.Switched("s1");
    EXPECT_EQ(state(), "done");
    EXPECT_NE(Call("GET", "/metrics", kAuth)
                  .body.find("kx507_switcher_command_latency_seconds_count{switcher=\"s1\"} 1\n"),
              std::string::npos);

    // Refused by the switcher: the next request ends with its cause.
    const ProbeReply second = Call("POST", "/api/v1/switchers/s1/path", kAuth, "{\"path\":\"A\"}");
    ASSERT_EQ(second.status, 202);
    m_board.Error("s1", "offline", "the link closed before it confirmed", true);
    const auto row = nlohmann::json::parse(Call("GET", "/api/v1/switchers/s1", kAuth).body);
    EXPECT_EQ(row["requests"].back()["state"], "error");
    EXPECT_EQ(row["requests"].back()["cause"], "the link closed before it confirmed");
    EXPECT_EQ(row["errors"]["offline"], 1);
}

TEST_F(WebServer, TooManyWaitingSwitchesAreRefused) {
    Start();
    for (std::size_t i = 0; i < CSwitcherBoard::kMaxOpenRequests; ++i)
        ASSERT_EQ(Call("POST", "/api/v1/switchers/s1/path", kAuth, "{\"path\":\"B\"}").status, 202);
    const ProbeReply refused = Call("POST", "/api/v1/switchers/s1/path", kAuth, "{\"path\":\"B\"}");
    EXPECT_EQ(refused.status, 429) << refused.body;
    // Going offline answers them all; new ones are then refused as offline.
    m_board.SetState("s1", false, "link lost", 0, false);
    const auto row = nlohmann::json::parse(Call("GET", "/api/v1/switchers/s1", kAuth).body);
    for (const auto& r : row["requests"])
        EXPECT_EQ(r["state"], "error");
    EXPECT_EQ(Call("POST", "/api/v1/switchers/s1/path", kAuth, "{\"path\":\"B\"}").status, 409);
}

TEST_F(WebServer, FailedLoginsAreSlowedThenRefusedAndNoTokenIsLogged) {
    Start([](HttpSettings&, WebApiSettings& api) {
        api.timeScale = 1.0;
        api.failedLoginDelayMs = 300;
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Call("POST", "/login", "", "{\"token\":\"guess-guess-guess\"}").status, 401);
    EXPECT_GE(std::chrono::steady_clock::now() - before, Ms(300))
        << "a refused login is answered late";
    for (int i = 1; i < 10; ++i)
        Call("GET", "/api/v1/health", "Authorization: Bearer guess-" + std::to_string(i) + "\r\n");
    const ProbeReply refused = Call("GET", "/api/v1/health", kAuth);
    EXPECT_EQ(refused.status, 429) << "even the right token, from an address that kept guessing";
    EXPECT_EQ(refused.headers.count("retry-after"), 1u);
    EXPECT_EQ(Call("POST", "/login", "", "{\"token\":\"" + kToken + "\"}").status, 429);
    EXPECT_EQ(LogText().find(kToken), std::string::npos);
    EXPECT_EQ(LogText().find("guess"), std::string::npos);
}

TEST_F(WebServer, LoginSetsAStrictHttpOnlyCookieThatPostsOnlyWithOurOrigin) {
    Start();
    ProbeReply login =
        Call("POST", "/login", "Origin: " + Origin() + "\r\n", "{\"token\":\"" + kToken + "\"}");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string setCookie = login.headers["set-cookie"];
    EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_EQ(setCookie.find(kToken), std::string::npos) << "the cookie is no copy of the token";
    const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';')) + "\r\n";

    EXPECT_EQ(Call("GET", "/api/v1/health", cookie).status, 200);
    const std::string body = "{\"path\":\"B\"}";
    EXPECT_EQ(Call("POST", "/api/v1/switchers/s1/path", cookie, body).status, 403)
        << "a cookie without an Origin";
    EXPECT_EQ(
        Call("POST", "/api/v1/switchers/s1/path", cookie + "Origin: http://evil.example\r\n", body)
            .status,
        403);
    EXPECT_EQ(
        Call("POST", "/api/v1/switchers/s1/path", cookie + "Origin: " + Origin() + "\r\n", body)
            .status,
        202);
    EXPECT_EQ(Call("GET", "/api/v1/health", "Cookie: kx507_session=forged\r\n").status, 401);

    EXPECT_EQ(Call("POST", "/logout", cookie + "Origin: " + Origin() + "\r\n").status, 200);
    EXPECT_EQ(Call("GET", "/api/v1/health", cookie).status, 401) << "logged out";
}

// The raw WebSocket handshake and the server's (unmasked) text frames.
class SocketProbe {
public:
    SocketProbe(const std::string& address, int port) : m_probe(address, port) {}

    ProbeReply Handshake(const std::string& headers) {
        if (!m_probe.Connect())
            return {};
        m_probe.Send(
            "GET /api/v1/ws HTTP/1.1\r\nHost: " + m_probe.HostHeader() +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
            headers + "\r\n");
        std::string raw;
        while (raw.find("\r\n\r\n") == std::string::npos) {
            const std::string more = m_probe.ReadSome(1, kBound);
            if (more.empty())
                break;
            raw += more;
        }
        m_pending = raw.substr(std::min(raw.size(), raw.find("\r\n\r\n") + 4));
        return ParseReply(raw);
    }

    // The next text message, or "" after the bound.
    std::string Next() {
        auto need = [&](std::size_t count) {
            if (m_pending.size() < count)
                m_pending += m_probe.ReadSome(count - m_pending.size(), kBound);
            return m_pending.size() >= count;
        };
        if (!need(2))
            return {};
        std::size_t length = static_cast<unsigned char>(m_pending[1]) & 0x7F;
        std::size_t header = 2;
        if (length == 126) {
            if (!need(4))
                return {};
            length = (static_cast<unsigned char>(m_pending[2]) << 8) |
                     static_cast<unsigned char>(m_pending[3]);
            header = 4;
        } else if (length == 127) {
            if (!need(10))
                return {};
            length = 0;
            for (int i = 2; i < 10; ++i)
                length = (length << 8) |
                         static_cast<unsigned char>(m_pending[static_cast<std::size_t>(i)]);
            header = 10;
        }
        if (!need(header + length))
            return {};
        const std::string message = m_pending.substr(header, length);
        m_pending.erase(0, header + length);
        return message;
    }

private:
    CHttpProbe m_probe;
    std::string m_pending;
};

TEST_F(WebServer, SocketGivesTheSnapshotThenEachChange) {
    Start();
    SocketProbe socket(m_address, m_server->Port());
    ASSERT_EQ(socket.Handshake(kAuth).status, 101);
    const auto snapshot = nlohmann::json::parse(socket.Next(), nullptr, false);
    ASSERT_TRUE(snapshot.is_object());
    EXPECT_EQ(snapshot["type"], "snapshot");
    ASSERT_EQ(snapshot["switchers"].size(), 2u);
    EXPECT_EQ(snapshot["switchers"][1]["cause"], "link lost");

    m_board.SetState("s2", true, "", 1, false);
    const auto change = nlohmann::json::parse(socket.Next(), nullptr, false);
    ASSERT_TRUE(change.is_object());
    EXPECT_EQ(change["type"], "change");
    ASSERT_EQ(change["switchers"].size(), 1u) << "only the row that changed";
    EXPECT_EQ(change["switchers"][0]["id"], "s2");
    EXPECT_EQ(change["switchers"][0]["path"], "B");
    EXPECT_EQ(change["health"]["online"], 2);

    m_tail.Add("a line for the page");
    const auto logged = nlohmann::json::parse(socket.Next(), nullptr, false);
    EXPECT_EQ(logged["log"]["lines"].back(), "a line for the page");
}

struct SocketRefusal {
    const char* name;
    const char* headers;
    int status;
};

class SocketRefusals : public WebServer, public ::testing::WithParamInterface<SocketRefusal> {};

TEST_P(SocketRefusals, HandshakeRefused) {
    Start();
    SocketProbe socket(m_address, m_server->Port());
    std::string headers = GetParam().headers;
    const std::string token = "TOKEN";
    if (const auto at = headers.find(token); at != std::string::npos)
        headers.replace(at, token.size(), kToken);
    EXPECT_EQ(socket.Handshake(headers).status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, SocketRefusals,
    ::testing::Values(SocketRefusal{"no_token", "", 401},
                      SocketRefusal{"wrong_token", "Authorization: Bearer not-the-token\r\n", 401},
                      SocketRefusal{
                          "foreign_origin",
                          "Authorization: Bearer TOKEN\r\nOrigin: http://evil.example\r\n", 403},
                      SocketRefusal{"forged_cookie", "Cookie: kx507_session=abc\r\n", 401}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(WebServer, SocketWithTheCookieNeedsOurOrigin) {
    Start();
    const std::string cookie = "Cookie: " + LogIn() + "\r\n";
    SocketProbe without(m_address, m_server->Port());
    EXPECT_EQ(without.Handshake(cookie).status, 403);
    SocketProbe with(m_address, m_server->Port());
    EXPECT_EQ(with.Handshake(cookie + "Origin: " + Origin() + "\r\n").status, 101);
}

TEST_F(WebServer, OversizedBodyAndHeadersAreRefusedAndLogged) {
    Start();
    const ProbeReply body =
        Call("POST", "/api/v1/switchers/s1/path", kAuth, std::string(20000, 'x'));
    EXPECT_EQ(body.status, 413) << body.body;
    const ProbeReply headers =
        Call("GET", "/api/v1/health", kAuth + "X-Filler: " + std::string(10000, 'y') + "\r\n");
    EXPECT_EQ(headers.status, 431) << headers.body;
    const std::string log = LogText();
    EXPECT_TRUE(LogHas("request body")) << log;
    EXPECT_TRUE(LogHas("request headers")) << log;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_TRUE(m_submitted.empty());
    }
}

TEST_F(WebServer, SlowClientIsClosedWhileOthersAreServed) {
    Start(); // requests must arrive within 500 ms here
    CHttpProbe slow(m_address, m_server->Port());
    ASSERT_TRUE(slow.Connect());
    ASSERT_TRUE(slow.Send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n"));
    // Served meanwhile, however long the slow one takes.
    EXPECT_EQ(Call("GET", "/api/v1/health", kAuth).status, 200);
    EXPECT_TRUE(slow.WaitClosed(kBound)) << "a request that never ends is dropped";
    EXPECT_TRUE(LogHas("took too long")) << LogText();
}

TEST_F(WebServer, ConnectionsOverTheLimitAreClosedAndTheRestServed) {
    Start([](HttpSettings& http, WebApiSettings&) {
        http.maxConnections = 4;
        http.requestTimeoutMs = 60000; // the idle ones stay for the test
    });
    std::vector<std::unique_ptr<CHttpProbe>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<CHttpProbe>(m_address, m_server->Port()));
        ASSERT_TRUE(idle.back()->Connect());
        ASSERT_TRUE(idle.back()->Send("GET")); // accepted and waiting for more
    }
    CHttpProbe extra(m_address, m_server->Port());
    ASSERT_TRUE(extra.Connect());
    EXPECT_TRUE(extra.WaitClosed(kBound)) << "one over the limit";
    // A slot freed is a slot taken again.
    idle.front()->Close();
    ProbeReply served;
    for (auto until = std::chrono::steady_clock::now() + kBound;
         served.status != 200 && std::chrono::steady_clock::now() < until;)
        served = Call("GET", "/api/v1/health", kAuth);
    EXPECT_EQ(served.status, 200);
    EXPECT_TRUE(LogHas("connections")) << LogText();
}

TEST(WebDefaults, BoundsAndWaits) {
    const HttpSettings http;
    EXPECT_EQ(http.address, "127.0.0.1");
    EXPECT_EQ(http.headerLimit, 8u * 1024);
    EXPECT_EQ(http.bodyLimit, 16u * 1024);
    EXPECT_EQ(http.requestTimeoutMs, 10000);
    EXPECT_EQ(http.handshakeTimeoutMs, 10000);
    EXPECT_EQ(http.maxConnections, 256);
    EXPECT_EQ(http.statsIntervalMs, 5000);
    const WebApiSettings api;
    EXPECT_EQ(api.failedLoginDelayMs, 1000);
    EXPECT_EQ(api.failureWindowMs, 60000);
    EXPECT_EQ(api.failuresBeforeRefusal, 10);
    EXPECT_EQ(api.sessionHours, 12);
}

// The OpenAPI description names exactly the server's routes, and every
// status a route answers in the route table above is documented for it.
TEST(WebOpenApi, DescribesEveryRouteAndStatus) {
    std::ifstream file(KX507_SOURCE_DIR "/docs/openapi.json");
    ASSERT_TRUE(file) << "docs/openapi.json";
    std::stringstream text;
    text << file.rdbuf();
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    std::set<std::string> documented;
    for (const auto& [path, operations] : doc["paths"].items())
        for (const auto& [method, operation] : operations.items()) {
            if (method == "parameters")
                continue;
            std::string upper = method;
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            documented.insert(upper + " " + path);
        }
    std::set<std::string> served;
    for (const WebRoute& route : WebRoutes())
        served.insert(std::string(route.method) + " " + route.path);
    EXPECT_EQ(documented, served);

    for (const RouteCase& c : kRouteCases) {
        std::string path = c.target;
        path = path.substr(0, path.find('?'));
        for (const char* id : {"/s1", "/s2", "/s9"})
            if (const auto at = path.find(std::string("/switchers") + id); at != std::string::npos)
                path.replace(at + 10, 3, "/{id}");
        std::string method = c.method;
        for (char& c2 : method)
            c2 = static_cast<char>(std::tolower(static_cast<unsigned char>(c2)));
        if (!doc["paths"].contains(path) || !doc["paths"][path].contains(method))
            continue; // the page's files, wrong methods and unknown paths
        EXPECT_TRUE(doc["paths"][path][method]["responses"].contains(std::to_string(c.status)))
            << c.method << " " << path << " answers " << c.status;
    }
}

} // namespace
