// N switchers in one process: N headless sessions on the network link, each
// against its own simulated device on its own loopback address, at the real
// pacing (no time scaling). The devices run in a child process, so the CPU
// and memory measured are the sessions' alone. For each N: wait until every
// session is online, measure the process's CPU (user + system, every thread)
// and RSS over an idle interval, count the exchanges the devices answered,
// then switch a few sessions and see the device's state come back, so that
// the figures are those of a working engine. Beside them, the floor the
// pacing implies: each session's timed wake-ups (one per pass) and exchanges
// a minute, each at the CPU cost of one timed wake-up measured on this machine
// just before the sessions start.
//
// Prints tab-separated rows "sessions<TAB>what<TAB>value<TAB>unit".
// Usage: bench_sessions SECONDS N... [--third B] (devices on 127.77.B.1 up)
#include "PacingFloor.h"
#include "connection/HeadlessSession.h"
#include "connection/LinkEnvironment.h"
#include "sim/KxDevice.h"
#include "sim/TcpServer.h"
#include "tests/reliability/ProcStats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT kAskToggle = WM_USER + 200; // the owner's own messages, run on its thread
constexpr UINT kAskQuery = WM_USER + 201;
constexpr int kSwitched = 4; // sessions switched at the end of a run
constexpr auto kOnlineLimit = std::chrono::seconds(60);
constexpr auto kSwitchLimit = std::chrono::seconds(30);

