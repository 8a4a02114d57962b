// How a thread blocked in a wait list is woken by the events it waits on:
// a condition variable while it waits for events alone, an eventfd beside
// the descriptors of its poll() while it waits for both. Every thread has
// one; only a thread that waits for events and descriptors together holds a
// descriptor for it, so an event costs none and a link that is not open
// holds none. A link worker's thread gets its waiter's descriptor when it
// starts (a start that cannot get one fails then, not at its first wait);
// any other thread gets it on its first wait that needs it.
#pragma once

#include "platform/Deadline.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

class CWaiter {
public:
    CWaiter() = default;
    ~CWaiter(); // closes the descriptor
    CWaiter(const CWaiter&) = delete;
    CWaiter& operator=(const CWaiter&) = delete;

    // The calling thread's waiter: the one a worker installed for its body,
    // or the thread's own.
    static CWaiter& Current();
    // Installs waiter for the calling thread (nullptr: the thread's own again).
    static void Install(CWaiter* waiter);

    // Makes the descriptor if there is none: 0, or the errno of eventfd.
    int OpenFd();
    void CloseFd(); // only while no wait runs
    bool HasFd() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    // A wait begins: earlier rings are forgotten; polling says whether the
    // waiter sleeps in poll() on Fd() (true) or on its condition.
    void Begin(bool polling);
    // From an event's Set, on any thread: wakes the wait at most once. True
    // when that took a system call (a write, or a wake-up of the condition).
    bool Ring();
    // Sleeps on the condition until rung or until the deadline.
    void Sleep(const Deadline& until);
    // After a poll() that found Fd() readable: empties it for the next sleep.
    void Clear();

private:
    std::mutex m_lock;
    std::condition_variable m_rang;
    bool m_rung = false;    // under m_lock
    bool m_polling = false; // under m_lock
    int m_fd = -1;          // the waiting thread's; read by Ring under m_lock
};
