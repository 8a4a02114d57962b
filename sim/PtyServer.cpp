#include "sim/PtyServer.h"

#include "sim/ReplyWriter.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kxsim {

namespace {

// Pause after an unexpected read failure on the master, so that a terminal
// in a bad state is retried, not spun on.
constexpr int kReadRetryMs = 20;
// How often a hang-up looks whether the user has read the last reply.
constexpr int kDrainPollMs = 2;
// Longest time for written bytes to show in the slave's queue.
constexpr int kArrivalMs = 100;

void CloseFd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

std::string ReadLink(const std::string& path) {
    char target[256];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

PtyServer::PtyServer(KxDevice& device) : m_device(device) {}

PtyServer::~PtyServer() {
    Stop();
}

std::string PtyServer::SlavePath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slavePath;
}

std::string PtyServer::Error() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

bool PtyServer::OpenPty(std::string& error) {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128];
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
        ptsname_r(m_master, name, sizeof name) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        ClosePty();
        return false;
    }
    m_slaveHold = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios t{};
    if (m_slaveHold < 0 || tcgetattr(m_slaveHold, &t) != 0) {
        error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        ClosePty();
        return false;
    }
    // Raw: no echo (the device would read its own replies), no line editing.
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(m_slaveHold, TCSANOW, &t);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slavePath = name;
    return true;
}

void PtyServer::ClosePty() {
    CloseFd(m_slaveHold);
    CloseFd(m_master);
}

// Points m_linkPath at the current slave. Only a symlink is ever replaced, and
// atomically, so a client never finds the name missing.
bool PtyServer::PointLink(std::string& error) {
    if (m_linkPath.empty())
        return true;
    struct stat st {};
    if (lstat(m_linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = m_linkPath + " exists and is not a symlink; left alone";
        return false;
    }
    const std::string temp = m_linkPath + ".new" + std::to_string(getpid());
    unlink(temp.c_str());
    if (symlink(SlavePath().c_str(), temp.c_str()) != 0 ||
        rename(temp.c_str(), m_linkPath.c_str()) != 0) {
        error = "cannot create " + m_linkPath + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool PtyServer::Start(const std::string& linkPath) {
    if (Running()) {
        // The running server and its link stay as they are.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = "already running";
        return false;
    }
    std::string error;
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        error = std::strerror(errno);
    else if (OpenPty(error)) {
        m_linkPath = linkPath;
        if (PointLink(error)) {
            m_thread = std::thread([this] { Run(); });
            error.clear();
        } else {
            m_linkPath.clear(); // not ours: Stop must not remove it
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = error;
    }
    if (!error.empty()) {
        Stop();
        return false;
    }
    return true;
}

void PtyServer::Stop() {
    if (m_thread.joinable()) {
        [[maybe_unused]] ssize_t n = write(m_wake[1], "x", 1); // stays readable: every wait sees it
        m_thread.join();
    }
    ClosePty();
    CloseFd(m_wake[0]);
    CloseFd(m_wake[1]);
    if (!m_linkPath.empty()) {
        // Someone else may have taken the name meanwhile.
        if (ReadLink(m_linkPath) == SlavePath())
            unlink(m_linkPath.c_str());
        m_linkPath.clear();
    }
}

// Closing the master discards what the user has not read yet; a device that
// drops the line after its reply lets the reply go out first. The bytes reach
// the slave's queue a moment after the write, so first wait to see them there
// (unless the user was quicker), then for the queue to empty.
bool PtyServer::DrainBeforeHangUp() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(kWriteStallMs);
    bool seen = false;
    for (int unread = 0; ioctl(m_slaveHold, TIOCINQ, &unread) == 0 && Clock::now() < deadline;) {
        seen = seen || unread > 0;
        if (seen ? unread == 0 : Clock::now() - start > std::chrono::milliseconds(kArrivalMs))
            break;
        if (WaitForStop(m_wake[0], kDrainPollMs))
            return false;
    }
    return true;
}

void PtyServer::Run() {
    RequestParser parser;
    std::uint8_t buffer[512];
    for (;;) {
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_master, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
        if (!fds[1].revents)
            continue;
        const ssize_t n = read(m_master, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR && WaitForStop(m_wake[0], kReadRetryMs))
                return;
            continue;
        }
        for (const Bytes& reply : m_device.Feed(parser, buffer, static_cast<std::size_t>(n))) {
            if (WriteReply(m_master, reply, m_device.GetFaults(), m_wake[0]) ==
                WriteResult::Stopped)
                return;
            if (!m_device.ShouldCloseAfterReply())
                continue;
            // Hang up: the user's reads fail from now on. Serve again on a new terminal.
            if (!DrainBeforeHangUp())
                return;
            ClosePty();
            parser.Reset();
            std::string error;
            if (!OpenPty(error) || !PointLink(error)) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_error = error;
                return;
            }
            ++m_hangUps; // counted once the new terminal is ready, link and all
            break;       // the rest of the old terminal's input is gone with it
        }
    }
}

} // namespace kxsim
