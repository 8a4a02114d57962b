// Serves a KxDevice over TCP on a loopback address, one connection at a time.
// The test that creates it starts and stops it; the destructor stops it too.
#pragma once

#include "sim/KxDevice.h"

#include <atomic>
#include <string>
#include <thread>

namespace kxsim {

class TcpServer {
public:
    explicit TcpServer(KxDevice& device);
    ~TcpServer(); // stops
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Listens on address:port (port 0 picks a free one). Only 127.0.0.0/8 is
    // accepted. Returns false with Error() set when it cannot listen or is
    // already running.
    bool Start(const std::string& address, int port);
    // Closes the connection being served and the listener; returns once the
    // serving thread has ended (within one pass, even mid-reply).
    void Stop();
    bool Running() const { return m_thread.joinable(); }
    int Port() const { return m_port; }
    std::string Error() const { return m_error; }
    int Connections() const { return m_connections.load(); } // accepted so far
    KxDevice& Device() { return m_device; }

private:
    void Run();
    void Serve(int fd);

    KxDevice& m_device;
    int m_listen = -1;
    int m_wake[2] = {-1, -1}; // readable once Stop is asked
    int m_port = 0;
    std::string m_error;
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

// True for a dotted IPv4 address in 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& address);

} // namespace kxsim
