#include "SystemdNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

CSystemdNotify::CSystemdNotify() {
    std::uint64_t usec = 0;
    // Half the interval, as systemd asks: a late ping is a restart.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        m_interval = std::chrono::microseconds(usec / 2);
    m_next = Clock::now();
}

void CSystemdNotify::Send(const std::string& state) {
    // Fails only outside a service or with the socket gone: nobody to tell.
    sd_notify(0, state.c_str());
}

void CSystemdNotify::Ready(const std::string& status) {
    Send("READY=1\nSTATUS=" + status);
}

void CSystemdNotify::Reloading() {
    Send("RELOADING=1\nSTATUS=reloading the configuration");
}

void CSystemdNotify::Stopping() {
    Send("STOPPING=1\nSTATUS=stopping");
}

void CSystemdNotify::Status(const std::string& status) {
    Send("STATUS=" + status);
}

int CSystemdNotify::MsToPing(Clock::time_point now) const {
    if (!Watchdog())
        return -1;
    if (now >= m_next)
        return 0;
    // Rounded up: a wait that ends early finds nothing due and waits again.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_next - now);
    return static_cast<int>((left.count() + 999) / 1000);
}

void CSystemdNotify::Ping(Clock::time_point now) {
    if (!Watchdog() || now < m_next)
        return;
    Send("WATCHDOG=1");
    m_next = now + m_interval;
}
