/*
 * Serves one KxDevice on a loopback TCP listener from a single background thread, one connection
 * at a time. Start checks the address and port, binds, records the port actually bound, opens a
 * wake pipe and starts Run. Run polls the pipe and the listener, accepts a connection and hands it
 * to Serve. Serve feeds received bytes through a per-connection RequestParser into the device and
 * writes each reply with WriteReply. Stop writes one byte that nothing reads, so every later poll
 * on the pipe sees it and each loop returns; Stop then joins the thread and closes the
 * descriptors.
 */
#include "sim/TcpServer.h"

#include "sim/ReplyWriter.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kxsim {

namespace {

// A failing accept (out of descriptors) is retried after this pause rather
// than in a tight loop.
constexpr int kAcceptRetryMs = 50;

// Resetting to -1 makes repeated calls harmless, for example Stop after a failed Start, or the
// destructor after Stop.
void CloseFd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

bool IsLoopbackAddress(const std::string& address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1)
        return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

TcpServer::TcpServer(KxDevice& device) : m_device(device) {}

TcpServer::~TcpServer() {
    Stop();
}

bool TcpServer::Start(const std::string& address, int port) {
    if (Running()) {
        m_error = "already running";
        return false;
    }
    if (!IsLoopbackAddress(address)) {
        m_error = "only loopback addresses (127.0.0.0/8) are served: " + address;
        return false;
    }
    if (port < 0 || port > 65535) {
        m_error = "no such port: " + std::to_string(port);
        return false;
    }
    // A non-blocking listener makes accept4 return EAGAIN instead of blocking when the connection
    // poll reported has already gone.
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listen < 0) {
        m_error = std::strerror(errno);
        return false;
    }
    // Tests bind the same address:port again right after a previous server.
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(m_listen, 4) != 0) {
        m_error = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
                  std::strerror(errno);
        CloseFd(m_listen);
        return false;
    }
    socklen_t len = sizeof sa;
    // When port is 0 the kernel picks a free port; getsockname reads it back for Port().
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    // A pipe failure also closes the listener, so nothing is left open while Running() stays
    // false.
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_error = std::strerror(errno);
        CloseFd(m_listen);
        return false;
    }
    m_error.clear();
    m_thread = std::thread([this] { Run(); });
    return true;
}

void TcpServer::Stop() {
    if (m_thread.joinable()) {
        [[maybe_unused]] ssize_t n = write(m_wake[1], "x", 1); // stays readable: every wait sees it
        m_thread.join();
    }
    // Closed only after the join, so the thread never polls a descriptor that has been closed.
    CloseFd(m_listen);
    CloseFd(m_wake[0]);
    CloseFd(m_wake[1]);
}

void TcpServer::Run() {
    for (;;) {
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
        if (!(fds[1].revents & POLLIN))
            continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Transient errors are retried at once. Others, such as running out of descriptors,
            // pause kAcceptRetryMs first, and a stop that arrives during the pause ends the
            // thread.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                errno != ECONNABORTED && WaitForStop(m_wake[0], kAcceptRetryMs))
                return;
            continue;
        }
        int one = 1;
        // Disables Nagle's algorithm so short replies and single chunks go out immediately instead
        // of being held back to be combined.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++m_connections;
        // Serve blocks this loop, so a second client waits in the backlog of 4 until the first
        // connection ends.
        Serve(fd);
        close(fd);
    }
}

void TcpServer::Serve(int fd) {
    m_device.NewConnection();
    // When the device asks for it, the connection is closed before a single byte is read.
    if (m_device.ShouldCloseAtOnce())
        return;
    // A fresh parser for each connection keeps a partial frame from a dropped client out of the
    // next client's bytes.
    RequestParser parser;
    std::uint8_t buffer[512];
    for (;;) {
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return; // peer closed or failed: wait for the next connection
        for (const Bytes& reply : m_device.Feed(parser, buffer, static_cast<std::size_t>(n))) {
            // Both Failed and Stopped drop the connection, and the replies not yet written are
            // discarded.
            if (WriteReply(fd, reply, m_device.GetFaults(), m_wake[0]) != WriteResult::Sent)
                return;
            if (m_device.ShouldCloseAfterReply())
                return;
        }
    }
}

} // namespace kxsim
