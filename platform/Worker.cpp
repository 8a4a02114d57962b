#include "Worker.h"

#include "Deadline.h"
#include "Trace.h"
#include "WaitList.h"

#include <system_error>

namespace {

std::atomic<int> g_failThreadStarts{0};

} // namespace

bool ThreadStartsRefused() {
    return g_failThreadStarts.load() != 0;
}

ScopedThreadStartFailure::ScopedThreadStartFailure() {
    g_failThreadStarts.fetch_add(1);
}

ScopedThreadStartFailure::~ScopedThreadStartFailure() {
    g_failThreadStarts.fetch_sub(1);
}

CWorker::CWorker(int stopLimitMs) : m_stopLimitMs(stopLimitMs) {}

CWorker::~CWorker() {
    Stop();
}

bool CWorker::Start(std::function<void()> body) {
    if (m_pThread.joinable())
        return true;
    m_hStopEvent.Reset();
    // Alive before the thread exists, so that a Stop right after the start
    // always finds a worker to stop.
    m_bAlive = 1;
    try {
        if (ThreadStartsRefused())
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread start refused");
        m_pThread = std::thread([this, body = std::move(body)] { Run(body); });
    } catch (const std::system_error& e) {
        m_bAlive = 0;
        Trace("worker thread could not be started: %s\n", e.what());
        return false;
    }
    return true;
}

void CWorker::Run(const std::function<void()>& body) {
    // Cleared on every way out of the body, and announced to a waiting Stop.
    struct Ended {
        CWorker& worker;
        ~Ended() {
            std::lock_guard<std::mutex> lock(worker.m_endLock);
            worker.m_bAlive = 0;
            worker.m_ended.notify_all();
        }
    } ended{*this};
    body();
}

bool CWorker::Pause(int ms) const {
    if (StopRequested())
        return true;
    const WaitItem items[] = {WaitItem::Of(m_hStopEvent)};
    return WaitForAny(items, 1, ms) == 0;
}

bool CWorker::Stop() {
    if (!m_pThread.joinable())
        return true;
    m_hStopEvent.Set();
    bool inTime = true;
    {
        std::unique_lock<std::mutex> lock(m_endLock);
        auto ended = [this] { return m_bAlive.load() == 0; };
        if (m_stopLimitMs < 0) {
            m_ended.wait(lock, ended);
        } else if (!m_ended.wait_for(lock, std::chrono::milliseconds(m_stopLimitMs), ended)) {
            // The join below still waits for it: a worker left running would
            // use its link after the link has gone.
            Trace("worker slow to stop\n");
            inTime = false;
        }
    }
    m_pThread.join();
    return inTime;
}
