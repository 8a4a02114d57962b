// WaitForMultipleObjects (wait for any) over poll(): returns the lowest index
// whose object is signalled, WAIT_TIMEOUT after the time-out, WAIT_FAILED on
// an error. A plain file descriptor may stand in the list (ready = signalled).
//
// A wait costs at most one sleep in the kernel: an event or flag that is
// already set ahead of every descriptor in the list is served without any
// system call. A wait for events alone sleeps on the thread's condition, a
// wait for events and descriptors in one poll() with the thread's waiter
// descriptor beside them (see Waiter.h); a wait for descriptors alone needs
// no waiter.
#pragma once

#include "Win32Types.h"

#include <atomic>
#include <cstddef>
#include <poll.h>

class CEvent;
class CFlag;

struct WaitItem {
    const CEvent* event = nullptr; // an event ...
    const CFlag* flag = nullptr;   // ... a flag of the waiting thread's own ...
    int fd = -1;                   // ... or a descriptor
    short events = POLLIN;         // what the descriptor is waited for
    static WaitItem Of(const CEvent& e) { return WaitItem{&e, nullptr, -1, POLLIN}; }
    static WaitItem Of(const CFlag& f) { return WaitItem{nullptr, &f, -1, POLLIN}; }
    static WaitItem Fd(int descriptor, short what = POLLIN) {
        return WaitItem{nullptr, nullptr, descriptor, what};
    }
};

inline constexpr int INFINITE_WAIT = -1;

// timeoutMs < 0 waits without limit. A descriptor that reports an error or
// hang-up counts as signalled, so the caller's read sees the failure.
// WAIT_FAILED too when the thread has no waiter descriptor and none can be
// made (no descriptor left).
DWORD WaitForAny(const WaitItem* items, std::size_t count, int timeoutMs);

// Sleeps of WaitForAny in the kernel (poll() or the condition), and epoll
// waits of the event loop, in this process so far: the number of times a
// wait went to the kernel. Tests count the wake-ups of a worker with it
// instead of timing them.
long WaitSystemCalls();
// Counts one more: for the event loop's epoll waits.
void CountWaitSystemCall();
