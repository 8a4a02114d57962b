// kx507-vm-device: the guest's helpers for the kernel rig.
//
//   hidg NODE [--short N]  plays the switcher behind a HID gadget's node
//                          (/dev/hidg0): every output report the host sent is
//                          fed to the simulated device and logged with its
//                          length; replies go back as 64-byte input reports,
//                          or as reports of N bytes to show what the host's
//                          kernel does with a report shorter than its
//                          descriptor. SIGUSR1 changes the path on the device.
//   lines TTY              prints the line settings and modem lines of a
//                          serial port, opened without changing them.
#include "sim/KxDevice.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::size_t REPORT_DATA = 64;

int Usage() {
    std::fputs("usage: kx507-vm-device hidg NODE [--short N] | lines TTY\n", stderr);
    return 1;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    // One write is one report: a gadget never splits or joins them.
    const ssize_t n = write(fd, data, size);
    return n == static_cast<ssize_t>(size);
}

int RunHidg(const char* node, std::size_t reportSize) {
    const int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "kx507-vm-device: %s: %s\n", node, std::strerror(errno));
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    kxsim::KxDevice device;
    std::printf("kx507-vm-device: serving %s, input reports of %zu bytes\n", node, reportSize);
    std::fflush(stdout);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("kx507-vm-device: poll");
            return 3;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                device.TogglePath();
                std::printf("path %s\n", device.Path() ? "B" : "A");
                std::fflush(stdout);
            }
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        std::uint8_t report[256];
        const ssize_t n = read(fd, report, sizeof report);
        if (n < 0) {
            // The host side went away (gadget unbound): wait for it again.
            if (errno == EINTR || errno == EAGAIN || errno == ESHUTDOWN)
                continue;
            std::fprintf(stderr, "kx507-vm-device: read: %s\n", std::strerror(errno));
            return 3;
        }
        std::printf("output report %zd bytes\n", n);
        std::fflush(stdout);
        for (const kxsim::Bytes& reply : device.Feed(report, static_cast<std::size_t>(n))) {
            for (std::size_t pos = 0; pos < reply.size(); pos += REPORT_DATA) {
                std::uint8_t in[REPORT_DATA] = {};
                const std::size_t chunk = std::min(REPORT_DATA, reply.size() - pos);
                std::memcpy(in, reply.data() + pos, chunk);
                if (!WriteAll(fd, in, reportSize))
                    std::fprintf(stderr, "kx507-vm-device: write: %s\n", std::strerror(errno));
                else
                    std::printf("input report %zu bytes\n", reportSize);
                std::fflush(stdout);
            }
        }
    }
}

const char* Parity(tcflag_t c) {
    if (!(c & PARENB))
        return "N";
    return (c & PARODD) ? "O" : "E";
}

int CharSize(tcflag_t c) {
    switch (c & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

int RunLines(const char* tty) {
    // Root may open a port held with TIOCEXCL; O_NONBLOCK skips the carrier wait.
    const int fd = open(tty, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "kx507-vm-device: %s: %s\n", tty, std::strerror(errno));
        return 2;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        std::fprintf(stderr, "kx507-vm-device: tcgetattr: %s\n", std::strerror(errno));
        return 2;
    }
    int modem = 0;
    const bool haveModem = ioctl(fd, TIOCMGET, &modem) == 0;
    const speed_t speeds[] = {B1200, B2400, B4800, B9600, B19200, B38400, B57600, B115200};
    const int values[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    int baud = 0;
    for (std::size_t i = 0; i < sizeof speeds / sizeof speeds[0]; ++i)
        if (cfgetospeed(&t) == speeds[i])
            baud = values[i];
    const bool raw = !(t.c_lflag & (ICANON | ECHO | ISIG)) && !(t.c_oflag & OPOST) &&
                     !(t.c_iflag & (ICRNL | IXON));
    std::printf("%d %d%s%d crtscts=%d raw=%d", baud, CharSize(t.c_cflag), Parity(t.c_cflag),
                (t.c_cflag & CSTOPB) ? 2 : 1, (t.c_cflag & CRTSCTS) ? 1 : 0, raw ? 1 : 0);
    if (haveModem)
        std::printf(" dtr=%d rts=%d", (modem & TIOCM_DTR) ? 1 : 0, (modem & TIOCM_RTS) ? 1 : 0);
    std::printf("\n");
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return Usage();
    const std::string command = argv[1];
    if (command == "lines" && argc == 3)
        return RunLines(argv[2]);
    if (command != "hidg")
        return Usage();
    std::size_t reportSize = REPORT_DATA;
    if (argc == 5 && std::string(argv[3]) == "--short")
        reportSize = std::clamp<std::size_t>(std::strtoul(argv[4], nullptr, 10), 1, REPORT_DATA);
    else if (argc != 3)
        return Usage();
    return RunHidg(argv[2], reportSize);
}
