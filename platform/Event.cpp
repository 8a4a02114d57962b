#include "Event.h"

#include "Waiter.h"

#include <algorithm>

bool CEvent::Set() {
    // Flag first, then the waiter count (both sequentially consistent): a
    // waiter registers first, then reads the flag, so either it sees the flag
    // or this sees the waiter and rings.
    m_set.store(true);
    if (m_waiterCount.load() == 0)
        return true;
    std::lock_guard<std::mutex> lock(m_lock);
    for (CWaiter* waiter : m_waiters)
        if (waiter->Ring())
            m_calls.fetch_add(1);
    return true;
}

bool CEvent::Reset() {
    m_set.store(false);
    return true;
}

void CEvent::AddWaiter(CWaiter& waiter) const {
    std::lock_guard<std::mutex> lock(m_lock);
    m_waiters.push_back(&waiter);
    m_waiterCount.fetch_add(1);
}

void CEvent::RemoveWaiter(CWaiter& waiter) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = std::find(m_waiters.begin(), m_waiters.end(), &waiter);
    if (it != m_waiters.end()) {
        m_waiters.erase(it);
        m_waiterCount.fetch_sub(1);
    }
}
