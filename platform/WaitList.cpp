#include "WaitList.h"

#include "Deadline.h"
#include "Event.h"
#include "Waiter.h"

#include <cerrno>

namespace {

std::atomic<long> g_polls{0};

bool IsSet(const WaitItem& item) {
    return (item.event && item.event->IsSet()) || (item.flag && item.flag->IsSet());
}

bool IsDescriptor(const WaitItem& item) {
    return !item.event && !item.flag;
}

// Registered for the whole wait: a Set meanwhile rings the waiter.
class Registration {
public:
    Registration(const WaitItem* items, std::size_t count, CWaiter& waiter, bool polling)
        : m_items(items), m_count(count), m_waiter(waiter) {
        waiter.Begin(polling);
        for (std::size_t i = 0; i < count; ++i)
            if (items[i].event)
                items[i].event->AddWaiter(waiter);
    }
    ~Registration() {
        for (std::size_t i = 0; i < m_count; ++i)
            if (m_items[i].event)
                m_items[i].event->RemoveWaiter(m_waiter);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    const WaitItem* m_items;
    std::size_t m_count;
    CWaiter& m_waiter;
};

// The lowest set event or flag that comes before every descriptor of the
// list: it wins without asking the kernel. count when there is none.
std::size_t SetBeforeDescriptors(const WaitItem* items, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (IsDescriptor(items[i]))
            return count;
        if (IsSet(items[i]))
            return i;
    }
    return count;
}

bool AnySet(const WaitItem* items, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (IsSet(items[i]))
            return true;
    return false;
}

// Events (and flags) alone: the thread sleeps on its waiter's condition.
DWORD WaitForEvents(const WaitItem* items, std::size_t count, const Deadline& deadline,
                    CWaiter& waiter) {
    for (;;) {
        g_polls.fetch_add(1, std::memory_order_relaxed);
        waiter.Sleep(deadline);
        // Cleared before the look, never after it: a Set between the look
        // and the clear would be lost, and the next sleep would miss it.
        waiter.Clear();
        const std::size_t first = SetBeforeDescriptors(items, count);
        if (first < count)
            return static_cast<DWORD>(first);
        if (deadline.Expired())
            return WAIT_TIMEOUT;
        // Only rings of events reset meanwhile: wait on.
    }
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

    bool descriptors = false;
    bool events = false;
    for (std::size_t i = 0; i < count; ++i) {
        descriptors |= IsDescriptor(items[i]);
        events |= items[i].event != nullptr;
    }
    CWaiter& waiter = CWaiter::Current();
    // Events beside descriptors: the waiter needs its descriptor in the poll.
    if (events && descriptors && waiter.OpenFd() != 0)
        return WAIT_FAILED;
    const Registration registration(items, count, waiter, descriptors);
    // One deadline for the whole wait, also across EINTR and stray rings.
    const Deadline deadline = Deadline::AfterMs(timeoutMs);
    // Looked at again once registered: a Set just before it rang nobody.
    first = SetBeforeDescriptors(items, count);
    if (first < count)
        return static_cast<DWORD>(first);
    if (!descriptors)
        return WaitForEvents(items, count, deadline, waiter);

    // The descriptors in list order, then the waiter's.
    pollfd fds[65];
    std::size_t slot[64];
    nfds_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!IsDescriptor(items[i]))
            continue;
        slot[i] = n;
        fds[n++] = pollfd{items[i].fd, items[i].events, 0};
    }
    const nfds_t ringSlot = n;
    if (events)
        fds[n++] = pollfd{waiter.Fd(), POLLIN, 0};
    for (;;) {
        for (nfds_t i = 0; i < n; ++i)
            fds[i].revents = 0;
        // A set event or flag behind a descriptor: only ask whether the
        // descriptors ahead of it are ready, without waiting.
        const int wait = AnySet(items, count) ? 0 : deadline.RemainingMs();
        g_polls.fetch_add(1, std::memory_order_relaxed);
        const int r = poll(fds, n, wait);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return WAIT_FAILED;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!IsDescriptor(items[i])) {
                if (IsSet(items[i]))
                    return static_cast<DWORD>(i);
            } else if (fds[slot[i]].revents & (items[i].events | POLLERR | POLLHUP | POLLNVAL)) {
                return static_cast<DWORD>(i);
            }
        }
        if (r == 0 || deadline.Expired())
            return WAIT_TIMEOUT;
        // Only rings of events reset meanwhile: empty them, wait on.
        if (events && (fds[ringSlot].revents & POLLIN))
            waiter.Clear();
        first = SetBeforeDescriptors(items, count);
        if (first < count)
            return static_cast<DWORD>(first);
    }
}
