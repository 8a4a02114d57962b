#include "NotifySocket.h"

#include "platform/Deadline.h"

#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

CNotifySocket::CNotifySocket(std::string path) : m_path(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_path.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    unlink(m_path.c_str());
    if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(m_fd);
        m_fd = -1;
    }
}

CNotifySocket::~CNotifySocket() {
    if (m_fd >= 0)
        close(m_fd);
    unlink(m_path.c_str());
}

int CNotifySocket::WaitFor(const std::string& prefix, std::size_t after,
                           std::chrono::milliseconds bound, bool whole) {
    const Deadline deadline(bound);
    for (std::size_t next = after;; ++next) {
        while (next >= m_received.size()) {
            pollfd fd{m_fd, POLLIN, 0};
            const int remaining = deadline.RemainingMs();
            if (m_fd < 0 || remaining == 0 || poll(&fd, 1, remaining) <= 0)
                return -1;
            char buffer[4096];
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0)
                m_received.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        std::istringstream lines(m_received[next]);
        for (std::string line; std::getline(lines, line);)
            if (whole ? line == prefix : line.rfind(prefix, 0) == 0)
                return static_cast<int>(next);
    }
}
