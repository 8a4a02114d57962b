#include "Event.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

CEvent::CEvent() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (m_fd < 0)
        throw std::runtime_error("eventfd failed");
}

CEvent::~CEvent() {
    if (m_fd >= 0)
        close(m_fd);
}

bool CEvent::Set() {
    std::uint64_t one = 1;
    // The counter only grows; EAGAIN would need 2^64-1 sets without a reset.
    ssize_t n;
    do {
        n = write(m_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    return n == sizeof one || (n < 0 && errno == EAGAIN);
}

bool CEvent::Reset() {
    std::uint64_t value = 0;
    ssize_t n;
    do {
        n = read(m_fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    return n == sizeof value || (n < 0 && errno == EAGAIN);
}

bool CEvent::IsSet() const {
    pollfd p{m_fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLIN) != 0;
}
