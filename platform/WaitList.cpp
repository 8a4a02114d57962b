#include "WaitList.h"

#include "Deadline.h"
#include "Event.h"

#include <cerrno>

namespace {

std::atomic<long> g_polls{0};

// Registered for the whole wait: a Set meanwhile rings the event's descriptor.
class Registration {
public:
    Registration(const WaitItem* items, std::size_t count) : m_items(items), m_count(count) {
        for (std::size_t i = 0; i < count; ++i)
            if (items[i].event)
                items[i].event->AddWaiter();
    }
    ~Registration() {
        for (std::size_t i = 0; i < m_count; ++i)
            if (m_items[i].event)
                m_items[i].event->RemoveWaiter();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    const WaitItem* m_items;
    std::size_t m_count;
};

// The lowest set event that comes before every descriptor of the list: it
// wins without asking the kernel. count when there is none.
std::size_t SetBeforeDescriptors(const WaitItem* items, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!items[i].event)
            return count;
        if (items[i].event->IsSet())
            return i;
    }
    return count;
}

bool AnyEventSet(const WaitItem* items, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (items[i].event && items[i].event->IsSet())
            return true;
    return false;
}

} // namespace

long WaitSystemCalls() {
    return g_polls.load();
}

void CountWaitSystemCall() {
    g_polls.fetch_add(1, std::memory_order_relaxed);
}

DWORD WaitForAny(const WaitItem* items, std::size_t count, int timeoutMs) {
    if (count == 0 || count > 64)
        return WAIT_FAILED;
    std::size_t first = SetBeforeDescriptors(items, count);
    if (first < count)
        return static_cast<DWORD>(first);

    const Registration registration(items, count);
    pollfd fds[64];
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = items[i].event ? items[i].event->Fd() : items[i].fd;
        fds[i].events = items[i].event ? POLLIN : items[i].events;
    }
    // One deadline for the whole wait, also across EINTR and stray rings.
    const Deadline deadline = Deadline::AfterMs(timeoutMs);
    for (;;) {
        // Looked at again once registered: a Set just before it rang nobody.
        first = SetBeforeDescriptors(items, count);
        if (first < count)
            return static_cast<DWORD>(first);
        for (std::size_t i = 0; i < count; ++i)
            fds[i].revents = 0;
        // A set event behind a descriptor: only ask whether the descriptors
        // ahead of it are ready, without waiting.
        const int wait = AnyEventSet(items, count) ? 0 : deadline.RemainingMs();
        g_polls.fetch_add(1, std::memory_order_relaxed);
        const int r = poll(fds, static_cast<nfds_t>(count), wait);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return WAIT_FAILED;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (items[i].event) {
                if (items[i].event->IsSet())
                    return static_cast<DWORD>(i);
            } else if (fds[i].revents & (items[i].events | POLLERR | POLLHUP | POLLNVAL)) {
                return static_cast<DWORD>(i);
            }
        }
        if (r == 0 || deadline.Expired())
            return WAIT_TIMEOUT;
        // Only rings of events reset meanwhile: empty them, wait on.
        for (std::size_t i = 0; i < count; ++i)
            if (items[i].event && (fds[i].revents & POLLIN))
                items[i].event->Drain();
    }
}
