// Helpers of the network link tests: a recording message target and a
// loopback listener that counts the connections it is offered.
#pragma once

#include "platform/MessageTarget.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nettest {

struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Records what the link and the protocol post, so tests can wait for a message
// with a bound instead of sleeping.
class RecordingTarget : public IMessageTarget {
public:
    void PostMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void PostBox(const std::string& caption, const std::string& text, BoxIcon icon) override;

    std::vector<Posted> Messages() const;
    int Count(UINT message) const;
    int Boxes() const;
    // True once `count` messages `message` have arrived, false after timeout.
    bool WaitFor(UINT message, int count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<Posted> m_messages;
    int m_boxes = 0;
};

// Polls `done` until it holds or the time-out passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// A TCP socket on a loopback address and a port the kernel picks. Listening,
// it detects offered connections and drops them; bound only, it
// reserves a port on which every connect is refused.
class Listener {
public:
    explicit Listener(const std::string& address, bool listening = true, int backlog = 4);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool Listen(int backlog = 4); // a bound-only socket starts listening
    int Port() const { return m_port; }
    bool Ok() const { return m_fd >= 0; }
    // Accepts and closes every connection waiting in the backlog; true when
    // there was one.
    bool Offered();

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace nettest
