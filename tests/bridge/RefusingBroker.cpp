#include "RefusingBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// Reads exactly n bytes unless the stop pipe fires or the peer goes.
bool ReadAll(int fd, int stop, unsigned char* data, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
            return false;
        const ssize_t r = read(fd, data + got, n - got);
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

void WriteAll(int fd, const std::vector<unsigned char>& data) {
    (void)!send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

} // namespace

CRefusingBroker::~CRefusingBroker() {
    Stop();
}

bool CRefusingBroker::Start(const std::string& address) {
    m_address = address;
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    socklen_t size = sizeof sa;
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(m_listen, 4) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &size) != 0 ||
        pipe2(m_stopPipe, O_CLOEXEC) != 0)
        return false;
    m_port = ntohs(sa.sin_port);
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CRefusingBroker::Stop() {
    if (m_thread.joinable()) {
        (void)!write(m_stopPipe[1], "x", 1);
        m_thread.join();
    }
    for (int* fd : {&m_listen, &m_stopPipe[0], &m_stopPipe[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

std::string CRefusingBroker::Url() const {
    return "mqtt://" + m_address + ":" + std::to_string(m_port);
}

void CRefusingBroker::Run() {
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
            return;
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        Serve(fd);
        close(fd);
    }
}

void CRefusingBroker::Serve(int fd) {
    for (;;) {
        unsigned char head = 0;
        if (!ReadAll(fd, m_stopPipe[0], &head, 1))
            return;
        std::size_t length = 0;
        for (int shift = 0;; shift += 7) {
            unsigned char byte = 0;
            if (shift > 21 || !ReadAll(fd, m_stopPipe[0], &byte, 1))
                return;
            length |= static_cast<std::size_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0)
                break;
        }
        std::vector<unsigned char> body(length);
        if (length > 0 && !ReadAll(fd, m_stopPipe[0], body.data(), length))
            return;
        switch (head >> 4) {
        case 1: // CONNECT: accepted, no properties
            WriteAll(fd, {0x20, 0x03, 0x00, 0x00, 0x00});
            break;
        case 3: { // PUBLISH: QoS 1 and 2 get their acknowledgement
            const int qos = (head >> 1) & 3;
            if (qos == 0 || body.size() < 2)
                break;
            const std::size_t at = 2 + ((body[0] << 8) | body[1]);
            if (at + 2 > body.size())
                return;
            WriteAll(fd, {static_cast<unsigned char>(qos == 1 ? 0x40 : 0x50), 0x02, body[at],
                          body[at + 1]});
            break;
        }
        case 8: // SUBSCRIBE: refused, one reason per request (the bridge sends one filter)
            if (body.size() < 2)
                return;
            ++m_subscriptions;
            WriteAll(fd, {0x90, 0x04, body[0], body[1], 0x00, 0x87});
            break;
        case 12: // PINGREQ
            WriteAll(fd, {0xD0, 0x00});
            break;
        case 14: // DISCONNECT
            return;
        default:
            break;
        }
    }
}
