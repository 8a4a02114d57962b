#include "WaitList.h"

#include "Event.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <vector>

DWORD WaitForAny(const WaitItem* items, std::size_t count, int timeoutMs) {
    if (count == 0 || count > 64)
        return WAIT_FAILED;
    pollfd fds[64];
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = items[i].event ? items[i].event->Fd() : items[i].fd;
        fds[i].events = POLLIN;
        fds[i].revents = 0;
    }
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole wait, also across EINTR.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            // Rounded up: truncated, every wait ended up to 1 ms before its
            // time-out (a 100 ms pause of a link took 99 ms).
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        int r = poll(fds, static_cast<nfds_t>(count), wait);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return WAIT_FAILED;
        }
        if (r == 0)
            return WAIT_TIMEOUT;
        for (std::size_t i = 0; i < count; ++i) {
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))
                return static_cast<DWORD>(i);
        }
    }
}
