// The bridge's HTTP and WebSocket server: one thread of its own, which reads
// requests, asks CWebApi for the replies and keeps the pages' WebSockets fed
// from CLiveFeed. Every client is bounded (header and body size, the time a
// request may take, the messages waiting for it, the number of connections),
// so no client holds up another or a switcher.
#pragma once

#include "bridge/BridgeLog.h"
#include "bridge/web/LiveFeed.h"
#include "bridge/web/WebApi.h"

#include <memory>
#include <string>

struct HttpSettings {
    std::string address = "127.0.0.1";
    int port = 0; // 0: any free port (tests)
    std::size_t headerLimit = 8 * 1024;
    std::size_t bodyLimit = 16 * 1024;
    int requestTimeoutMs = 10000;       // a request, headers and body, arrives within this
    int handshakeTimeoutMs = 10000;     // a WebSocket handshake completes within this
    int maxConnections = 256;           // more are closed at once
    std::size_t socketQueueLimit = 256; // messages waiting for a slow page; then it is dropped
    int statsIntervalMs = 5000; // the traffic figures are refreshed this often while a page is open
    HttpSettings Scaled(double factor) const;
};

class CHttpServer {
public:
    CHttpServer(const HttpSettings& settings, CWebApi& api, CLiveFeed& feed, CBridgeLog& log);
    ~CHttpServer(); // stops
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    // Binds and starts the thread; false with error set when the address is taken or wrong.
    bool Start(std::string& error);
    void Stop();
    int Port() const; // the bound port
    // Something the pages show changed; from any thread.
    void Changed();

    struct Impl; // HttpServer.cpp's alone, named there by its sessions

private:
    std::unique_ptr<Impl> m_impl;
};
