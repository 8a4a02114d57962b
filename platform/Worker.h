// The one worker thread type of the links (and of the HID reader): the
// thread, its alive flag, its stop event and its waiter in one object.
//
// Start: a thread that cannot be created is a failed start, never an
// exception. Alive: 1 from before the thread exists until the body has
// returned, by whichever way it returns. Pause: one timed wait on the stop
// event. Stop: the stop event set once (it stays set until the next Start,
// nothing on the worker's side resets it), then the thread joined; the stop
// limit only bounds how long that may take before the trace says so.
//
// Descriptors: a worker whose body waits for its stop beside a descriptor
// (wakesBesideDescriptors) holds one, its waiter's, from Start until Stop; a
// start that cannot get it is a failed start. Any other worker holds none.
#pragma once

#include "Event.h"
#include "Waiter.h"
#include "WorkerLife.h"

#include <functional>
#include <thread>

class CWorker {
public:
    // stopLimitMs < 0: no limit.
    explicit CWorker(int stopLimitMs = -1, bool wakesBesideDescriptors = false);
    ~CWorker(); // stops a worker its owner left running
    CWorker(const CWorker&) = delete;
    CWorker& operator=(const CWorker&) = delete;

    // Runs body on a new thread, with the stop event unsignalled. False, with
    // the worker not alive and StartError() saying why, when no thread (or
    // no waiter descriptor) could be had. A worker that is still running is
    // kept: true, and body is not run.
    bool Start(std::function<void()> body);
    // The errno of the last failed Start: EMFILE or ENFILE when no
    // descriptor was left, EAGAIN when no thread; 0 after a good one.
    int StartError() const { return m_startError; }
    // Sets the stop event and joins the thread (at once when there is none).
    // False when the body took longer than the stop limit to end. Never call
    // it holding a lock the body needs to reach its stop point.
    bool Stop();

    bool Running() const { return m_pThread.joinable(); }
    bool Alive() const { return m_life.Alive(); }
    // An atomic load: no system call.
    bool StopRequested() const { return m_hStopEvent.IsSet(); }
    // A pause of the worker's pacing: one timed wait, cut short by the stop
    // event. True when the stop came.
    bool Pause(int ms) const;
    const CEvent& StopEvent() const { return m_hStopEvent; }
    int StopLimitMs() const { return m_stopLimitMs; }

private:
    void Run(const std::function<void()>& body);

    const int m_stopLimitMs;
    const bool m_wakesBesideDescriptors;
    std::thread m_pThread;
    CWorkerLife m_life; // the alive flag
    CEvent m_hStopEvent;
    CWaiter m_waiter; // the body's thread's; its descriptor from Start until Stop
    int m_startError = 0;
};

// Whether thread starts are refused now (for the event loop's thread too).
bool ThreadStartsRefused();

// For tests: while one lives, every thread start of a CWorker (and of the
// event loop) fails, as it does when the system has no thread to give.
class ScopedThreadStartFailure {
public:
    ScopedThreadStartFailure();
    ~ScopedThreadStartFailure();
    ScopedThreadStartFailure(const ScopedThreadStartFailure&) = delete;
    ScopedThreadStartFailure& operator=(const ScopedThreadStartFailure&) = delete;
};
