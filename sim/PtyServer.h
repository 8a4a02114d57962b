// Serves a KxDevice on a pseudo-terminal: the link opens the slave side.
#pragma once

#include "KxDevice.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace kxsim {

class PtyServer {
public:
    explicit PtyServer(KxDevice& device);
    ~PtyServer(); // stops, removes the symlink
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // Opens the pty and starts serving. linkPath, when given, becomes a
    // symlink to the slave. Returns false with Error() set on failure.
    bool Start(const std::string& linkPath = "");
    void Stop();
    std::string SlavePath() const { return m_slavePath; }
    std::string Error() const { return m_error; }
    std::function<void(bool sent, const Bytes& bytes)> onTraffic; // set before Start

private:
    void Run();

    KxDevice& m_device;
    int m_master = -1;
    int m_slaveHold = -1; // keeps the slave open so the master never sees a hang-up
    int m_wake[2] = {-1, -1};
    std::string m_slavePath;
    std::string m_linkPath;
    std::string m_error;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace kxsim
