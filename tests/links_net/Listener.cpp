#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace nettest {

void RecordingTarget::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back({message, wParam, lParam});
    }
    m_cv.notify_all();
}

void RecordingTarget::PostBox(const std::string&, const std::string&, BoxIcon) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_boxes;
}

std::vector<Posted> RecordingTarget::Messages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

int RecordingTarget::Count(UINT message) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& m : m_messages)
        n += m.message == message ? 1 : 0;
    return n;
}

int RecordingTarget::Boxes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_boxes;
}

bool RecordingTarget::WaitFor(UINT message, int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] {
        int n = 0;
        for (const auto& m : m_messages)
            n += m.message == message ? 1 : 0;
        return n >= count;
    });
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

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

bool Listener::Offered() {
    bool any = false;
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0)
            return any;
        const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return any;
        close(fd);
        any = true;
    }
}

} // namespace nettest
