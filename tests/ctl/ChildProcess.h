// Runs a program as a child process with its output captured, for tests:
// every wait is bounded, and a child still running at the end is killed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct ChildResult {
    bool exited = false; // false: killed after the bound, or by a signal
    int exitCode = -1;
    std::string out;
    std::string err;
};

class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess(); // kills a child that still runs
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // env: NAME=VALUE entries added to (or replacing in) this process's environment.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
    // Collects output until stdout holds `text`; false after `bound`.
    bool WaitForOut(const std::string& text, std::chrono::milliseconds bound);
    // Collects output until done(stdout so far) holds; false after `bound`.
    bool WaitForOut(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds bound);
    void Signal(int signal);
    // Waits for the end; kills the child after `bound`.
    ChildResult Wait(std::chrono::milliseconds bound);

    const std::string& Out() const { return m_out; }

private:
    // Reads what is there, waiting at most timeoutMs; false once both pipes closed.
    bool Collect(int timeoutMs);

    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    std::string m_out;
    std::string m_err;
};

// Runs to the end (bounded) in one call.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, std::chrono::milliseconds bound);
