// A message target for tests: records every posted message and box, and lets
// a test wait for one with a bound (never without one).
#pragma once

#include "platform/MessageTarget.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct PostedMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const PostedMessage&) const = default;
};

struct PostedBox {
    std::string caption;
    std::string text;
    BoxIcon icon;
};

class CRecordingTarget : public IMessageTarget {
public:
    void PostMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void PostBox(const std::string& caption, const std::string& text, BoxIcon icon) override;

    std::vector<PostedMessage> Messages() const;
    std::vector<PostedBox> Boxes() const;
    std::size_t CountOf(UINT message) const;
    void Clear();

    // True once `count` messages of this kind were posted; false after `bound`.
    bool WaitForMessage(UINT message, std::chrono::milliseconds bound, std::size_t count = 1) const;

private:
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<PostedMessage> m_messages;
    std::vector<PostedBox> m_boxes;
};

// Waits until pred() holds, polling every millisecond; false after `bound`.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound);
