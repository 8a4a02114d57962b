// The only translation unit with Boost.Beast and Asio: they are heavy to compile.
#include "HttpServer.h"

#include "platform/Timing.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <pthread.h>
#include <set>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::chrono::milliseconds Ms(int ms) {
    return std::chrono::milliseconds(ms);
}

} // namespace

HttpSettings HttpSettings::Scaled(double factor) const {
    HttpSettings s = *this;
    s.requestTimeoutMs = ScaleMs(requestTimeoutMs, factor);
    s.handshakeTimeoutMs = ScaleMs(handshakeTimeoutMs, factor);
    s.statsIntervalMs = ScaleMs(statsIntervalMs, factor);
    return s;
}

class HttpSession;
class SocketSession;

struct CHttpServer::Impl {
    Impl(const HttpSettings& s, CWebApi& a, CLiveFeed& f, CBridgeLog& l)
        : settings(s), api(a), feed(f), log(l) {}

    void Accept();
    void OnAccept(beast::error_code ec, tcp::socket socket);
    void Broadcast(bool withStats);
    void ArmStats();
    void CloseAll();
    // One line for a kind of refusal at most every few seconds, with how many were not logged.
    void Note(const std::string& kind, const std::string& text);

    // Counted while a connection lives; handed from the HTTP session to its WebSocket.
    std::shared_ptr<void> TakeSlot() {
        ++connections;
        return std::shared_ptr<void>(nullptr, [this](void*) { --connections; });
    }

    HttpSettings settings;
    CWebApi& api;
    CLiveFeed& feed;
    CBridgeLog& log;
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer statsTimer{ioc};
    bool statsArmed = false;
    std::thread thread;
    std::atomic<bool> changePosted{false};
    std::atomic<int> port{0};
    int connections = 0; // the web thread alone, like everything below
    std::set<std::weak_ptr<HttpSession>, std::owner_less<std::weak_ptr<HttpSession>>> requests;
    std::set<std::weak_ptr<SocketSession>, std::owner_less<std::weak_ptr<SocketSession>>> sockets;
    struct Noted {
        std::chrono::steady_clock::time_point at{};
        int unlogged = 0;
    };
    std::map<std::string, Noted> noted;
    bool stopping = false;
};

void CHttpServer::Impl::Note(const std::string& kind, const std::string& text) {
    Noted& n = noted[kind];
    const auto now = std::chrono::steady_clock::now();
    if (n.at != std::chrono::steady_clock::time_point{} && now - n.at < std::chrono::seconds(10)) {
        ++n.unlogged;
        return;
    }
    log.Line(LogLevel::Warning,
             "HTTP: " + text +
                 (n.unlogged > 0 ? " (" + std::to_string(n.unlogged) + " more not logged)" : ""));
    n.at = now;
    n.unlogged = 0;
}

// A page's WebSocket: the snapshot, then every change; what the page sends is read and dropped.
class SocketSession : public std::enable_shared_from_this<SocketSession> {
public:
    SocketSession(CHttpServer::Impl& server, tcp::socket&& socket, std::shared_ptr<void> slot,
                  std::string peer)
        : m_server(server), m_ws(std::move(socket)), m_slot(std::move(slot)),
          m_peer(std::move(peer)) {}

    void Accept(http::request<http::string_body> request) {
        websocket::stream_base::timeout timeout =
            websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeout.handshake_timeout = Ms(m_server.settings.handshakeTimeoutMs);
        m_ws.set_option(timeout);
        m_ws.read_message_max(4096);
        m_ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "kx507-bridge"); }));
        beast::get_lowest_layer(m_ws).expires_never();
        m_ws.async_accept(
            request, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
    }

    void Send(std::shared_ptr<const std::string> message) {
        if (m_closed)
            return;
        if (m_queue.size() >= m_server.settings.socketQueueLimit) {
            m_server.Note("slow-socket", "a page at " + m_peer + " reads too slowly: dropped");
            Close();
            return;
        }
        m_queue.push_back(std::move(message));
        if (!m_writing)
            WriteNext();
    }

    void Close() {
        if (m_closed)
            return;
        m_closed = true;
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m_ws).close();
    }

