#include "Event.h"

#include <cerrno>
#include <cstdint>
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
    // Flag first, then the waiter count (both sequentially consistent): a
    // waiter registers first, then reads the flag, so either it sees the flag
    // or this sees the waiter and rings.
    m_set.store(true);
    if (m_waiters.load() == 0 || m_rung.exchange(true))
        return true;
    m_calls.fetch_add(1);
    const std::uint64_t one = 1;
    ssize_t n;
    do {
        n = write(m_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    // EAGAIN would need 2^64-1 rings without a drain.
    return n == sizeof one || (n < 0 && errno == EAGAIN);
}

bool CEvent::Reset() {
    m_set.store(false);
    if (m_rung.exchange(false))
        Drain();
    return true;
}

void CEvent::Drain() const {
    m_calls.fetch_add(1);
    std::uint64_t value = 0;
    ssize_t n;
    do {
        n = read(m_fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
}
