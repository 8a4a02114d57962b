#include "ReplyWriter.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kxsim {

namespace {

ssize_t WriteSome(int fd, const std::uint8_t* data, std::size_t size) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
        return send(fd, data, size, MSG_NOSIGNAL);
    return write(fd, data, size);
}

} // namespace

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, const std::atomic<bool>& stop) {
    std::size_t done = 0;
    while (done < size && !stop.load()) {
        ssize_t n = WriteSome(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 50);
            continue;
        }
        return false;
    }
    return done == size;
}

bool WriteReply(int fd, const Bytes& reply, const Faults& faults, const std::atomic<bool>& stop) {
    if (faults.chunkSize <= 0)
        return WriteAll(fd, reply.data(), reply.size(), stop);
    const std::size_t chunk = static_cast<std::size_t>(faults.chunkSize);
    for (std::size_t i = 0; i < reply.size(); i += chunk) {
        if (i > 0 && faults.chunkDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(faults.chunkDelayMs));
        if (!WriteAll(fd, reply.data() + i, std::min(chunk, reply.size() - i), stop))
            return false;
    }
    return true;
}

} // namespace kxsim