private:
    void OnAccept(beast::error_code ec) {
        if (ec) {
            m_server.Note("handshake",
                          "WebSocket handshake with " + m_peer + " failed: " + ec.message());
            return;
        }
        // The pages already open get what changed before this one's snapshot,
        // from which the changes are counted for all.
        m_server.Broadcast(false);
        m_server.sockets.insert(weak_from_this());
        m_server.ArmStats();
        Send(std::make_shared<const std::string>(m_server.feed.Snapshot()));
        Read();
    }

    void Read() {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->m_closed = true;
                self->m_server.sockets.erase(self->weak_from_this());
                return;
            }
            self->m_buffer.consume(self->m_buffer.size());
            self->Read();
        });
    }

    void WriteNext() {
        m_writing = true;
        m_ws.text(true);
        m_ws.async_write(asio::buffer(*m_queue.front()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->m_queue.pop_front();
                             if (ec) {
                                 self->m_writing = false;
                                 self->Close();
                                 return;
                             }
                             if (self->m_queue.empty() || self->m_closed)
                                 self->m_writing = false;
                             else
                                 self->WriteNext();
                         });
    }

    CHttpServer::Impl& m_server;
    websocket::stream<beast::tcp_stream> m_ws;
    std::shared_ptr<void> m_slot;
    std::string m_peer;
    beast::flat_buffer m_buffer;
    std::deque<std::shared_ptr<const std::string>> m_queue;
    bool m_writing = false;
    bool m_closed = false;
};

// One HTTP connection: requests one after the other (keep-alive), each read
// whole within the time-out and the size limits before it is answered.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(CHttpServer::Impl& server, tcp::socket&& socket, std::shared_ptr<void> slot)
        : m_server(server), m_stream(std::move(socket)), m_slot(std::move(slot)),
          m_delay(m_stream.get_executor()) {
        beast::error_code ec;
        const tcp::endpoint remote = m_stream.socket().remote_endpoint(ec);
        m_peer = ec ? "?" : remote.address().to_string();
    }

    void Start() { ReadNext(); }

    void Close() {
        m_closed = true;
        m_delay.cancel();
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

private:
    void ReadNext() {
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(m_server.settings.headerLimit));
        m_parser->body_limit(m_server.settings.bodyLimit);
        m_stream.expires_after(Ms(m_server.settings.requestTimeoutMs));
        http::async_read(
            m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
        if (m_closed)
            return; // the server stops
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset) {
            Close();
            return;
        }
        if (ec == beast::error::timeout) {
            // Idle between requests is no fault; before the first or in the
            // middle of one it is.
            if (m_served == 0 || m_buffer.size() > 0 || m_parser->got_some())
                m_server.Note("slow", "a client at " + m_peer +
                                          " took too long to send its request: closed");
            Close();
            return;
        }
        if (ec == http::error::body_limit) {
            m_server.Note("body", "a request body from " + m_peer + " over " +
                                      std::to_string(m_server.settings.bodyLimit) +
                                      " bytes: refused");
            Reply(ErrorReply(413, "the body is over " +
                                      std::to_string(m_server.settings.bodyLimit) + " bytes"),
                  false);
            return;
        }
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            m_server.Note("header", "request headers from " + m_peer + " over " +
                                        std::to_string(m_server.settings.headerLimit) +
                                        " bytes: refused");
            WebReply reply =
                ErrorReply(431, "the headers are over " +
                                    std::to_string(m_server.settings.headerLimit) + " bytes");
            Reply(reply, false);
            return;
        }
        if (ec) {
            m_server.Note("bad", "a malformed request from " + m_peer + ": " + ec.message());
            Reply(ErrorReply(400, "malformed request: " + ec.message()), false);
            return;
        }
        http::request<http::string_body> request = m_parser->release();
        WebRequest web;
        web.method = std::string(request.method_string());
        web.target = std::string(request.target());
        web.authorization = std::string(request[http::field::authorization]);
        web.cookie = std::string(request[http::field::cookie]);
        web.origin = std::string(request[http::field::origin]);
        web.host = std::string(request[http::field::host]);
        web.peer = m_peer;
        web.body = std::move(request.body());
        const std::string path = web.target.substr(0, web.target.find('?'));
        if (path == CWebApi::kSocketPath) {
            WebReply refusal;
            if (!websocket::is_upgrade(request)) {
                Reply(ErrorReply(400, "a WebSocket handshake is expected here"), false);
                return;
            }
            if (!m_server.api.SocketAllowed(web, refusal)) {
                Reply(refusal, false);
                return;
            }
            m_stream.expires_never();
            auto socket = std::make_shared<SocketSession>(m_server, m_stream.release_socket(),
                                                          std::move(m_slot), m_peer);
            socket->Accept(std::move(request));
            return;
        }
        ++m_served;
        Reply(m_server.api.Handle(web), request.keep_alive());
    }

    void Reply(const WebReply& reply, bool keepAlive) {
        if (reply.delayMs > 0) {
            m_delay.expires_after(Ms(reply.delayMs));
            m_delay.async_wait([self = shared_from_this(), reply, keepAlive](beast::error_code ec) {
                if (ec)
                    return;
                WebReply now = reply;
                now.delayMs = 0;
                self->Reply(now, keepAlive);
            });
            return;
        }
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(reply.status), 11);
        res->set(http::field::server, "kx507-bridge");
        res->set(http::field::content_type, reply.contentType);
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        res->set("X-Frame-Options", "DENY");
        res->set("Referrer-Policy", "no-referrer");
        res->set("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                 "connect-src 'self'; frame-ancestors 'none'; form-action 'self'");
        for (const auto& [name, value] : reply.headers)
            res->set(name, value);
        res->body() = reply.body;
        res->keep_alive(keepAlive);
        res->prepare_payload();
        m_stream.expires_after(Ms(m_server.settings.requestTimeoutMs));
        http::async_write(m_stream, *res,
                          [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                              if (ec || !res->keep_alive() || self->m_closed) {
                                  self->Close();
                                  return;
                              }
                              self->ReadNext();
                          });
    }

    CHttpServer::Impl& m_server;
    beast::tcp_stream m_stream;
    std::shared_ptr<void> m_slot;
    asio::steady_timer m_delay;
    std::string m_peer;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    bool m_closed = false;
    int m_served = 0; // requests answered on this connection
};