// Moves all `size` bytes with read or write, or fails.
template <class Op> bool Whole(Op op, int fd, char* p, std::size_t size) {
    while (size > 0) {
        const ssize_t n = op(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
bool ReadAll(int fd, void* data, std::size_t size) {
    return Whole([](int f, char* p, std::size_t n) { return read(f, p, n); }, fd,
                 static_cast<char*>(data), size);
}
bool WriteAll(int fd, const void* data, std::size_t size) {
    return Whole([](int f, char* p, std::size_t n) { return write(f, p, n); }, fd,
                 static_cast<char*>(const_cast<void*>(data)), size);
}

std::string Address(int third, int i) {
    return "127.77." + std::to_string(third) + "." + std::to_string(i + 1);
}

// The devices, in a child process: one simulated switcher per address. It
// writes each one's port, then answers 'c' with the requests taken so far by
// all of them, and ends when the parent closes the command pipe.
class DeviceProcess {
public:
    bool Start(int count, int third) {
        int command[2], answer[2];
        if (pipe2(command, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0)
            return false;
        m_child = fork();
        if (m_child < 0)
            return false;
        if (m_child == 0) {
            close(command[1]);
            close(answer[0]);
            Serve(count, third, command[0], answer[1]);
        }
        close(command[0]);
        close(answer[1]);
        m_command = command[1];
        m_answer = answer[0];
        m_ports.resize(static_cast<std::size_t>(count));
        return ReadAll(m_answer, m_ports.data(), m_ports.size() * sizeof(int)) &&
               std::all_of(m_ports.begin(), m_ports.end(), [](int p) { return p > 0; });
    }
    long Requests() {
        long requests = -1;
        if (!WriteAll(m_command, "c", 1) || !ReadAll(m_answer, &requests, sizeof requests))
            return -1;
        return requests;
    }
    void Stop() {
        if (m_child <= 0)
            return;
        close(m_command);
        close(m_answer);
        waitpid(m_child, nullptr, 0);
        m_child = -1;
    }
    ~DeviceProcess() { Stop(); }
    int Port(int i) const { return m_ports[static_cast<std::size_t>(i)]; }

private:
    [[noreturn]] static void Serve(int count, int third, int command, int answer) {
        std::vector<std::unique_ptr<kxsim::KxDevice>> devices;
        std::vector<std::unique_ptr<kxsim::TcpServer>> servers;
        std::vector<int> ports;
        for (int i = 0; i < count; ++i) {
            devices.push_back(std::make_unique<kxsim::KxDevice>());
            servers.push_back(std::make_unique<kxsim::TcpServer>(*devices.back()));
            if (!servers.back()->Start(Address(third, i), 0)) {
                std::fprintf(stderr, "bench_sessions: %s\n", servers.back()->Error().c_str());
                ports.push_back(0);
            } else {
                ports.push_back(servers.back()->Port());
            }
        }
        WriteAll(answer, ports.data(), ports.size() * sizeof(int));
        char c = 0;
        while (read(command, &c, 1) == 1) {
            long requests = 0;
            for (const auto& d : devices)
                requests += d->GetCounters().requests;
            WriteAll(answer, &requests, sizeof requests);
        }
        for (auto& s : servers)
            s->Stop();
        _exit(0);
    }

    pid_t m_child = -1;
    int m_command = -1;
    int m_answer = -1;
    std::vector<int> m_ports;
};

// What the main thread waits for, told by every session's thread.
struct Board {
    std::mutex mutex;
    std::condition_variable changed;
    int online = 0;
    int closed = 0;
    int confirmed = 0; // switched, and the device then reported the new path
    int wrong = 0;     // switched, but the device reported another path

    void Add(int Board::*field) {
        std::lock_guard<std::mutex> lock(mutex);
        ++(this->*field);
        changed.notify_all();
    }
    template <class Pred> bool WaitFor(Clock::duration limit, Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return pred(*this); });
    }
};

// One switcher: its session lives on its own thread, which opens the link
// and sleeps in Dispatch until the session has something to say.
class Switcher : public IHeadlessOwner {
public:
    Switcher(Board& board, const LinkTimings& timings, std::string address, int stopFd)
        : m_board(board), m_timings(timings), m_address(std::move(address)), m_stopFd(stopFd) {}
    ~Switcher() override { Join(); }

    void Start() {
        m_thread = std::thread([this] { Run(); });
    }
    void Join() {
        if (m_thread.joinable())
            m_thread.join();
    }
    // From any thread, before Join: the session toggles on its own thread.
    void AskToggle() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_session)
            m_session->Post(kAskToggle);
    }

    void OnOnline() override { m_board.Add(&Board::online); }
    void OnSwitched(int path) override {
        m_wanted = path;
        m_session->Post(kAskQuery);
    }
    void OnStateReport(int path, bool) override {
        if (m_wanted >= 0)
            m_board.Add(path == m_wanted ? &Board::confirmed : &Board::wrong);
        m_wanted = -1;
    }
    void OnClosed(CloseReason, const std::string&) override { m_board.Add(&Board::closed); }
    void OnOwnerMessage(UINT message, WPARAM) override {
        if (message == kAskToggle && m_session->Toggle() != SwitchResult::Started)
            m_board.Add(&Board::wrong);
        else if (message == kAskQuery)
            m_session->QueryState();
    }

private:
    void Run() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_session = std::make_unique<CHeadlessSession>(*this, m_timings);
        }
        m_session->SetStopFd(m_stopFd);
        if (!m_session->Open(LINK_NET, m_address)) {
            std::fprintf(stderr, "bench_sessions: %s: %s\n", m_address.c_str(),
                         m_session->Message().c_str());
            m_board.Add(&Board::closed);
        } else {
            // Dispatch returns false only once the stop descriptor is readable
            // (it stays so) or the deadline passed: there is none.
            while (m_session->Dispatch(Deadline::Never())) {
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_session.reset(); // closes the link on this thread
    }

    Board& m_board;
    LinkTimings m_timings;
    std::string m_address;
    int m_stopFd;
    std::mutex m_mutex; // m_session's creation and end against AskToggle
    std::unique_ptr<CHeadlessSession> m_session;
    int m_wanted = -1; // the session's thread only
    std::thread m_thread;
};

void Row(int n, const char* what, double value, const char* unit, const char* format = "%.3f") {
    std::printf("sessions\t%d sessions in 1 process: %s\t", n, what);
    std::printf(format, value);
    std::printf("\t%s\n", unit);
    std::fflush(stdout);
}

