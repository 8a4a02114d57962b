#include "FakeDeviceMonitor.h"

#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

FakeDeviceMonitor::FakeDeviceMonitor() {
    if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe2 failed");
}

FakeDeviceMonitor::~FakeDeviceMonitor() {
    close(m_pipe[0]);
    close(m_pipe[1]);
}

void FakeDeviceMonitor::Push(DeviceChange::Action action, const std::string& subsystem,
                             const std::string& devNode) {
    if (!IsWatchedSubsystem(subsystem))
        return; // udev's filter never lets it through
    std::lock_guard<std::mutex> lock(m_lock);
    m_changes.push_back(DeviceChange{action, subsystem, devNode});
    const char byte = 1;
    if (write(m_pipe[1], &byte, 1) != 1)
        throw std::runtime_error("pipe write failed");
}

std::size_t FakeDeviceMonitor::Pending() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_changes.size();
}

bool FakeDeviceMonitor::Next(DeviceChange& change) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_changes.empty())
        return false;
    char byte = 0;
    if (read(m_pipe[0], &byte, 1) != 1)
        return false;
    change = m_changes.front();
    m_changes.pop_front();
    return true;
}