void CHttpServer::Impl::Accept() {
    acceptor.async_accept(
        [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void CHttpServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
    if (stopping)
        return;
    if (ec) {
        // Out of descriptors, most likely: the next try may succeed.
        Note("accept", "accepting a connection failed: " + ec.message());
    } else if (connections >= settings.maxConnections) {
        Note("limit", "more than " + std::to_string(settings.maxConnections) +
                          " connections: a new one closed");
        beast::error_code ignored;
        socket.close(ignored);
    } else {
        auto session = std::make_shared<HttpSession>(*this, std::move(socket), TakeSlot());
        // Forgotten ones are cleared as they pass; the set holds weak pointers only.
        for (auto it = requests.begin(); it != requests.end();)
            it = it->expired() ? requests.erase(it) : std::next(it);
        requests.insert(session);
        session->Start();
    }
    Accept();
}

void CHttpServer::Impl::Broadcast(bool withStats) {
    if (sockets.empty())
        return;
    const std::string changes = feed.Changes(withStats);
    if (changes.empty())
        return;
    const auto message = std::make_shared<const std::string>(changes);
    // Send may close a session, which then leaves the set: walk a copy.
    const auto live = sockets;
    for (const auto& weak : live)
        if (const auto socket = weak.lock())
            socket->Send(message);
}

void CHttpServer::Impl::ArmStats() {
    if (statsArmed || stopping)
        return;
    statsArmed = true;
    statsTimer.expires_after(Ms(settings.statsIntervalMs));
    statsTimer.async_wait([this](beast::error_code ec) {
        statsArmed = false;
        if (ec || stopping || sockets.empty())
            return; // no page, no tick: an idle server sleeps
        Broadcast(true);
        ArmStats();
    });
}

void CHttpServer::Impl::CloseAll() {
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    statsTimer.cancel();
    for (const auto& weak : requests)
        if (const auto session = weak.lock())
            session->Close();
    for (const auto& weak : sockets)
        if (const auto socket = weak.lock())
            socket->Close();
}

CHttpServer::CHttpServer(const HttpSettings& settings, CWebApi& api, CLiveFeed& feed,
                         CBridgeLog& log)
    : m_impl(std::make_unique<Impl>(settings, api, feed, log)) {}

CHttpServer::~CHttpServer() {
    Stop();
}

bool CHttpServer::Start(std::string& error) {
    Impl& s = *m_impl;
    beast::error_code ec;
    const auto address = asio::ip::make_address(s.settings.address, ec);
    if (ec) {
        error = "bad HTTP address '" + s.settings.address + "'";
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(s.settings.port));
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        s.acceptor.bind(endpoint, ec);
    if (!ec)
        s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot serve HTTP on " + s.settings.address + ":" +
                std::to_string(s.settings.port) + ": " + ec.message();
        return false;
    }
    s.port = s.acceptor.local_endpoint().port();
    s.Accept();
    s.thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "kx507-web"); // found by name in top and the benchmark
        m_impl->ioc.run();
    });
    return true;
}

void CHttpServer::Stop() {
    Impl& s = *m_impl;
    if (!s.thread.joinable())
        return;
    // Every connection and timer ends; the loop returns when nothing is left.
    asio::post(s.ioc, [&s] { s.CloseAll(); });
    s.thread.join();
}

int CHttpServer::Port() const {
    return m_impl->port.load();
}

void CHttpServer::Changed() {
    Impl& s = *m_impl;
    if (!s.changePosted.exchange(true))
        asio::post(s.ioc, [&s] {
            s.changePosted = false;
            s.Broadcast(false);
        });
}
