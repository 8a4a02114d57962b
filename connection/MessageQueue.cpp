#include "MessageQueue.h"

#include "protocol/FrameBuffers.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

CMessageQueue::CMessageQueue() = default;

CMessageQueue::~CMessageQueue() {
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

void CMessageQueue::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    QueuedMessage m;
    m.kind = QueuedMessage::Kind::Window;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    Push(std::move(m));
}

void CMessageQueue::PostBox(const std::string& caption, const std::string& text, BoxIcon icon) {
    QueuedMessage m;
    m.kind = QueuedMessage::Kind::Box;
    m.caption = caption;
    m.text = text;
    m.icon = icon;
    Push(std::move(m));
}

void CMessageQueue::OnReply(BYTE command, BYTE subject, bool queued) {
    // A poll's answer comes many times a second and tells the owner nothing
    // (a changed state comes as WM_DEVICE_STATE): only the answers to queued
    // requests and a switch's acknowledgement wake it.
    if (!queued && command != RSP_SET_ACK)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_forwardReplies)
            return;
    }
    PostMessage(WM_REPLY_HANDLED, command, subject | (queued ? REPLY_QUEUED : 0));
}

void CMessageQueue::ForwardReplies(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_forwardReplies = on;
}

void CMessageQueue::Push(QueuedMessage message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(std::move(message));
    m_pushed.notify_one();
    if (m_wakeFd >= 0) {
        // Only fails when the counter would overflow, and then it is readable.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wakeFd, &one, sizeof one);
    }
}

bool CMessageQueue::MakeWakeFd() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_wakeFd < 0)
        m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_wakeFd >= 0;
}

std::optional<QueuedMessage> CMessageQueue::Pop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_messages.empty())
        return std::nullopt;
    QueuedMessage m = std::move(m_messages.front());
    m_messages.pop_front();
    return m;
}

std::optional<QueuedMessage> CMessageQueue::Take(int timeoutMs) {
    return Take(Deadline::AfterMs(timeoutMs));
}

std::optional<QueuedMessage> CMessageQueue::Take(const Deadline& until, int stopFd) {
    // Without a descriptor for the pushes, a stop descriptor is looked at
    // this often.
    constexpr int kStopLookMs = 50;
    const bool polling = stopFd >= 0;
    const bool woken = polling && MakeWakeFd();
    for (;;) {
        if (!polling) {
            std::unique_lock<std::mutex> lock(m_mutex);
            for (;;) {
                if (!m_messages.empty()) {
                    QueuedMessage m = std::move(m_messages.front());
                    m_messages.pop_front();
                    return m;
                }
                const int remaining = until.RemainingMs();
                if (remaining == 0)
                    return std::nullopt;
                if (remaining < 0)
                    m_pushed.wait(lock);
                else
                    m_pushed.wait_for(lock, std::chrono::milliseconds(remaining));
            }
        }
        // A push after this look leaves the counter readable, so the poll
        // below cannot sleep through it.
        if (std::optional<QueuedMessage> m = Pop())
            return m;
        int remaining = until.RemainingMs();
        if (remaining == 0)
            return std::nullopt;
        if (!woken && (remaining < 0 || remaining > kStopLookMs))
            remaining = kStopLookMs;
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {woken ? m_wakeFd : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, remaining);
        if (ready < 0 && errno != EINTR)
            return std::nullopt;
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = read(m_wakeFd, &count, sizeof count);
        }
        if (ready > 0 && fds[0].revents != 0)
            return Pop();
    }
}
