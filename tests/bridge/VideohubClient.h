// A Videohub client for tests and benchmarks: connects over loopback TCP,
// sends text and waits (bounded) for text to arrive, in order.
#pragma once

#include <chrono>
#include <string>

class CVideohubClient {
public:
    CVideohubClient() = default;
    ~CVideohubClient();
    CVideohubClient(const CVideohubClient&) = delete;
    CVideohubClient& operator=(const CVideohubClient&) = delete;

    // source: the local address to connect from; empty: the kernel's choice.
    bool Connect(const std::string& address, int port, std::chrono::milliseconds bound,
                 const std::string& source = "");
    void Close();
    bool Send(const std::string& text);
    // Waits until `text` arrived after what the last wait found; moves past it.
    bool WaitFor(const std::string& text, std::chrono::milliseconds bound);
    // Waits until the server closed the connection.
    bool WaitClosed(std::chrono::milliseconds bound);
    // What arrived and was not yet waited past.
    std::string Unread() const { return m_received.substr(m_cursor); }
    int Fd() const { return m_fd; }

private:
    // Reads what is there, waiting at most timeoutMs; false once closed.
    bool Collect(int timeoutMs);

    int m_fd = -1;
    bool m_closed = false;
    std::string m_received;
    std::size_t m_cursor = 0;
};
