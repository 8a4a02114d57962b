// Serves a KxDevice on a pseudo-terminal: the serial link opens the slave
// side as if it were a COM port. The test that creates it starts and stops it;
// the destructor stops it too.
#pragma once

#include "sim/KxDevice.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace kxsim {

class PtyServer {
public:
    explicit PtyServer(KxDevice& device);
    ~PtyServer(); // stops, removes the symlink
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // Opens a pty in raw mode and starts serving. linkPath, when given,
    // becomes a symlink to the slave; an existing symlink there is replaced,
    // anything else is left alone and Start fails. Returns false with Error()
    // set on failure.
    bool Start(const std::string& linkPath = "");
    void Stop(); // returns once the serving thread has ended
    bool Running() const { return m_thread.joinable(); }
    // The slave's path. closeAfterReplies hangs the terminal up and serves
    // on a fresh one, as an unplugged and replugged adapter would: the path
    // (and the symlink) then change.
    std::string SlavePath() const;
    std::string Error() const;
    int HangUps() const { return m_hangUps.load(); } // counted once the new terminal serves
    KxDevice& Device() { return m_device; }

private:
    bool OpenPty(std::string& error);
    void ClosePty();
    bool PointLink(std::string& error);
    bool DrainBeforeHangUp(); // false when stopped meanwhile
    void Run();

    KxDevice& m_device;
    int m_master = -1;
    int m_slaveHold = -1; // keeps the slave open: raw settings stay, no EIO between users
    int m_wake[2] = {-1, -1};
    std::string m_linkPath;
    mutable std::mutex m_mutex; // guards m_slavePath and m_error
    std::string m_slavePath;
    std::string m_error;
    std::atomic<int> m_hangUps{0};
    std::thread m_thread;
};

} // namespace kxsim
