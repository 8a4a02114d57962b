// Thread per device with lean waits, or many devices on one event-loop
// thread? Two small models of the network link's idle rhythm, run at N = 1,
// 20 and 100 devices against a child process that answers every 29-byte
// request with a 29-byte reply over loopback TCP:
//   threads: one CWorker per device, its passes paced by Pause (one timed
//            wait on the stop event), the reply taken without waiting when it
//            is there (the real link's shape);
//   loop:    one thread, one epoll set, a deadline per device; each wake-up
//            serves every device whose deadline has come.
// Both keep the link's pacing: fetch pass 20 ms, send pass 20 ms, receive
// pass 10 ms. Prints one line per model and N: CPU of the measuring process
// (the answering child excluded) per minute per device, RSS, exchanges.
//
// Usage: bench_models [seconds per run] [first loopback address's third byte]
#include "platform/WaitList.h"
#include "platform/Worker.h"
#include "tests/reliability/ProcStats.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrame = 29;
constexpr int kPassMs[] = {20, 20, 10}; // fetch, send, receive

int Listen(const std::string& address, int& port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 256) != 0)
        return -1;
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return s;
}

// The answering side: every connection gets a reply per request. Ends when
// its parent closes the control pipe.
[[noreturn]] void Answer(int listener, int control) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    ev.data.fd = control;
    epoll_ctl(ep, EPOLL_CTL_ADD, control, &ev);
    char buf[512];
    for (;;) {
        epoll_event ready[64];
        const int n = epoll_wait(ep, ready, 64, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == control)
                _exit(0);
            if (fd == listener) {
                const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    ev.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                }
                continue;
            }
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) {
                close(fd);
                continue;
            }
            for (ssize_t k = 0; k + kFrame <= got; k += kFrame)
                send(fd, buf, kFrame, MSG_NOSIGNAL);
        }
    }
}

int ConnectTo(const std::string& address, int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

std::atomic<long> g_exchanges{0};
long g_rssKb = 0; // taken at the end of a run, with every device still served

// Model 1: a thread per device, the real worker type and waits.
void RunThreads(const std::vector<int>& sockets, double seconds) {
    std::vector<std::unique_ptr<CWorker>> workers;
    for (int s : sockets) {
        workers.push_back(std::make_unique<CWorker>());
        CWorker& w = *workers.back();
        w.Start([&w, s] {
            char frame[kFrame] = {0x5A};
            char reply[512];
            const WaitItem waits[] = {WaitItem::Of(w.StopEvent()), WaitItem::Fd(s)};
            while (!w.StopRequested()) {
                if (w.Pause(kPassMs[0])) // fetch pass
                    return;
                send(s, frame, sizeof frame, MSG_NOSIGNAL);
                if (w.Pause(kPassMs[1])) // send pass
                    return;
                for (;;) { // receive pass
                    const ssize_t n = recv(s, reply, sizeof reply, MSG_DONTWAIT);
                    if (n > 0)
                        break;
                    if (WaitForAny(waits, 2, 2000) != 1)
                        return;
                }
                ++g_exchanges;
                w.Pause(kPassMs[2]);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    g_rssKb = ResidentKb();
    for (auto& w : workers)
        w->Stop();
}

// Model 2: one thread, one epoll set, one deadline per device.
void RunLoop(const std::vector<int>& sockets, double seconds) {
    struct Device {
        int fd;
        int pass; // 0 fetch, 1 send, 2 receive
        Clock::time_point due;
    };
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Device> devices;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        devices.push_back({sockets[i], 0, start + std::chrono::milliseconds(i % 50)});
        // Watched only while its reply is late: a reply that comes during a
        // pause must not wake the loop before the receive pass.
        epoll_event ev{};
        ev.events = 0;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, sockets[i], &ev);
    }
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    char frame[kFrame] = {0x5A};
    char reply[512];
    for (;;) {
        auto now = Clock::now();
        if (now >= end)
            break;
        Clock::time_point next = end;
        for (Device& d : devices) {
            if (d.due <= now) {
                if (d.pass == 0) {
                    d.pass = 1;
                    d.due = now + std::chrono::milliseconds(kPassMs[0]);
                } else if (d.pass == 1) {
                    send(d.fd, frame, sizeof frame, MSG_NOSIGNAL);
                    d.pass = 2;
                    d.due = now + std::chrono::milliseconds(kPassMs[1]);
                } else if (d.pass == 2 && d.due != Clock::time_point::max()) {
                    if (recv(d.fd, reply, sizeof reply, MSG_DONTWAIT) > 0) {
                        ++g_exchanges;
                        d.pass = 0;
                        d.due = now + std::chrono::milliseconds(kPassMs[2]);
                    } else {
                        d.due = Clock::time_point::max(); // woken by its socket
                        epoll_event ev{};
                        ev.events = EPOLLIN | EPOLLONESHOT;
                        ev.data.u64 = static_cast<std::uint64_t>(&d - devices.data());
                        epoll_ctl(ep, EPOLL_CTL_MOD, d.fd, &ev);
                    }
                }
            }
            if (d.due < next)
                next = d.due;
        }
        const int waitMs = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count());
        epoll_event ready[128];
        const int n = epoll_wait(ep, ready, 128, std::max(0, waitMs));
        now = Clock::now();
        for (int i = 0; i < n; ++i) {
            Device& d = devices[ready[i].data.u64];
            if (d.pass == 2 && d.due == Clock::time_point::max() &&
                recv(d.fd, reply, sizeof reply, MSG_DONTWAIT) > 0) { // one-shot: off again
                ++g_exchanges;
                d.pass = 0;
                d.due = now + std::chrono::milliseconds(kPassMs[2]);
            }
        }
    }
    g_rssKb = ResidentKb();
    close(ep);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int third = argc > 2 ? std::atoi(argv[2]) : 78;
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("model\tdevices\tcpu_s_per_min_total\tcpu_s_per_min_per_device\trss_kb\t"
                "exchanges_per_min_per_device\n");
    int run = 0;
    for (const char* model : {"threads", "loop"}) {
        for (int devices : {1, 20, 100}) {
            const std::string address =
                "127.77." + std::to_string(third) + "." + std::to_string(++run);
            int port = 0;
            const int listener = Listen(address, port);
            int control[2];
            if (listener < 0 || pipe2(control, O_CLOEXEC) != 0) {
                std::fprintf(stderr, "bench_models: cannot listen on %s\n", address.c_str());
                return 1;
            }
            const pid_t child = fork();
            if (child == 0) {
                close(control[1]);
                Answer(listener, control[0]);
            }
            close(control[0]);
            close(listener);
            std::vector<int> sockets;
            for (int i = 0; i < devices; ++i)
                sockets.push_back(ConnectTo(address, port));
            g_exchanges = 0;
            const double cpu0 = ProcessCpuSeconds();
            const auto t0 = Clock::now();
            if (std::string(model) == "threads")
                RunThreads(sockets, seconds);
            else
                RunLoop(sockets, seconds);
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            const double cpuPerMin = (ProcessCpuSeconds() - cpu0) * 60.0 / wall;
            const long rss = g_rssKb;
            std::printf("%s\t%d\t%.3f\t%.4f\t%ld\t%.0f\n", model, devices, cpuPerMin,
                        cpuPerMin / devices, rss,
                        static_cast<double>(g_exchanges.load()) * 60.0 / wall / devices);
            std::fflush(stdout);
            for (int s : sockets)
                close(s);
            close(control[1]);
            waitpid(child, nullptr, 0);
        }
    }
    return 0;
}
