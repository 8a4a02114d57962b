// One time limit for an operation that waits more than once: a wait that is
// interrupted (EINTR) or partly served goes on against the same limit rather
// than starting a fresh time-out.
#pragma once

#include <chrono>

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // Ends `timeout` after `start`; a negative timeout has already passed.
    explicit Deadline(Clock::duration timeout, Clock::time_point start = Clock::now());
    // The same in milliseconds; a negative value means no limit, as for poll().
    static Deadline AfterMs(int timeoutMs, Clock::time_point start = Clock::now());
    static Deadline Never();

    // Whole milliseconds left, rounded up, so that a wait of that length never
    // ends before the limit; 0 once it has passed; -1 when there is no limit
    // (the value poll() takes for "wait without limit").
    int RemainingMs(Clock::time_point now = Clock::now()) const;
    bool Expired(Clock::time_point now = Clock::now()) const;

private:
    Deadline() = default; // no limit
    Clock::time_point m_end{};
    bool m_limited = false;
};
