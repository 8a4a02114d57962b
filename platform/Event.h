// Manual-reset event: stays signalled until Reset. The state is a flag, so
// setting, resetting and testing it cost no system call; a Set wakes only
// the threads blocked waiting on it, each through its own waiter (see
// Waiter.h). An event holds no descriptor.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

class CWaiter;

class CEvent {
public:
    CEvent() = default; // unsignalled
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    bool Set();
    bool Reset();
    bool IsSet() const { return m_set.load(); }

    // For wait lists: a waiter registers before it looks at the flag, and a
    // Set while it is registered rings it.
    void AddWaiter(CWaiter& waiter) const;
    void RemoveWaiter(CWaiter& waiter) const;

    // System calls made by Set so far (wake-ups of blocked waiters); tests
    // check that a thread's own sets cost none.
    long SystemCalls() const { return m_calls.load(); }

private:
    std::atomic<bool> m_set{false};
    mutable std::atomic<int> m_waiterCount{0};
    mutable std::mutex m_lock;
    mutable std::vector<CWaiter*> m_waiters; // under m_lock
    mutable std::atomic<long> m_calls{0};
};

// A manual-reset flag that one thread alone sets, resets and waits on (a
// link worker's own steps): plain state. In a wait list it is looked at,
// never waited for, for nobody else can set it meanwhile.
class CFlag {
public:
    void Set() { m_set.store(true, std::memory_order_relaxed); }
    bool Reset() {
        m_set.store(false, std::memory_order_relaxed);
        return true;
    }
    bool IsSet() const { return m_set.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_set{false};
};
