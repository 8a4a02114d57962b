// What the bridge tells systemd (Type=notify): ready, reloading, stopping,
// a status line, and the watchdog's keep-alive at half its interval. Outside
// a service (no NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <chrono>
#include <string>

class CSystemdNotify {
public:
    using Clock = std::chrono::steady_clock;

    CSystemdNotify(); // reads the unit's watchdog interval from the environment

    void Ready(const std::string& status);
    void Reloading();
    void Stopping();
    void Status(const std::string& status);

    // Milliseconds until the next keep-alive is due (-1: no watchdog), for a
    // wait's time-out; Ping sends it when it is due.
    int MsToPing(Clock::time_point now = Clock::now()) const;
    void Ping(Clock::time_point now = Clock::now());
    bool Watchdog() const { return m_interval.count() > 0; }

private:
    void Send(const std::string& state);

    std::chrono::microseconds m_interval{0}; // half the unit's WatchdogSec
    Clock::time_point m_next;
};
