#include "Listener.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace nettest {

namespace {

int BoundSocket(const std::string& address, int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    socklen_t size = sizeof sa;
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(sa.sin_port);
    return fd;
}

} // namespace

Listener::Listener(const std::string& address, bool listening, int backlog) {
    m_fd = BoundSocket(address, m_port);
    if (m_fd >= 0 && listening && listen(m_fd, backlog) != 0) {
        close(m_fd);
        m_fd = -1;
    }
}

Listener::~Listener() {
    if (m_fd >= 0)
        close(m_fd);
}

bool Listener::Listen(int backlog) {
    return m_fd >= 0 && listen(m_fd, backlog) == 0;
}

bool Listener::Offered(Drop how) {
    bool any = false;
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0)
            return any;
        const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return any;
        if (how == Drop::FinThenReset) {
            // The client sees the FIN first (CLOSE_WAIT), then the RST: its
            // next send fails with EPIPE, the case that raises SIGPIPE.
            shutdown(fd, SHUT_WR);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const linger abortive{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        close(fd);
        any = true;
    }
}

} // namespace nettest
