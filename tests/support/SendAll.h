// Writes all of a text to a socket, for test clients of the bridge's servers.
#pragma once

#include <cerrno>
#include <string>
#include <sys/socket.h>

// False when the peer is gone or the socket failed before the last byte.
inline bool SendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}
