// One thread that serves many link workers: each worker body is a LoopTask,
// each of its pauses a deadline and each of its waits for a descriptor an
// epoll registration. Deadlines are served on a 1 ms grid, so that the
// passes of many links that end within the same millisecond cost one
// wake-up, not one each; a pause ends up to a millisecond late, never early.
// A loop with one worker serves its deadlines as they fall.
//
// The process shares one loop among all its workers (a building's bridge
// holds a hundred links): it is started by the first worker and its thread
// ends with the last one. It holds no protocol state.
#pragma once

#include "LoopTask.h"

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

class CLoopWorker;

class CEventLoop {
public:
    using Clock = std::chrono::steady_clock;

    // The process's loop, its thread started on first use; nullptr when it
    // could not be made, with *error (if given) the errno of the step that
    // failed (EMFILE: no descriptor left, EAGAIN: no thread).
    static std::shared_ptr<CEventLoop> Acquire(int* error = nullptr);
    ~CEventLoop(); // ends and joins the thread; never from the loop's thread
    CEventLoop(const CEventLoop&) = delete;
    CEventLoop& operator=(const CEventLoop&) = delete;

    // From any thread: run the worker's body, or wake it if it waits (it
    // looks at its stop flag then).
    void PostStart(CLoopWorker* worker, std::uint64_t id);
    void PostWake(std::uint64_t id);

    // From the loop's thread, for the worker's awaiters. ArmFd is false when
    // the descriptor cannot be waited for (the caller's read sees why).
    void ArmTimer(CLoopWorker* worker, Clock::time_point at);
    bool ArmFd(CLoopWorker* worker, int fd, std::uint32_t events);

private:
    CEventLoop();
    bool Started() const { return m_thread.joinable(); }
    void Run();
    void TakePosts();
    void FireDueTimers(Clock::time_point now);
    // Ends the worker's wait with result and runs it on to its next wait.
    void Resume(CLoopWorker* worker, unsigned long result);
    void Disarm(CLoopWorker* worker);
    void RunUntilSuspended(CLoopWorker* worker, std::coroutine_handle<> from);
    CLoopWorker* Find(std::uint64_t id) const;

    int m_epoll = -1;
    int m_wake = -1;     // eventfd: posts and the end
    int m_madeError = 0; // why it could not be made

    std::mutex m_postLock;
    struct Post {
        CLoopWorker* start; // nullptr: a wake
        std::uint64_t id;
    };
    std::vector<Post> m_posts;
    bool m_quit = false;

    // Loop thread only.
    std::map<std::uint64_t, CLoopWorker*> m_workers;
    std::set<std::pair<Clock::time_point, std::uint64_t>> m_timers;

    std::thread m_thread;
};
