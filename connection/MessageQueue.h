// A message target for owners without a window event loop (the command-line
// tool, the bridge, tests): workers post into a queue, the owner's loop takes
// the messages out on its own thread and hands them to the controller. The
// owner sleeps until a message, its stop descriptor or its deadline: nothing
// wakes it that it has to look at and put back. Without a stop descriptor it
// sleeps on a condition and the queue holds no descriptor; with one, in one
// poll() on both, beside an eventfd made at the first such wait.
#pragma once

#include "platform/Deadline.h"
#include "platform/MessageTarget.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

// A reply the protocol accepted (see IMessageTarget::OnReply), queued only
// when the owner asked for them, and only the answers to queued requests and
// the set acknowledgements (not every poll's): wParam the reply code, lParam
// the subject, plus REPLY_QUEUED when it answered a queued request.
inline constexpr UINT WM_REPLY_HANDLED = WM_USER + 130;
inline constexpr LPARAM REPLY_QUEUED = 0x100;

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
    CMessageQueue();
    ~CMessageQueue() override;
    CMessageQueue(const CMessageQueue&) = delete;
    CMessageQueue& operator=(const CMessageQueue&) = delete;

    void PostMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void PostBox(const std::string& caption, const std::string& text, BoxIcon icon) override;
    void OnReply(BYTE command, BYTE subject, bool queued) override;
    // Off by default: the window-like owners have no use for them.
    void ForwardReplies(bool on);

    // The oldest message, waiting at most timeoutMs (0: do not wait, < 0: no
    // limit); nothing when none came in time.
    std::optional<QueuedMessage> Take(int timeoutMs);
    // The same against a deadline; a readable stopFd (>= 0) also ends the
    // wait with nothing, and is left readable.
    std::optional<QueuedMessage> Take(const Deadline& until, int stopFd = -1);

private:
    std::optional<QueuedMessage> Pop();
    void Push(QueuedMessage message);

    // The eventfd for waits beside a stop descriptor; false when none can be made.
    bool MakeWakeFd();

    std::mutex m_mutex;
    std::condition_variable m_pushed;
    std::deque<QueuedMessage> m_messages;
    bool m_forwardReplies = false;
    int m_wakeFd = -1; // under m_mutex: an eventfd counting the pushes not yet seen
};
