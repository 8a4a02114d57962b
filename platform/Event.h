// Manual-reset event: stays signalled until Reset. The state is a flag, so
// setting, resetting and testing it cost no system call; an eventfd beside it
// is rung only when a thread is blocked waiting on the event, so that it can
// stand in a poll() list beside device descriptors.
#pragma once

#include <atomic>

class CEvent {
public:
    CEvent(); // created unsignalled
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    bool Set();
    bool Reset();
    bool IsSet() const { return m_set.load(); }

    // For wait lists: a waiter registers before it looks at the flag and
    // blocks on Fd(); a Set while one is registered rings the descriptor.
    int Fd() const { return m_fd; }
    void AddWaiter() const { m_waiters.fetch_add(1); }
    void RemoveWaiter() const { m_waiters.fetch_sub(1); }
    // Empties a rung descriptor whose flag was reset meanwhile (a Set and a
    // Reset that crossed), so that it stops waking its waiters.
    void Drain() const;

    // System calls made by Set and Reset so far (rings and drains); tests
    // check that a worker's own events cost none.
    long SystemCalls() const { return m_calls.load(); }

private:
    std::atomic<bool> m_set{false};
    mutable std::atomic<int> m_waiters{0};
    mutable std::atomic<bool> m_rung{false}; // the eventfd holds a count
    mutable std::atomic<long> m_calls{0};
    int m_fd;
};
