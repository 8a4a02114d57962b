// The Debian mosquitto broker as a child process for tests and benchmarks:
// its own config in its own temporary folder, 127.0.0.1 and a free port that
// stays the same across a restart.
#pragma once

#include "tests/ctl/ChildProcess.h"

#include <memory>
#include <string>
#include <vector>

class CTestBroker {
public:
    CTestBroker();
    ~CTestBroker(); // stops the broker, removes the folder
    CTestBroker(const CTestBroker&) = delete;
    CTestBroker& operator=(const CTestBroker&) = delete;

    // extraConfig: more config lines (password_file, persistence ...).
    // mainListener false: not on Port(), so that only clients of another
    // listener in extraConfig get in. Returns once the broker says it is running.
    bool Start(const std::vector<std::string>& extraConfig = {}, bool mainListener = true);
    void Stop(); // SIGTERM, waits for the end
    // Waits until the running broker's log holds text.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds bound);
    // Adds user:password to a password file in the folder; returns its path.
    std::string AddUser(const std::string& user, const std::string& password);

    int Port() const { return m_port; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(m_port); }
    const std::string& Folder() const { return m_dir; }
    std::string Output() const;

private:
    std::string m_dir;
    int m_port = 0;
    std::unique_ptr<CChildProcess> m_broker;
    std::string m_lastOutput;
};

// A free TCP port on 127.0.0.1 (taken and given back at once).
int FreeLoopbackPort();
// A new private temporary folder.
std::string MakeTempFolder(const char* stem);
// Writes a file with the given mode.
bool WriteFile(const std::string& path, const std::string& text, unsigned mode);
