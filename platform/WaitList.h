// WaitForMultipleObjects (wait for any) over poll(): returns the lowest index
// whose object is signalled, WAIT_TIMEOUT after the time-out, WAIT_FAILED on
// an error. A plain file descriptor may stand in the list (readable = signalled).
#pragma once

#include "Win32Types.h"

#include <cstddef>

class CEvent;

struct WaitItem {
    const CEvent* event = nullptr; // either an event ...
    int fd = -1;                   // ... or a descriptor waited for POLLIN
    static WaitItem Of(const CEvent& e) { return WaitItem{&e, -1}; }
    static WaitItem Fd(int descriptor) { return WaitItem{nullptr, descriptor}; }
};

inline constexpr int INFINITE_WAIT = -1;

// timeoutMs < 0 waits without limit. A descriptor that reports an error or
// hang-up counts as signalled, so the caller's read sees the failure.
DWORD WaitForAny(const WaitItem* items, std::size_t count, int timeoutMs);
