// A message target for owners without a window event loop (the command-line
// tool, tests): workers post into a queue, the owner's loop takes the
// messages out on its own thread and hands them to the controller.
#pragma once

#include "platform/MessageTarget.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

struct QueuedMessage {
    enum class Kind { Window, Box };
    Kind kind = Kind::Window;
    UINT message = 0; // Window
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::string caption; // Box
    std::string text;
    BoxIcon icon = BoxIcon::Warning;
};

class CMessageQueue final : public IMessageTarget {
public:
    void PostMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void PostBox(const std::string& caption, const std::string& text, BoxIcon icon) override;

    // The oldest message, waiting at most timeoutMs (0: do not wait);
    // nothing when none came in time.
    std::optional<QueuedMessage> Take(int timeoutMs);

private:
    void Push(QueuedMessage message);

    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<QueuedMessage> m_messages;
};
