// A link worker run by the shared event loop rather than by a thread of its
// own: the same start, stop and pause rules as CWorker (alive from Start until
// the body has returned, a start that cannot get a loop is a failed start,
// Stop sets the stop flag once and waits for the body, with a limit only for
// the trace), but a pause or a wait for a descriptor is a co_await that costs
// the loop one deadline, not a thread a sleep.
#pragma once

#include "EventLoop.h"
#include "LoopTask.h"
#include "Win32Types.h"
#include "WorkerLife.h"

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>

class CLoopWorker {
public:
    // stopLimitMs < 0: no limit.
    explicit CLoopWorker(int stopLimitMs = -1);
    ~CLoopWorker(); // stops a worker its owner left running
    CLoopWorker(const CLoopWorker&) = delete;
    CLoopWorker& operator=(const CLoopWorker&) = delete;

    // Makes the body and hands it to the loop, with the stop flag clear. False,
    // with the worker not alive, when there is no loop to run it. A worker
    // that is still running is kept: true, and body is not called.
    bool Start(const std::function<LoopTask<>()>& body);
    // The errno of the last failed Start (as CWorker::StartError); 0 after a good one.
    int StartError() const { return m_startError; }
    // Sets the stop flag, wakes the body and waits until it has returned. False
    // when that took longer than the stop limit. Never call it holding a lock
    // the body needs to reach its stop point, nor from the body.
    bool Stop();

    // The body's lock (a session's m_csComm) is let go while the body waits
    // and taken again before it goes on: a link that waits holds up neither
    // its owner nor, through it, the other links of the loop. Set once by the
    // body; the lock must live as long as the body.
    void ReleaseWhileWaiting(std::unique_lock<std::mutex>* lock) { m_heldLock = lock; }

    bool Running() const { return m_running; }
    bool Alive() const { return m_life.Alive(); }
    bool StopRequested() const { return m_stop.load(); }
    int StopLimitMs() const { return m_stopLimitMs; }

    // co_await Pause(ms): a pause of the pacing, cut short by Stop. True when
    // the stop came. ms <= 0 does not wait.
    struct PauseAwaiter {
        CLoopWorker& worker;
        int ms;
        bool await_ready() const { return ms <= 0 || worker.StopRequested(); }
        bool await_suspend(std::coroutine_handle<> h);
        bool await_resume() const {
            worker.RetakeLock();
            return worker.StopRequested();
        }
    };
    PauseAwaiter Pause(int ms) { return PauseAwaiter{*this, ms}; }

    // co_await WaitFd(fd, POLLIN or POLLOUT, ms): as WaitForAny over the stop
    // flag and the descriptor: 0 for the stop, 1 when the descriptor is ready
    // (an error or hang-up counts as ready), WAIT_TIMEOUT after ms (< 0: no
    // limit).
    struct FdAwaiter {
        CLoopWorker& worker;
        int fd;
        short events;
        int ms;
        bool await_ready() const { return worker.StopRequested(); }
        bool await_suspend(std::coroutine_handle<> h);
        DWORD await_resume() const;
    };
    FdAwaiter WaitFd(int fd, short events, int ms) { return FdAwaiter{*this, fd, events, ms}; }

private:
    friend class CEventLoop;
    void LetGoOfLock();
    void RetakeLock();

    const int m_stopLimitMs;
    bool m_running = false; // the owner's view
    std::atomic<bool> m_stop{false};
    CWorkerLife m_life; // the alive flag
    std::shared_ptr<CEventLoop> m_loop;
    std::uint64_t m_id = 0;
    int m_startError = 0;

    // The loop thread's, while the body runs.
    LoopTask<> m_body;
    std::coroutine_handle<> m_waiting; // the coroutine that waits, if any
    unsigned long m_result = 0;        // how its wait ended
    bool m_timerArmed = false;
    CEventLoop::Clock::time_point m_timerAt{};
    int m_fd = -1; // registered with the loop's epoll
    std::unique_lock<std::mutex>* m_heldLock = nullptr;
    bool m_lockLetGo = false;
};
