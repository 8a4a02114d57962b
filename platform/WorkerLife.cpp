#include "WorkerLife.h"

#include "Trace.h"

#include <chrono>

void CWorkerLife::End() {
    std::lock_guard<std::mutex> lock(m_endLock);
    m_bAlive = 0;
    m_ended.notify_all();
}

bool CWorkerLife::WaitEnded(int limitMs) {
    std::unique_lock<std::mutex> lock(m_endLock);
    auto ended = [this] { return m_bAlive.load() == 0; };
    bool inTime = true;
    if (limitMs >= 0 && !m_ended.wait_for(lock, std::chrono::milliseconds(limitMs), ended)) {
        Trace("worker slow to stop\n");
        inTime = false;
    }
    m_ended.wait(lock, ended);
    return inTime;
}