// One run with n sessions; false when the engine did not work (not all
// online, a link lost, a switch not confirmed).
bool Run(int n, double seconds, int third) {
    DeviceProcess devices;
    if (!devices.Start(n, third)) {
        std::fprintf(stderr, "bench_sessions: the %d simulated devices did not start\n", n);
        return false;
    }
    LinkTimings timings = HeadlessLinkTimings(LinkEnvironment{});
    const PacingFloor floor = MeasurePacingFloor(
        {timings.net.passPauseMs, timings.net.passPauseMs, timings.net.recvPassPauseMs},
        std::min(seconds, 10.0));
    const long rssBefore = ResidentKb();
    const int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Board board;
    std::vector<std::unique_ptr<Switcher>> switchers;
    for (int i = 0; i < n; ++i) {
        timings.net.port = devices.Port(i);
        switchers.push_back(std::make_unique<Switcher>(board, timings, Address(third, i), stop));
        switchers.back()->Start();
    }
    bool ok =
        board.WaitFor(kOnlineLimit, [n](const Board& b) { return b.online == n || b.closed > 0; });
    int online = 0;
    {
        std::lock_guard<std::mutex> lock(board.mutex);
        online = board.online;
        ok = ok && board.online == n && board.closed == 0;
    }
    if (!ok)
        std::fprintf(stderr, "bench_sessions: %d of %d sessions online\n", online, n);

    // The measured interval: nothing but the sessions' own pacing.
    const long requests0 = devices.Requests();
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const long requests = devices.Requests() - requests0;
    const long rss = ResidentKb();
    const auto threads = TaskIds().size();

    // Still working: a few sessions, spread over the range, switch and the
    // device reports the new path.
    const int switched = std::min(n, kSwitched);
    for (int k = 0; k < switched; ++k)
        switchers[static_cast<std::size_t>(k * n / switched)]->AskToggle();
    const bool confirmed = board.WaitFor(
        kSwitchLimit, [switched](const Board& b) { return b.confirmed + b.wrong >= switched; });
    int good = 0, lost = 0;
    {
        std::lock_guard<std::mutex> lock(board.mutex);
        good = board.confirmed;
        lost = board.closed;
        ok = ok && confirmed && board.confirmed == switched && board.wrong == 0 && lost == 0;
    }

    const std::uint64_t one = 1;
    WriteAll(stop, &one, sizeof one);
    switchers.clear(); // joins every session's thread
    close(stop);
    devices.Stop();

    Row(n, "CPU in total", cpu / wall, "of one core", "%.4f");
    Row(n, "CPU in total", cpu * 60.0 / wall, "CPU-s/min");
    Row(n, "CPU per session", cpu * 60.0 / wall / n, "CPU-s/min", "%.4f");
    Row(n, "floor the pacing implies", floor.CpuPerMinute() * n / 60.0, "of one core", "%.4f");
    std::printf("sessions\t%d sessions in 1 process: floor's working\t%.0f timed wake-ups + %.0f "
                "exchanges a minute a session at %.1f us a call\t\n",
                n, floor.wakeupsPerMinute, floor.exchangesPerMinute, floor.secondsPerCall * 1e6);
    Row(n, "RSS in total", static_cast<double>(rss) / 1024.0, "MB", "%.1f");
    Row(n, "RSS before the sessions", static_cast<double>(rssBefore) / 1024.0, "MB", "%.1f");
    Row(n, "threads", static_cast<double>(threads), "", "%.0f");
    Row(n, "exchanges per session", static_cast<double>(requests) * 60.0 / wall / n, "per minute",
        "%.0f");
    Row(n, "online through the run", n - lost, "sessions", "%.0f");
    Row(n, "switched, the device's new state reported back", good, "sessions", "%.0f");
    std::printf("sessions\t%d sessions in 1 process: engine working\t%s\t\n", n, ok ? "yes" : "NO");
    std::fflush(stdout);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    int third = 7;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--third" && i + 1 < argc)
            third = std::atoi(argv[++i]);
        else if (i == 1)
            seconds = std::atof(argv[i]);
        else
            counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty())
        counts = {1, 20, 100};
    if (seconds <= 0 || third < 0 || third > 255 ||
        std::any_of(counts.begin(), counts.end(), [](int n) { return n < 1 || n > 254; })) {
        std::fprintf(stderr, "usage: bench_sessions SECONDS [N...] [--third B]\n"
                             "  N from 1 to 254; devices on 127.77.B.1 and up (B default 7)\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    bool ok = true;
    for (int n : counts)
        ok = Run(n, seconds, third) && ok;
    return ok ? 0 : 1;
}
