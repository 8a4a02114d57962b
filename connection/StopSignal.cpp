#include "StopSignal.h"

#include <cstdint>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

CStopSignal::CStopSignal() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_fd < 0)
        throw std::runtime_error("eventfd for the stop signal failed");
}

CStopSignal::~CStopSignal() {
    close(m_fd);
}

bool CStopSignal::Request() {
    const bool before = m_requested.exchange(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_fd, &one, sizeof one);
    return before;
}
