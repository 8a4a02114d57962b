// The alive flag of a worker's body and the wait for its end, as the thread
// worker and the loop worker share them: alive from the start until the body
// has returned, by whichever way it returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

class CWorkerLife {
public:
    void Begin() { m_bAlive = 1; }
    void Abandon() { m_bAlive = 0; } // the start failed: no body will end
    // The body has returned; a waiting Stop is told. The last touch of the
    // worker by the side that ran the body.
    void End();
    bool Alive() const { return m_bAlive.load() != 0; }
    // Waits until the body has ended. False when that took longer than
    // limitMs (< 0: no limit); it is waited for all the same, for a body left
    // running would use its link after the link has gone.
    bool WaitEnded(int limitMs);

private:
    std::atomic<int> m_bAlive{0};
    std::mutex m_endLock;
    std::condition_variable m_ended;
};
