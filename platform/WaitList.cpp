#include "WaitList.h"

#include "Deadline.h"
#include "Event.h"

#include <cerrno>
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
    // One deadline for the whole wait, also across EINTR.
    const Deadline deadline = Deadline::AfterMs(timeoutMs);
    for (;;) {
        const int wait = deadline.RemainingMs();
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
