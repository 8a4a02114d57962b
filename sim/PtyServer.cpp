#include "PtyServer.h"

#include "ReplyWriter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace kxsim {

PtyServer::PtyServer(KxDevice& device) : m_device(device) {}

PtyServer::~PtyServer() {
    Stop();
}

bool PtyServer::Start(const std::string& linkPath) {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        m_error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        Stop();
        return false;
    }
    char name[128];
    if (ptsname_r(m_master, name, sizeof name) != 0) {
        m_error = std::strerror(errno);
        Stop();
        return false;
    }
    m_slavePath = name;
    m_slaveHold = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slaveHold >= 0) {
        termios t{};
        if (tcgetattr(m_slaveHold, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(m_slaveHold, TCSANOW, &t);
        }
    }
    if (!linkPath.empty()) {
        unlink(linkPath.c_str());
        if (symlink(name, linkPath.c_str()) != 0) {
            m_error = "cannot create " + linkPath + ": " + std::strerror(errno);
            Stop();
            return false;
        }
        m_linkPath = linkPath;
    }
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_error = std::strerror(errno);
        Stop();
        return false;
    }
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void PtyServer::Stop() {
    if (m_thread.joinable()) {
        m_stop = true;
        [[maybe_unused]] ssize_t n = write(m_wake[1], "x", 1);
        m_thread.join();
    }
    for (int* fd : {&m_master, &m_slaveHold, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (!m_linkPath.empty()) {
        unlink(m_linkPath.c_str());
        m_linkPath.clear();
    }
}

void PtyServer::Run() {
    std::uint8_t buffer[512];
    while (!m_stop) {
        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, 200) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        ssize_t n = read(m_master, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // No slave open right now (EIO): wait for the next user.
                poll(nullptr, 0, 20);
            }
            continue;
        }
        if (onTraffic)
            onTraffic(false, Bytes(buffer, buffer + n));
        for (const Bytes& reply : m_device.Feed(buffer, static_cast<std::size_t>(n))) {
            if (onTraffic)
                onTraffic(true, reply);
            WriteReply(m_master, reply, m_device.GetFaults(), m_stop);
            // A pty cannot be "closed" by the device: the parser starts over instead.
            if (m_device.ShouldCloseAfterReply())
                m_device.ResetParser();
        }
    }
}

} // namespace kxsim
