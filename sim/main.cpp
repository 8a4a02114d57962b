// kx507-sim: the KX507 switcher on TCP and/or a pseudo-terminal, for demos
// and for testing the program against every fault the device can show.
#include "platform/Version.h"
#include "protocol/FrameDecode.h"
#include "sim/KxDevice.h"
#include "sim/PtyServer.h"
#include "sim/SimOptions.h"
#include "sim/TcpServer.h"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

using namespace kxsim;

namespace {

std::mutex g_printLock; // servers print from their own threads

void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_printLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string StatusLine(const KxDevice& device) {
    const Counters c = device.GetCounters();
    return std::string("state: ") + (device.Path() ? "B<->C" : "A<->C") + ", " +
           (device.Host() ? "host" : "slave") + ", version \"" + device.VersionText() +
           "\"; requests " + std::to_string(c.requests) + ", bad " + std::to_string(c.badRequests) +
           ", replies " + std::to_string(c.replies);
}

// One stdin command; false when it asks to quit.
bool RunCommand(std::string line, KxDevice& device) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    if (line == "a" || line == "b")
        device.SetPath(line == "a" ? 0 : 1);
    else if (line == "toggle")
        device.TogglePath();
    else if (line == "slave" || line == "host")
        device.SetHost(line == "host");
    else if (line == "quit" || line == "exit")
        return false;
    else if (!line.empty() && line != "status") {
        Print("unknown command '" + line + "' (a, b, toggle, slave, host, status, quit)");
        return true;
    }
    if (!line.empty())
        Print(StatusLine(device));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    SimOptions options;
    std::string error;
    if (!ParseSimOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "kx507-sim: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(SimUsage().c_str(), stdout);
        return 0;
    }
    if (options.showVersion) {
        std::printf("kx507-sim %s\n", ProjectVersion());
        return 0;
    }

    // A reader of --verbose output that goes away must not end the device.
    std::signal(SIGPIPE, SIG_IGN);
    // Signals arrive through a descriptor in the main loop; the server
    // threads inherit the blocked mask and never see them.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("kx507-sim: signalfd");
        return 1;
    }

    KxDevice device;
    device.SetFaults(options.faults);
    device.SetHost(options.host);
    device.SetPath(options.path);
    device.SetVersionText(options.version);
    if (options.verbose) {
        // The device's side: "<-" what it received, "->" what it answered.
        device.SetFrameObserver([](bool incoming, const Bytes& frame) {
            Print(std::string(incoming ? "<- " : "-> ") + FrameHex(frame.data(), frame.size()) +
                  "\n   " +
                  DescribeFrame(frame.data(), frame.size(),
                                incoming ? FrameDirection::Sent : FrameDirection::Received));
        });
    }

    TcpServer tcp(device);
    PtyServer pty(device);
    if (options.tcp) {
        if (!tcp.Start(options.tcpAddress, options.tcpPort)) {
            std::fprintf(stderr, "kx507-sim: %s\n", tcp.Error().c_str());
            return 1;
        }
        Print("kx507-sim: TCP " + options.tcpAddress + ":" + std::to_string(tcp.Port()));
    }
    if (options.pty) {
        if (!pty.Start(options.ptyLink)) {
            std::fprintf(stderr, "kx507-sim: %s\n", pty.Error().c_str());
            return 1;
        }
        Print("kx507-sim: pty " + pty.SlavePath() +
              (options.ptyLink.empty() ? std::string() : " (linked at " + options.ptyLink + ")"));
    }
    Print(StatusLine(device));

    bool stdinOpen = true;
    std::string pending;
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue; // EINTR only: every handled signal comes through signalFd
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo != SIGUSR1)
                    break;
                device.TogglePath();
                Print(StatusLine(device));
            }
        }
        if (fds[1].revents) {
            char buffer[256];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                stdinOpen = false; // no terminal (a service, CI): signals only
                continue;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            bool quit = false;
            for (std::size_t eol; !quit && (eol = pending.find('\n')) != std::string::npos;) {
                quit = !RunCommand(pending.substr(0, eol), device);
                pending.erase(0, eol + 1);
            }
            if (quit)
                break;
            if (pending.size() > 4096)
                pending.clear(); // not a command line
        }
    }
    tcp.Stop();
    pty.Stop();
    Print("kx507-sim: stopped");
    return 0;
}
