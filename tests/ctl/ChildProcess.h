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
    int signal = 0; // the signal that ended the child, 0 when it exited
    std::string out;
    std::string err;
};

class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess(); // kills a child that still runs
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Where the child's standard output goes instead of the captured pipe:
    // a file opened for writing (such as /dev/full), or a pipe whose reading
    // end is already closed. Set before Start.
    void OutputTo(const std::string& path) { m_outPath = path; }
    void OutputToClosedPipe() { m_outClosedPipe = true; }
    // env: NAME=VALUE entries added to (or replacing in) this process's environment.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
    // Collects output until stdout holds `text`; false after `bound`.
    bool WaitForOut(const std::string& text, std::chrono::milliseconds bound);
    // Collects output until done(stdout so far) holds; false after `bound`.
    bool WaitForOut(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds bound);
    // The same for standard error, the condition asked again at least every
    // 50 ms (it may look at other things than the output).
    bool WaitForErr(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds bound);
    // Whether the child's standard error pipe, which nobody read since the
    // last wait, is full: its next line would block the child.
    bool ErrPipeFull() const;
    void Signal(int signal);
    // Waits for the end; kills the child after `bound`.
    ChildResult Wait(std::chrono::milliseconds bound);

    const std::string& Out() const { return m_out; }
    pid_t Pid() const { return m_pid; } // -1 when none was started

private:
    // Reads what is there, waiting at most timeoutMs; false once both pipes closed.
    bool Collect(int timeoutMs);
    bool WaitForText(const std::string& text, const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds bound);

    std::string m_outPath;
    bool m_outClosedPipe = false;
    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    std::string m_out;
    std::string m_err;
};

// Runs to the end (bounded) in one call.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, std::chrono::milliseconds bound);
