/*
 * Builds request frames and takes reply frames apart for the simulator tests, and opens, writes
 * and reads the descriptors they travel over. Request lays out a fixed 12-byte header, the
 * payload, an XOR check over bytes 4 up to the check, and a closing 0xAA. Decode skips to the
 * first run of three 0x5A and accepts the frame only if its size, check and terminator all match.
 * ReadReply reads one byte at a time against a single deadline until a whole frame is in, then
 * hands it to Decode. PeerClosed relies on ReadReply writing errnoOut only when the descriptor
 * ends or fails, never on a time-out.
 */
#include "SimTestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace simtest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0 once the deadline has passed, so poll never gets a negative timeout, which would
// make it wait without limit.
int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One byte before the deadline; -1 on time-out, -2 on failure or end.
int ReadByte(int fd, Clock::time_point deadline, int* err) {
    // Reads first and polls only when the read would block or was interrupted, so bytes already
    // buffered are taken without waiting.
    for (;;) {
        std::uint8_t b;
        const ssize_t n = read(fd, &b, 1);
        if (n == 1)
            return b;
        // A read of 0 is end of stream and reports error 0; any errno other than EAGAIN or EINTR
        // is a failure and is passed out.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (err)
                *err = n == 0 ? 0 : errno;
            return -2;
        }
        pollfd p{fd, POLLIN, 0};
        // A poll error or a ready descriptor loops back to read; only a spent deadline or a poll
        // time-out ends with -1.
        if (MsLeft(deadline) == 0 || poll(&p, 1, MsLeft(deadline)) == 0)
            return -1;
    }
}

} // namespace

// Byte 4 is cmd, 5 link, 6 nonce, 7 zero, 8 echo, 9 subject, 10 the constant 1 and 11 the payload
// length; the check sits at size-2.
Bytes Request(std::uint8_t cmd, std::uint8_t subject, std::uint8_t link, std::uint8_t nonce,
              Bytes payload, std::uint8_t echo) {
    // Sized once and filled in place (GCC 12 -O3 misreads an insert after a
    // braced initialisation as out of bounds).
    Bytes f(payload.size() + 14, 0);
    const std::uint8_t head[] = {0x5A, 0x5A,    0x5A,  0xAE,
                                 cmd,  link,    nonce, 0,
                                 echo, subject, 1,     static_cast<std::uint8_t>(payload.size())};
    std::copy(std::begin(head), std::end(head), f.begin());
    std::copy(payload.begin(), payload.end(), f.begin() + 12);
    std::uint8_t x = 0;
    // For the default 15-byte version query the XOR runs A2^01^01^01^0F over the header and then
    // zeros, giving 0xAC.
    for (std::size_t i = 4; i < f.size() - 2; ++i)
        x ^= f[i];
    f[f.size() - 2] = x;
    f.back() = 0xAA;
    return f;
}

// Both queries use command 0xA2 with the default 15 zero bytes and differ only in subject: 1 for
// version, 2 for state.
Bytes VersionQuery(std::uint8_t link, std::uint8_t nonce) {
    return Request(0xA2, 1, link, nonce);
}
Bytes StateQuery(std::uint8_t link, std::uint8_t nonce) {
    return Request(0xA2, 2, link, nonce);
}
// A set is command 0xA1 on subject 2, with the state as its payload.
Bytes SetRequest(const Bytes& state, std::uint8_t link, std::uint8_t nonce) {
    return Request(0xA1, 2, link, nonce, state);
}

Reply Decode(const Bytes& bytes) {
    Reply r;
    // Stops at the first of three consecutive 0x5A; with no such run, noise ends two bytes short
    // of the end, leaving a frame too short to pass.
    while (r.noise + 2 < bytes.size() &&
           !(bytes[r.noise] == 0x5A && bytes[r.noise + 1] == 0x5A && bytes[r.noise + 2] == 0x5A))
        ++r.noise;
    r.frame.assign(bytes.begin() + static_cast<long>(std::min(r.noise, bytes.size())), bytes.end());
    // The frame runs to the end of the input, so any byte after the terminator makes the size
    // mismatch and leaves ok false.
    if (r.frame.size() < 14 || r.frame.size() != r.frame[11] + 14u)
        return r;
    std::uint8_t x = 0;
    for (std::size_t i = 4; i < 12u + r.frame[11]; ++i)
        x ^= r.frame[i];
    r.ok = r.frame[12 + r.frame[11]] == x && r.frame.back() == 0xAA;
    return r;
}

Reply ReadReply(int fd, int timeoutMs, int* errnoOut) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Bytes bytes;
    int run = 0;
    // Noise bytes stay in the buffer so that Decode counts them again; run resets on any byte that
    // is not 0x5A.
    while (run < 3) { // noise, then three 0x5A in a row
        const int b = ReadByte(fd, deadline, errnoOut);
        // The empty Reply means a time-out or a failure; only a failure or end of stream writes
        // errnoOut.
        if (b < 0)
            return {};
        bytes.push_back(static_cast<std::uint8_t>(b));
        run = b == 0x5A ? run + 1 : 0;
    }
    const std::size_t start = bytes.size() - 3;
    // First reads up to the length byte at start+11, then up to start+Length+14, so the byte count
    // comes from the frame itself.
    while (bytes.size() < start + 12 || bytes.size() < start + bytes[start + 11] + 14u) {
        const int b = ReadByte(fd, deadline, errnoOut);
        if (b < 0)
            return {};
        bytes.push_back(static_cast<std::uint8_t>(b));
    }
    return Decode(bytes);
}

bool WriteAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    // One 5-second deadline covers the whole write, not each chunk of it.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed socket fail with EPIPE rather than raise SIGPIPE;
        // a pty gives ENOTSOCK and falls back to write.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        const ssize_t m =
            (n < 0 && errno == ENOTSOCK) ? write(fd, bytes.data() + done, bytes.size() - done) : n;
        if (m > 0) {
            done += static_cast<std::size_t>(m);
            continue;
        }
        // A zero-byte write, EAGAIN or EINTR waits for POLLOUT; any other error gives up at once.
        if (m < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (MsLeft(deadline) == 0 || poll(&p, 1, MsLeft(deadline)) == 0)
            return false;
    }
    return true;
}

int ConnectTcp(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    // The address must be a dotted IPv4 literal for inet_pton; the connect itself blocks, and
    // non-blocking mode is set only once it has succeeded.
    if (fd < 0 || inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

int OpenPtySlave(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // Raw mode turns off echo and line processing, so frame bytes pass through the pty unaltered.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

bool PeerClosed(int fd, int timeoutMs) {
    // err stays -1 on a time-out; ReadReply sets it to 0 on end of stream or to errno on failure,
    // and any frame that arrives makes the result false.
    int err = -1;
    const Reply r = ReadReply(fd, timeoutMs, &err);
    return r.frame.empty() && err != -1;
}

} // namespace simtest
