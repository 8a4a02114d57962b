// The one lifecycle of a link worker thread: start (a thread that cannot be
// created is a failed start, never an exception), pause (a pause of the
// pacing ends at once when the stop event is set), stop (the stop event set
// until the worker has ended, then joined).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

class CEvent;
class Deadline;

// Runs body on thread. alive is 1 before the thread exists, so that a stop
// right after the start always finds a worker to stop. False, with alive
// back at 0, when no thread could be created.
bool StartWorker(std::thread& thread, std::atomic<int>& alive, std::function<void()> body);

// A pause of the worker's pacing, cut short by the stop event, which stays
// set for the worker's next wait to serve. True when the stop came.
bool PauseUnlessStopped(const CEvent& stop, int ms);

// Sets stop, and again every pollMs while alive is non-zero (a worker may
// reset its own events), until limit passes; then joins the thread. Nothing
// to do without a thread. Never call it holding a lock the worker needs to
// reach its stop point.
void StopWorker(std::thread& thread, CEvent& stop, const std::atomic<int>& alive, int pollMs,
                const Deadline& limit);
