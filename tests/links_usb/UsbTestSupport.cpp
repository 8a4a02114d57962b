#include "UsbTestSupport.h"

#include "platform/Thread.h"
#include "protocol/FrameBuffers.h"

namespace usbtest {

void RecordingTarget::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    const int retry = g_byUsbSendBuf[BK_RETRY];
    const int rxError = g_byUsbRecvBuf[BK_RX_ERROR];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(Posted{message, wParam, lParam, retry, rxError});
    }
    m_cv.notify_all();
}

void RecordingTarget::PostBox(const std::string& caption, const std::string& text, BoxIcon icon) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_boxes.push_back(PostedBox{caption, text, icon});
}

std::vector<Posted> RecordingTarget::Messages(UINT message) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Posted> out;
    for (const Posted& p : m_messages)
        if (p.message == message)
            out.push_back(p);
    return out;
}

std::vector<PostedBox> RecordingTarget::Boxes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_boxes;
}

bool RecordingTarget::WaitFor(UINT message, std::size_t count,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const Posted& p : m_messages)
            n += p.message == message ? 1 : 0;
        return n >= count;
    });
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        Sleep(2);
    }
    return true;
}

} // namespace usbtest
