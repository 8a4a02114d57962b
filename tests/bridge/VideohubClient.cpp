#include "VideohubClient.h"

#include "tests/support/SendAll.h"
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {
using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}
} // namespace

CVideohubClient::~CVideohubClient() {
    Close();
}

bool CVideohubClient::Connect(const std::string& address, int port, std::chrono::milliseconds bound,
                              const std::string& source) {
    Close();
    const auto end = Clock::now() + bound;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
        return false;
    // The server may not listen yet: tried again until the bound.
    for (;;) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        if (!source.empty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
                bind(m_fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
                Close();
                return false;
            }
        }
        if (connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
            break;
        close(m_fd);
        m_fd = -1;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_closed = false;
    m_received.clear();
    m_cursor = 0;
    return true;
}

void CVideohubClient::Close() {
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

bool CVideohubClient::Send(const std::string& text) {
    return SendAll(m_fd, text);
}

bool CVideohubClient::Collect(int timeoutMs) {
    if (m_fd < 0 || m_closed)
        return false;
    pollfd fd{m_fd, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) <= 0)
        return true;
    char buffer[65536];
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0)
        m_received.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        m_closed = true;
    return !m_closed;
}

bool CVideohubClient::WaitFor(const std::string& text, std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    for (;;) {
        const std::size_t at = m_received.find(text, m_cursor);
        if (at != std::string::npos) {
            m_cursor = at + text.size();
            return true;
        }
        if (m_closed || Clock::now() >= end)
            return false;
        Collect(MsLeft(end));
    }
}

bool CVideohubClient::WaitClosed(std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (!m_closed && Clock::now() < end)
        Collect(MsLeft(end));
    return m_closed;
}
