/*
 * Writes reply frames to a file descriptor, shaped by the chunking faults. WriteReply cuts a reply
 * into chunks and can pause between them through WaitForStop. WriteAll pushes one chunk through
 * partial writes, polling for room until a fixed deadline. The stop descriptor becoming readable
 * ends any wait with Stopped, so a server thread can be stopped mid-write.
 */
#include "sim/ReplyWriter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kxsim {

namespace {

using Clock = std::chrono::steady_clock;

ssize_t WriteSome(int fd, bool socket, const std::uint8_t* data, std::size_t size) {
    // On sockets, MSG_NOSIGNAL turns a closed peer into an EPIPE error, not a SIGPIPE.
    return socket ? send(fd, data, size, MSG_NOSIGNAL) : write(fd, data, size);
}

WriteResult WriteAll(int fd, bool socket, const std::uint8_t* data, std::size_t size, int stopFd) {
    // One deadline covers the whole chunk, however many partial writes it takes.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteStallMs);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = WriteSome(fd, socket, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return WriteResult::Failed;
        // Full buffer: wait for room, the stop, or the one deadline of this write.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return WriteResult::Failed;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        // After poll returns, the loop retries the write; a still-full buffer simply waits again
        // on the time that remains.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return WriteResult::Failed;
        if (fds[1].revents)
            return WriteResult::Stopped;
    }
    return WriteResult::Sent;
}

} // namespace

bool WaitForStop(int stopFd, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{stopFd, POLLIN, 0};
        // A deadline already passed polls once without waiting. EINTR goes round again and
        // recomputes the time left.
        const int r = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

WriteResult WriteReply(int fd, const Bytes& reply, const Faults& faults, int stopFd) {
    struct stat st {};
    // Sockets go through send, so a closed peer cannot raise SIGPIPE; pipes and ptys use plain
    // write.
    const bool socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    const std::size_t chunk =
        faults.chunkSize > 0 ? static_cast<std::size_t>(faults.chunkSize) : reply.size();
    for (std::size_t pos = 0; pos < reply.size(); pos += chunk) {
        // The delay falls only between chunks: a 20-byte reply with chunkSize 8 goes out as 8, 8
        // and 4 bytes, with two pauses.
        if (pos > 0 && faults.chunkDelayMs > 0 && WaitForStop(stopFd, faults.chunkDelayMs))
            return WriteResult::Stopped;
        const WriteResult r =
            WriteAll(fd, socket, reply.data() + pos, std::min(chunk, reply.size() - pos), stopFd);
        if (r != WriteResult::Sent)
            return r;
    }
    return WriteResult::Sent;
}

} // namespace kxsim
