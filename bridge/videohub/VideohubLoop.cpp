#include "VideohubLoop.h"

#include <future>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
constexpr std::uint64_t kWakeId = 0;

std::mutex g_instanceMutex;
std::weak_ptr<CVideohubLoop> g_instance; // under g_instanceMutex
} // namespace

std::shared_ptr<CVideohubLoop> CVideohubLoop::Acquire() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (std::shared_ptr<CVideohubLoop> loop = g_instance.lock())
        return loop;
    std::shared_ptr<CVideohubLoop> loop(new CVideohubLoop());
    if (!loop->Start())
        return nullptr;
    g_instance = loop;
    return loop;
}

bool CVideohubLoop::Start() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wake < 0)
        return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev) != 0)
        return false;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

CVideohubLoop::~CVideohubLoop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    const std::uint64_t one = 1;
    if (m_wake >= 0) [[maybe_unused]]
        const ssize_t n = write(m_wake, &one, sizeof one);
    if (m_thread.joinable())
        m_thread.join();
    if (m_wake >= 0)
        close(m_wake);
    if (m_epoll >= 0)
        close(m_epoll);
}

void CVideohubLoop::Post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posts.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_wake, &one, sizeof one);
}

void CVideohubLoop::Call(const std::function<void()>& work) {
    if (OnLoopThread()) {
        work();
        return;
    }
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    Post([&] {
        work();
        done.set_value();
    });
    ran.wait();
}

bool CVideohubLoop::OnLoopThread() const {
    return std::this_thread::get_id() == m_thread.get_id();
}

std::uint64_t CVideohubLoop::Add(int fd, std::uint32_t events, IVideohubFdHandler* handler) {
    const std::uint64_t id = m_nextId++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0)
        return 0;
    m_handlers[id] = handler;
    return id;
}

void CVideohubLoop::Modify(std::uint64_t id, int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
}

void CVideohubLoop::Remove(std::uint64_t id, int fd) {
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_handlers.erase(id);
}

void CVideohubLoop::Run() {
    epoll_event events[64];
    for (;;) {
        const int n = epoll_wait(m_epoll, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == kWakeId) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t r = read(m_wake, &count, sizeof count);
                continue;
            }
            // Looked up each time: an earlier handler may have removed it.
            const auto found = m_handlers.find(id);
            if (found != m_handlers.end())
                found->second->OnReady(id, events[i].events);
        }
        std::vector<std::function<void()>> posts;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_quit)
                return;
            posts.swap(m_posts);
        }
        for (const auto& work : posts)
            work();
    }
}
