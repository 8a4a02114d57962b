#include "EventLoop.h"

#include "LoopWorker.h"
#include "Trace.h"
#include "WaitList.h"
#include "Win32Types.h"
#include "Worker.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace {

std::mutex g_loopLock;
std::weak_ptr<CEventLoop> g_loop;

// The first whole millisecond of the steady clock at or after t: deadlines
// that end within one millisecond share a wake-up.
CEventLoop::Clock::time_point OnGrid(CEventLoop::Clock::time_point t) {
    using std::chrono::milliseconds;
    const auto since = t.time_since_epoch();
    auto whole = std::chrono::duration_cast<milliseconds>(since);
    if (whole < since)
        whole += milliseconds(1);
    return CEventLoop::Clock::time_point(whole);
}

} // namespace

std::shared_ptr<CEventLoop> CEventLoop::Acquire(int* error) {
    std::lock_guard<std::mutex> lock(g_loopLock);
    if (auto loop = g_loop.lock())
        return loop;
    std::shared_ptr<CEventLoop> loop(new CEventLoop);
    if (!loop->Started()) {
        if (error)
            *error = loop->m_madeError != 0 ? loop->m_madeError : EAGAIN;
        return nullptr;
    }
    g_loop = loop;
    return loop;
}

CEventLoop::CEventLoop() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wake < 0) {
        m_madeError = errno;
        Trace("event loop could not be made: %s\n", std::strerror(errno));
        return;
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = 0; // worker ids start at 1
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake) != 0) {
        m_madeError = errno;
        Trace("event loop could not be made: %s\n", std::strerror(errno));
        return;
    }
    try {
        if (ThreadStartsRefused())
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread start refused");
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        m_madeError = e.code().value() != 0 ? e.code().value() : EAGAIN;
        Trace("event loop thread could not be started: %s\n", e.what());
    }
}

CEventLoop::~CEventLoop() {
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_postLock);
            m_quit = true;
        }
        const std::uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    if (m_wake >= 0)
        close(m_wake);
    if (m_epoll >= 0)
        close(m_epoll);
}

void CEventLoop::PostStart(CLoopWorker* worker, std::uint64_t id) {
    {
        std::lock_guard<std::mutex> lock(m_postLock);
        m_posts.push_back(Post{worker, id});
    }
    const std::uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof one);
}

void CEventLoop::PostWake(std::uint64_t id) {
    {
        std::lock_guard<std::mutex> lock(m_postLock);
        m_posts.push_back(Post{nullptr, id});
    }
    const std::uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof one);
}

void CEventLoop::ArmTimer(CLoopWorker* worker, Clock::time_point at) {
    worker->m_timerArmed = true;
    worker->m_timerAt = at;
    m_timers.emplace(at, worker->m_id);
}

bool CEventLoop::ArmFd(CLoopWorker* worker, int fd, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = worker->m_id;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e) != 0)
        return false;
    worker->m_fd = fd;
    return true;
}

void CEventLoop::Disarm(CLoopWorker* worker) {
    if (worker->m_timerArmed) {
        m_timers.erase({worker->m_timerAt, worker->m_id});
        worker->m_timerArmed = false;
    }
    if (worker->m_fd >= 0) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, worker->m_fd, nullptr);
        worker->m_fd = -1;
    }
}

CLoopWorker* CEventLoop::Find(std::uint64_t id) const {
    const auto it = m_workers.find(id);
    return it == m_workers.end() ? nullptr : it->second;
}

void CEventLoop::Resume(CLoopWorker* worker, unsigned long result) {
    Disarm(worker);
    worker->m_result = result;
    const std::coroutine_handle<> waiting = std::exchange(worker->m_waiting, {});
    if (waiting)
        RunUntilSuspended(worker, waiting);
}

void CEventLoop::RunUntilSuspended(CLoopWorker* worker, std::coroutine_handle<> from) {
    from.resume();
    if (!worker->m_body.Done())
        return;
    // The body has returned: nothing of the loop may refer to the worker
    // once its owner has been told, for the owner may then destroy it.
    Disarm(worker);
    m_workers.erase(worker->m_id);
    worker->m_body = LoopTask<>();
    worker->m_life.End();
}

void CEventLoop::TakePosts() {
    std::vector<Post> posts;
    {
        std::lock_guard<std::mutex> lock(m_postLock);
        posts.swap(m_posts);
    }
    for (const Post& post : posts) {
        if (post.start) {
            m_workers.emplace(post.id, post.start);
            RunUntilSuspended(post.start, post.start->m_body.Handle());
        } else if (CLoopWorker* worker = Find(post.id); worker && worker->m_waiting) {
            Resume(worker, 0);
        }
    }
}

void CEventLoop::FireDueTimers(Clock::time_point now) {
    while (!m_timers.empty() && m_timers.begin()->first <= now) {
        const std::uint64_t id = m_timers.begin()->second;
        m_timers.erase(m_timers.begin());
        if (CLoopWorker* worker = Find(id)) {
            worker->m_timerArmed = false;
            Resume(worker, WAIT_TIMEOUT);
        }
    }
}

void CEventLoop::Run() {
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    for (;;) {
        timespec wait{};
        const timespec* timeout = nullptr;
        if (!m_timers.empty()) {
            // One worker alone has nothing to share a wake-up with: its
            // pauses end on time, as a thread's own would.
            const Clock::time_point next = m_timers.begin()->first;
            const auto left = (m_workers.size() > 1 ? OnGrid(next) : next) - Clock::now();
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            if (ns > 0) {
                wait.tv_sec = static_cast<time_t>(ns / 1000000000);
                wait.tv_nsec = static_cast<long>(ns % 1000000000);
            }
            timeout = &wait;
        }
        CountWaitSystemCall();
        const int n = epoll_pwait2(m_epoll, events, kBatch, timeout, nullptr);
        const Clock::time_point woke = Clock::now();
        if (n < 0 && errno != EINTR) {
            Trace("event loop wait failed: %s\n", std::strerror(errno));
            continue;
        }
        bool posted = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) {
                std::uint64_t count = 0;
                (void)!read(m_wake, &count, sizeof count);
                posted = true;
            } else if (CLoopWorker* worker = Find(events[i].data.u64);
                       worker && worker->m_waiting) {
                Resume(worker, 1);
            }
        }
        if (posted) {
            {
                std::lock_guard<std::mutex> lock(m_postLock);
                if (m_quit) // only once the last worker has let go of the loop
                    return;
            }
            TakePosts();
        }
        // Only deadlines that were due when the kernel answered: a wait armed
        // since then has not been put to the kernel yet, and a descriptor that
        // is ready by its deadline must win over the time-out, as in poll().
        FireDueTimers(woke);
    }
}
