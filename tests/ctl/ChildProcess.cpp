#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

CChildProcess::~CChildProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_outFd >= 0)
        close(m_outFd);
    if (m_errFd >= 0)
        close(m_errFd);
}

bool CChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return false;
    }

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& extra : env)
            replaced |= entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
        if (!replaced)
            envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (m_outPath.empty())
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_outPath.c_str(), O_WRONLY, 0);
    if (m_outClosedPipe)
        close(outPipe[0]); // nobody reads: the child's first write gets EPIPE
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int rc =
        posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    m_outFd = m_outClosedPipe ? -1 : outPipe[0];
    m_errFd = errPipe[0];
    if (rc != 0) {
        m_pid = -1;
        return false;
    }
    return true;
}

bool CChildProcess::Collect(int timeoutMs) {
    pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
    if (m_outFd < 0 && m_errFd < 0)
        return false;
    const int r = poll(fds, 2, timeoutMs);
    if (r <= 0)
        return true;
    int* owners[2] = {&m_outFd, &m_errFd};
    std::string* sinks[2] = {&m_out, &m_err};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0)
            continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(*owners[i]);
            *owners[i] = -1;
        }
    }
    return true;
}

bool CChildProcess::WaitForOut(const std::string& text, std::chrono::milliseconds bound) {
    return WaitForOut(
        [&text](const std::string& out) { return out.find(text) != std::string::npos; }, bound);
}

bool CChildProcess::WaitForOut(const std::function<bool(const std::string&)>& done,
                               std::chrono::milliseconds bound) {
    return WaitForText(m_out, done, bound);
}

bool CChildProcess::WaitForErr(const std::function<bool(const std::string&)>& done,
                               std::chrono::milliseconds bound) {
    return WaitForText(m_err, done, bound);
}

bool CChildProcess::WaitForText(const std::string& text,
                                const std::function<bool(const std::string&)>& done,
                                std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!done(text)) {
        const int left = MsLeft(deadline);
        // Asked again at least every 50 ms: a condition may look beyond the output.
        if (left == 0 || !Collect(std::min(left, 50)))
            return done(text);
    }
    return true;
}

bool CChildProcess::ErrPipeFull() const {
    int queued = 0;
    const int size = m_errFd >= 0 ? fcntl(m_errFd, F_GETPIPE_SZ) : -1;
    if (size <= 0 || ioctl(m_errFd, FIONREAD, &queued) != 0)
        return false;
    // A line is written whole or waits, and the pipe holds whole pages: less
    // room than one page is full.
    return queued > size - 4096;
}

void CChildProcess::Signal(int signal) {
    if (m_pid > 0)
        kill(m_pid, signal);
}

ChildResult CChildProcess::Wait(std::chrono::milliseconds bound) {
    ChildResult result;
    const auto deadline = Clock::now() + bound;
    while ((m_outFd >= 0 || m_errFd >= 0) && MsLeft(deadline) > 0)
        Collect(std::min(MsLeft(deadline), 50));
    int status = 0;
    if (m_pid > 0) {
        pid_t done = 0;
        while ((done = waitpid(m_pid, &status, WNOHANG)) == 0 && MsLeft(deadline) > 0)
            usleep(2000);
        if (done == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        } else {
            result.exited = WIFEXITED(status);
            result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
            result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        m_pid = -1;
    }
    result.out = m_out;
    result.err = m_err;
    return result;
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, std::chrono::milliseconds bound) {
    CChildProcess child;
    if (!child.Start(program, args, env))
        return {};
    return child.Wait(bound);
}
