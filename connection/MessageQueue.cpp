#include "MessageQueue.h"

#include <chrono>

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

void CMessageQueue::Push(QueuedMessage message) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(std::move(message));
    }
    m_posted.notify_one();
}

std::optional<QueuedMessage> CMessageQueue::Take(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_messages.empty() && timeoutMs > 0)
        m_posted.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return !m_messages.empty(); });
    if (m_messages.empty())
        return std::nullopt;
    QueuedMessage m = std::move(m_messages.front());
    m_messages.pop_front();
    return m;
}
