#include "Worker.h"

#include "Deadline.h"
#include "Event.h"
#include "Thread.h"
#include "Trace.h"
#include "WaitList.h"

#include <system_error>

bool StartWorker(std::thread& thread, std::atomic<int>& alive, std::function<void()> body) {
    alive = 1;
    try {
        thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        alive = 0;
        Trace("worker thread could not be started: %s\n", e.what());
        return false;
    }
    return true;
}

bool PauseUnlessStopped(const CEvent& stop, int ms) {
    const WaitItem items[] = {WaitItem::Of(stop)};
    return WaitForAny(items, 1, ms) == 0;
}

void StopWorker(std::thread& thread, CEvent& stop, const std::atomic<int>& alive, int pollMs,
                const Deadline& limit) {
    if (!thread.joinable())
        return;
    do {
        stop.Set();
        Sleep(pollMs);
    } while (alive.load() != 0 && !limit.Expired());
    if (alive.load() != 0) {
        // The join below still waits for it: the stop event stays set.
        Trace("worker slow to stop\n");
        stop.Set();
    }
    thread.join();
}
