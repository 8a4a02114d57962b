#include "RecordingTarget.h"

#include <algorithm>
#include <thread>

void CRecordingTarget::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back({message, wParam, lParam});
    }
    m_changed.notify_all();
}

void CRecordingTarget::PostBox(const std::string& caption, const std::string& text, BoxIcon icon) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_boxes.push_back({caption, text, icon});
    }
    m_changed.notify_all();
}

std::vector<PostedMessage> CRecordingTarget::Messages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

std::vector<PostedBox> CRecordingTarget::Boxes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_boxes;
}

std::size_t CRecordingTarget::CountOf(UINT message) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(
        m_messages.begin(), m_messages.end(), [&](const auto& m) { return m.message == message; }));
}

void CRecordingTarget::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
    m_boxes.clear();
}

bool CRecordingTarget::WaitForMessage(UINT message, std::chrono::milliseconds bound,
                                      std::size_t count) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, bound, [&] {
        return static_cast<std::size_t>(
                   std::count_if(m_messages.begin(), m_messages.end(),
                                 [&](const auto& m) { return m.message == message; })) >= count;
    });
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
