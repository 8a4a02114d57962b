// The one thread that serves every Videohub server and client of the
// process: an epoll wait over their sockets, and work posted from the
// switchers' threads. Started by the first server, ended with the last.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class IVideohubFdHandler {
public:
    virtual ~IVideohubFdHandler() = default;
    // On the loop's thread: the descriptor registered under id is ready.
    virtual void OnReady(std::uint64_t id, std::uint32_t events) = 0;
};

class CVideohubLoop {
public:
    // The process's loop; nullptr when its thread or epoll cannot be had.
    static std::shared_ptr<CVideohubLoop> Acquire();
    ~CVideohubLoop(); // never from the loop's thread
    CVideohubLoop(const CVideohubLoop&) = delete;
    CVideohubLoop& operator=(const CVideohubLoop&) = delete;

    // From any thread: run on the loop's thread, in the order posted.
    void Post(std::function<void()> work);
    // The same, and wait until it ran (at once when on the loop's thread).
    void Call(const std::function<void()>& work);
    bool OnLoopThread() const;

    // The loop's thread only. A removed id is never reported again, not
    // even for events of the same wake-up.
    std::uint64_t Add(int fd, std::uint32_t events, IVideohubFdHandler* handler);
    void Modify(std::uint64_t id, int fd, std::uint32_t events);
    void Remove(std::uint64_t id, int fd);

private:
    CVideohubLoop() = default;
    bool Start();
    void Run();

    int m_epoll = -1;
    int m_wake = -1; // eventfd: posts and the end
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_posts; // under m_mutex
    bool m_quit = false;                        // under m_mutex
    std::thread m_thread;

    // Loop thread only.
    std::map<std::uint64_t, IVideohubFdHandler*> m_handlers;
    std::uint64_t m_nextId = 1;
};
