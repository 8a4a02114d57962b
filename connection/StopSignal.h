// The request to end a program, set from a signal handler: a flag and a
// descriptor that turns readable with it, so that an owner asleep in its
// wait is woken at once instead of looking at the flag every so often.
#pragma once

#include <atomic>

class CStopSignal {
public:
    CStopSignal();
    ~CStopSignal();
    CStopSignal(const CStopSignal&) = delete;
    CStopSignal& operator=(const CStopSignal&) = delete;

    // Async-signal-safe. Returns whether the stop had been asked before.
    bool Request();
    bool Requested() const { return m_requested.load(); }
    // Readable from the first Request on, and stays so.
    int Fd() const { return m_fd; }

private:
    std::atomic<bool> m_requested{false};
    int m_fd = -1;
};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
