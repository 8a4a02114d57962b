// systemd's side of sd_notify for tests: a datagram socket at a path that a
// child finds in NOTIFY_SOCKET, and the notifications it sent, in order.
#pragma once

#include <chrono>
#include <string>
#include <vector>

class CNotifySocket {
public:
    explicit CNotifySocket(std::string path);
    ~CNotifySocket();
    CNotifySocket(const CNotifySocket&) = delete;
    CNotifySocket& operator=(const CNotifySocket&) = delete;

    bool Ok() const { return m_fd >= 0; }
    std::string Env() const { return "NOTIFY_SOCKET=" + m_path; }

    // Waits for a notification, after the first `after` ones, with a line
    // that starts with `prefix` (with `whole`: that is `prefix`); returns its
    // index, or -1 after the bound.
    int WaitFor(const std::string& prefix, std::size_t after, std::chrono::milliseconds bound,
                bool whole = false);
    const std::vector<std::string>& Received() const { return m_received; }

private:
    std::string m_path;
    int m_fd = -1;
    std::vector<std::string> m_received;
};
