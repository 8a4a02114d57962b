#include "Deadline.h"

#include <climits>

Deadline::Deadline(Clock::duration timeout, Clock::time_point start)
    : m_end(start + timeout), m_limited(true) {}

Deadline Deadline::AfterMs(int timeoutMs, Clock::time_point start) {
    if (timeoutMs < 0)
        return Never();
    return Deadline(std::chrono::milliseconds(timeoutMs), start);
}

Deadline Deadline::Never() {
    return Deadline();
}

int Deadline::RemainingMs(Clock::time_point now) const {
    if (!m_limited)
        return -1;
    if (now >= m_end)
        return 0;
    // Rounded up: truncated, a wait for what is left ended up to 1 ms before
    // the limit (a 100 ms pause of a link took 99 ms).
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_end - now).count();
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool Deadline::Expired(Clock::time_point now) const {
    return m_limited && now >= m_end;
}
