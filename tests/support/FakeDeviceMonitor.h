// A device monitor fed by the test: each pushed change makes the descriptor
// readable, the way a udev event does; a change of a subsystem the real
// monitor does not watch is dropped, as udev's filter drops it.
#pragma once

#include "links/DeviceMonitor.h"

#include <cstddef>
#include <deque>
#include <mutex>

class FakeDeviceMonitor final : public IDeviceMonitor {
public:
    FakeDeviceMonitor();
    ~FakeDeviceMonitor() override;
    FakeDeviceMonitor(const FakeDeviceMonitor&) = delete;
    FakeDeviceMonitor& operator=(const FakeDeviceMonitor&) = delete;

    void Push(DeviceChange::Action action, const std::string& subsystem,
              const std::string& devNode);
    std::size_t Pending() const; // pushed and not yet taken

    int Fd() const override { return m_pipe[0]; }
    bool Next(DeviceChange& change) override;

private:
    int m_pipe[2] = {-1, -1}; // one byte per waiting change
    mutable std::mutex m_lock;
    std::deque<DeviceChange> m_changes;
};
