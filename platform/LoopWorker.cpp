#include "LoopWorker.h"

#include <atomic>
#include <sys/epoll.h>

namespace {

std::atomic<std::uint64_t> g_nextId{1};

} // namespace

CLoopWorker::CLoopWorker(int stopLimitMs) : m_stopLimitMs(stopLimitMs) {}

CLoopWorker::~CLoopWorker() {
    Stop();
}

bool CLoopWorker::Start(const std::function<LoopTask<>()>& body) {
    if (m_running)
        return true;
    m_startError = 0;
    std::shared_ptr<CEventLoop> loop = CEventLoop::Acquire(&m_startError);
    if (!loop)
        return false;
    m_stop = false;
    m_heldLock = nullptr;
    m_lockLetGo = false;
    // Alive before the loop has it, so that a Stop right after the start
    // always finds a worker to stop.
    m_life.Begin();
    m_body = body();
    m_id = g_nextId.fetch_add(1);
    m_loop = std::move(loop);
    m_running = true;
    m_loop->PostStart(this, m_id);
    return true;
}

bool CLoopWorker::Stop() {
    if (!m_running)
        return true;
    m_stop = true;
    m_loop->PostWake(m_id);
    const bool inTime = m_life.WaitEnded(m_stopLimitMs);
    m_loop.reset(); // the last worker's Stop ends the loop's thread
    m_running = false;
    return inTime;
}

void CLoopWorker::LetGoOfLock() {
    if (m_heldLock && m_heldLock->owns_lock()) {
        m_heldLock->unlock();
        m_lockLetGo = true;
    }
}

void CLoopWorker::RetakeLock() {
    if (m_lockLetGo) {
        m_lockLetGo = false;
        m_heldLock->lock();
    }
}

bool CLoopWorker::PauseAwaiter::await_suspend(std::coroutine_handle<> h) {
    worker.LetGoOfLock();
    worker.m_waiting = h;
    worker.m_loop->ArmTimer(&worker, CEventLoop::Clock::now() + std::chrono::milliseconds(ms));
    return true;
}

bool CLoopWorker::FdAwaiter::await_suspend(std::coroutine_handle<> h) {
    const std::uint32_t what = (events & POLLOUT) ? EPOLLOUT : EPOLLIN;
    if (!worker.m_loop->ArmFd(&worker, fd, what)) {
        worker.m_result = 1; // as poll() does for a bad descriptor: ready, and the call tells why
        return false;
    }
    worker.LetGoOfLock();
    worker.m_waiting = h;
    if (ms >= 0)
        worker.m_loop->ArmTimer(&worker, CEventLoop::Clock::now() + std::chrono::milliseconds(ms));
    return true;
}

DWORD CLoopWorker::FdAwaiter::await_resume() const {
    worker.RetakeLock();
    if (worker.StopRequested())
        return 0;
    return static_cast<DWORD>(worker.m_result);
}
