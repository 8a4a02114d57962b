#include "Waiter.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

thread_local CWaiter t_own;
thread_local CWaiter* t_installed = nullptr;

void EmptyFd(int fd) {
    std::uint64_t value = 0;
    ssize_t n;
    do {
        n = read(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
}

} // namespace

CWaiter& CWaiter::Current() {
    return t_installed ? *t_installed : t_own;
}

void CWaiter::Install(CWaiter* waiter) {
    t_installed = waiter;
}

CWaiter::~CWaiter() {
    CloseFd();
}

int CWaiter::OpenFd() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd >= 0)
        return 0;
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return errno;
    m_fd = fd;
    m_rung = false;
    return 0;
}

void CWaiter::CloseFd() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_polling = false;
}

void CWaiter::Begin(bool polling) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A ring of an earlier wait that ended without it: its descriptor count
    // must not wake this one.
    if (m_rung && m_polling && m_fd >= 0)
        EmptyFd(m_fd);
    m_rung = false;
    m_polling = polling && m_fd >= 0;
}

bool CWaiter::Ring() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_rung)
        return false;
    m_rung = true;
    if (!m_polling) {
        m_rang.notify_one();
        return true;
    }
    const std::uint64_t one = 1;
    ssize_t n;
    do {
        n = write(m_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    // EAGAIN would need 2^64-1 rings without a drain: it is readable then.
    return true;
}

void CWaiter::Sleep(const Deadline& until) {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_rung) {
        const int left = until.RemainingMs();
        if (left < 0) {
            m_rang.wait(lock);
        } else if (left == 0) {
            return;
        } else {
            m_rang.wait_for(lock, std::chrono::milliseconds(left));
        }
    }
}

void CWaiter::Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_rung && m_fd >= 0)
        EmptyFd(m_fd);
    m_rung = false;
}
