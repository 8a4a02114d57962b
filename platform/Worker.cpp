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
    m_life.Begin();
    try {
        if (ThreadStartsRefused())
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread start refused");
        m_pThread = std::thread([this, body = std::move(body)] { Run(body); });
    } catch (const std::system_error& e) {
        m_life.Abandon();
        Trace("worker thread could not be started: %s\n", e.what());
        return false;
    }
    return true;
}

void CWorker::Run(const std::function<void()>& body) {
    // Cleared on every way out of the body, and announced to a waiting Stop.
    struct Ended {
        CWorkerLife& life;
        ~Ended() { life.End(); }
    } ended{m_life};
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
    const bool inTime = m_life.WaitEnded(m_stopLimitMs);
    m_pThread.join();
    return inTime;
}
