#include "Worker.h"

#include "Deadline.h"
#include "Trace.h"
#include "WaitList.h"

#include <cerrno>
#include <cstring>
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

CWorker::CWorker(int stopLimitMs, bool wakesBesideDescriptors)
    : m_stopLimitMs(stopLimitMs), m_wakesBesideDescriptors(wakesBesideDescriptors) {}

CWorker::~CWorker() {
    Stop();
}

bool CWorker::Start(std::function<void()> body) {
    if (m_pThread.joinable())
        return true;
    m_hStopEvent.Reset();
    m_startError = 0;
    // Made here rather than at the body's first wait: a link that cannot be
    // woken must not open.
    if (m_wakesBesideDescriptors) {
        m_startError = m_waiter.OpenFd();
        if (m_startError != 0) {
            Trace("worker could not be started: no descriptor: %s\n", std::strerror(m_startError));
            return false;
        }
    }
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
        m_waiter.CloseFd();
        m_startError = e.code().value() != 0 ? e.code().value() : EAGAIN;
        Trace("worker thread could not be started: %s\n", e.what());
        return false;
    }
    return true;
}

void CWorker::Run(const std::function<void()>& body) {
    // Cleared on every way out of the body, and announced to a waiting Stop.
    struct Ended {
        CWorkerLife& life;
        ~Ended() {
            CWaiter::Install(nullptr);
            life.End();
        }
    } ended{m_life};
    CWaiter::Install(&m_waiter);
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
    // A worker that is not running holds no descriptor.
    m_waiter.CloseFd();
    return inTime;
}
