// Helpers of the USB link tests: a message target that records what the link
// and the protocol post, and bounded waits.
#pragma once

#include "platform/MessageTarget.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace usbtest {

using namespace std::chrono_literals;

struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    int usbRetry;   // Retry of the USB send buffer when it was posted
    int usbRxError; // RxError of the USB receive buffer then
};

struct PostedBox {
    std::string caption;
    std::string text;
    BoxIcon icon;
};

// The USB worker and the reply handler post while they hold g_csComm, so the
// buffer bytes read here are the ones the poster saw.
class RecordingTarget : public IMessageTarget {
public:
    void PostMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void PostBox(const std::string& caption, const std::string& text, BoxIcon icon) override;

    std::vector<Posted> Messages(UINT message) const;
    std::vector<PostedBox> Boxes() const;
    // True once `count` messages `message` have arrived; false after timeout.
    bool WaitFor(UINT message, std::size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<Posted> m_messages;
    std::vector<PostedBox> m_boxes;
};

// Polls `done` until it holds or the time-out passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

} // namespace usbtest
