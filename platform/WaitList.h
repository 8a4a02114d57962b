// WaitForMultipleObjects (wait for any) over poll(): returns the lowest index
// whose object is signalled, WAIT_TIMEOUT after the time-out, WAIT_FAILED on
// an error. A plain file descriptor may stand in the list (ready = signalled).
//
// A wait costs at most one poll(): an event that is already set ahead of
// every descriptor in the list is served without any system call, and an
// event's descriptor is written only when a Set finds the waiter blocked.
#pragma once

#include "Win32Types.h"

#include <atomic>
#include <cstddef>
#include <poll.h>

class CEvent;

struct WaitItem {
    const CEvent* event = nullptr; // either an event ...
    int fd = -1;                   // ... or a descriptor
    short events = POLLIN;         // what the descriptor is waited for
    static WaitItem Of(const CEvent& e) { return WaitItem{&e, -1, POLLIN}; }
    static WaitItem Fd(int descriptor, short what = POLLIN) {
        return WaitItem{nullptr, descriptor, what};
    }
};

inline constexpr int INFINITE_WAIT = -1;

// timeoutMs < 0 waits without limit. A descriptor that reports an error or
// hang-up counts as signalled, so the caller's read sees the failure.
DWORD WaitForAny(const WaitItem* items, std::size_t count, int timeoutMs);

// poll() calls made by WaitForAny, and epoll waits of the event loop, in this
// process so far: the number of times a wait went to the kernel. Tests count
// the wake-ups of a worker with it instead of timing them.
long WaitSystemCalls();
// Counts one more: for the event loop's epoll waits.
void CountWaitSystemCall();
