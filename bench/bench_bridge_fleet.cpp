// The bridge fleet run: N simulated switchers and one mosquitto broker on
// this machine, real timings, served either by ONE kx507-bridge process (a
// config file with a [device ID] section each, --mode one) or by one process
// per switcher (--mode many). First an idle time with every switcher online
// (the bridges' CPU measured), then random A/B commands to random switchers
// (one in flight per switcher), one broker restart in the middle; every
// command must come back applied (its state) or refused (an error), and each
// device must have been set exactly as often as the applied commands changed
// its path. Prints a key=value report and one TSV row per switcher (memory,
// CPU and open descriptors of the bridge processes from /proc, the devices'
// poll cycle from their request counts). --limit N runs the bridges under a
// soft limit of N open descriptors (systemd's default is 1024).
#include "bench/BridgeProcess.h"
#include "sim/KxDevice.h"
#include "sim/TcpServer.h"
#include "tests/bridge/MqttProbe.h"
#include "tests/bridge/TestBroker.h"
#include "tests/ctl/ChildProcess.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

struct Options {
    int bridges = 20; // switchers
    int commands = 1000;
    int seconds = 60;
    int idleSeconds = 0;
    bool oneProcess = false;
    unsigned seed = 507;
    std::string logPath; // the bridges' logs go here at the end, when given
    std::string bridgePath;
    int fileLimit = 0; // soft RLIMIT_NOFILE of the bridges; 0: this process's
};

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Command {
    double atSeconds;
    int bridge;
    std::string payload;
};

struct Switcher {
    std::unique_ptr<kxsim::KxDevice> device;
    std::unique_ptr<kxsim::TcpServer> server;
    std::string address;
    CChildProcess* bridge = nullptr; // the process that serves it
    std::string id;
    std::deque<std::string> waiting; // commands due, not sent yet
    std::string inFlight;            // payload; empty: none
    Clock::time_point sentAt;
    std::size_t seenStates = 0; // messages on its state topic already looked at
    std::size_t seenErrors = 0;
    int applied = 0;
    int refused = 0;
    int lost = 0;
    int expectedSets = 0;
    int appliedPath = 0; // path after the applied commands
    std::vector<double> latencyMs;
};

int OpenDescriptors(pid_t pid) {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

// Requests the devices have taken, summed: their polls while idle.
long DeviceRequests(const std::vector<Switcher>& fleet) {
    long total = 0;
    for (const Switcher& s : fleet)
        total += s.device->GetCounters().requests;
    return total;
}

// The bridge processes' CPU seconds and RSS, summed.
ProcStat Sum(const std::vector<std::unique_ptr<CChildProcess>>& processes) {
    ProcStat total;
    for (const auto& p : processes) {
        const ProcStat s = ReadProc(p->Pid());
        total.cpuSeconds += s.cpuSeconds;
        total.rssKb += s.rssKb;
        total.peakRssKb += s.peakRssKb;
    }
    return total;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(
        v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--bridges")
            o.bridges = std::stoi(value);
        else if (name == "--commands")
            o.commands = std::stoi(value);
        else if (name == "--seconds")
            o.seconds = std::stoi(value);
        else if (name == "--seed")
            o.seed = static_cast<unsigned>(std::stoul(value));
        else if (name == "--idle")
            o.idleSeconds = std::stoi(value);
        else if (name == "--mode")
            o.oneProcess = value == "one";
        else if (name == "--bridge")
            o.bridgePath = value;
        else if (name == "--log")
            o.logPath = value;
        else if (name == "--limit")
            o.fileLimit = std::stoi(value);
    }
    if (o.bridgePath.empty()) {
        std::fprintf(
            stderr,
            "usage: bench_bridge_fleet --bridge PATH [--mode one|many] [--bridges N] "
            "[--idle S] [--commands N] [--seconds S] [--seed N] [--log FILE] [--limit N]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string loadBefore = LoadAverage();

    // The broker keeps sessions and retained topics across its restart.
    CTestBroker broker;
    const std::vector<std::string> brokerConfig = {"persistence true",
                                                   "persistence_location " + broker.Folder() + "/",
                                                   "max_queued_messages 10000"};
    if (!broker.Start(brokerConfig)) {
        std::fprintf(stderr, "broker did not start:\n%s\n", broker.Output().c_str());
        return 1;
    }

    // libmosquitto waits with select(), which takes no descriptor numbers
    // from 1024 on: low numbers are kept for the late probe's connection,
    // made when the simulators hold hundreds.
    std::vector<int> keptLow;
    for (int i = 0; i < 8; ++i)
        keptLow.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));

    std::vector<Switcher> fleet(static_cast<std::size_t>(o.bridges));
    for (int i = 0; i < o.bridges; ++i) {
        Switcher& s = fleet[static_cast<std::size_t>(i)];
        s.device = std::make_unique<kxsim::KxDevice>();
        s.server = std::make_unique<kxsim::TcpServer>(*s.device);
        s.address = "127.14." + std::to_string(200 + i / 250) + "." + std::to_string(i % 250 + 1);
        if (!s.server->Start(s.address, 0)) {
            std::fprintf(stderr, "simulator %d: %s\n", i, s.server->Error().c_str());
            return 1;
        }
        char id[32];
        std::snprintf(id, sizeof id, "fleet-%02d", i + 1);
        s.id = id;
    }

    CMqttProbe probe;
    if (!probe.Connect(broker.Port(), "kx507/#")) {
        std::fprintf(stderr, "probe cannot connect\n");
        return 1;
    }
    const auto topic = [](const Switcher& s, const char* leaf) {
        return "kx507/" + s.id + "/" + leaf;
    };
    std::vector<std::unique_ptr<CChildProcess>> processes;
    const std::string folder = MakeTempFolder("kx507-bench-fleet");
    if (folder.empty()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    if (o.oneProcess) {
        // One process, one broker connection, a section per switcher.
        std::string config =
            "broker = " + broker.Url() + "\ndiscovery = false\n" + "bridge-id = bench\n";
        for (const Switcher& s : fleet)
            config += "\n[device " + s.id + "]\nnet = " + s.address + ":" +
                      std::to_string(s.server->Port()) + "\n";
        if (!WriteFile(folder + "/bridge.conf", config, 0600)) {
            std::fprintf(stderr, "cannot write the config file\n");
            return 1;
        }
        processes.push_back(std::make_unique<CChildProcess>());
        if (!StartLogged(*processes.back(), o.bridgePath, {"--config", folder + "/bridge.conf"},
                         folder + "/bridge.log", o.fileLimit)) {
            std::fprintf(stderr, "the bridge did not start\n");
            return 1;
        }
        for (Switcher& s : fleet)
            s.bridge = processes.back().get();
    } else {
        for (Switcher& s : fleet) {
            processes.push_back(std::make_unique<CChildProcess>());
            s.bridge = processes.back().get();
            if (!StartLogged(*s.bridge, o.bridgePath,
                             {"--net", s.address + ":" + std::to_string(s.server->Port()), "--id",
                              s.id, "--broker", broker.Url(), "--no-discovery"},
                             folder + "/bridge.log", o.fileLimit)) {
                std::fprintf(stderr, "bridge %s did not start\n", s.id.c_str());
                return 1;
            }
        }
    }
    const bool allOnline = probe.WaitFor(
        [&] {
            for (const Switcher& s : fleet)
                if (probe.Last(topic(s, "availability")) != "online")
                    return false;
            return true;
        },
        Ms(60000));
    if (!allOnline) {
        std::fprintf(stderr, "not every bridge came online\n");
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(probe.Mutex());
        for (Switcher& s : fleet) {
            s.seenStates = probe.Count(topic(s, "state"));
            s.seenErrors = probe.Count(topic(s, "error"));
        }
    }
    // Every switcher online: what the bridge processes hold open.
    long descriptors = 0;
    for (const auto& p : processes)
        descriptors += OpenDescriptors(p->Pid());
    // Idle: every switcher online, no command; what the bridges cost then.
    const ProcStat idleStart = Sum(processes);
    const long requestsBefore = DeviceRequests(fleet);
    const Clock::time_point idleFrom = Clock::now();
    if (o.idleSeconds > 0)
        probe.WaitFor([] { return false; }, Ms(1000L * o.idleSeconds));
    const ProcStat idleEnd = Sum(processes);
    const double idleWall = std::chrono::duration<double>(Clock::now() - idleFrom).count();
    const long idleRequests = DeviceRequests(fleet) - requestsBefore;
    // One poll of each switcher per cycle: the time between two of them.
    const double pollCycleMs =
        idleRequests > 0 ? 1000.0 * idleWall * o.bridges / static_cast<double>(idleRequests) : 0;
    const double idleCores =
        idleWall > 0 ? (idleEnd.cpuSeconds - idleStart.cpuSeconds) / idleWall : 0.0;
    {
        std::lock_guard<std::mutex> lock(probe.Mutex());
        for (Switcher& s : fleet) {
            s.seenStates = probe.Count(topic(s, "state"));
            s.seenErrors = probe.Count(topic(s, "error"));
        }
    }
    const ProcStat runStart = Sum(processes);

    // The commands: random moments over the run, random switchers, A or B.
    std::mt19937 random(o.seed);
    std::uniform_real_distribution<double> when(0.0, o.seconds);
    std::uniform_int_distribution<int> which(0, o.bridges - 1);
    std::uniform_int_distribution<int> path(0, 1);
    std::vector<Command> commands;
    for (int i = 0; i < o.commands; ++i)
        commands.push_back({when(random), which(random), path(random) ? "B" : "A"});
    std::sort(commands.begin(), commands.end(),
              [](const Command& a, const Command& b) { return a.atSeconds < b.atSeconds; });

    const Ms outcomeBound(20000);
    const Clock::time_point start = Clock::now();
    const double restartAt = o.seconds / 2.0;
    bool restarted = false;
    double restartDowntimeMs = 0;
    std::size_t next = 0;
    int published = 0;
    for (;;) {
        const double now = std::chrono::duration<double>(Clock::now() - start).count();
        while (next < commands.size() && commands[next].atSeconds <= now) {
            fleet[static_cast<std::size_t>(commands[next].bridge)].waiting.push_back(
                commands[next].payload);
            ++next;
        }
        if (!restarted && now >= restartAt) {
            const Clock::time_point down = Clock::now();
            broker.Stop();
            if (!broker.Start(brokerConfig)) {
                std::fprintf(stderr, "broker did not start again:\n%s\n", broker.Output().c_str());
                return 1;
            }
            restartDowntimeMs =
                std::chrono::duration<double, std::milli>(Clock::now() - down).count();
            restarted = true;
        }
        bool busy = next < commands.size();
        {
            std::lock_guard<std::mutex> lock(probe.Mutex());
            for (Switcher& s : fleet) {
                if (!s.inFlight.empty()) {
                    // The outcome: its state, or an error naming its payload.
                    const std::vector<ProbeMessage> states = probe.On(topic(s, "state"));
                    const std::vector<ProbeMessage> errors = probe.On(topic(s, "error"));
                    bool done = false;
                    for (; s.seenStates < states.size() && !done; ++s.seenStates)
                        if (states[s.seenStates].payload == s.inFlight) {
                            done = true;
                            ++s.applied;
                            if ((s.inFlight == "B" ? 1 : 0) != s.appliedPath)
                                ++s.expectedSets;
                            s.appliedPath = s.inFlight == "B" ? 1 : 0;
                        }
                    for (; s.seenErrors < errors.size() && !done; ++s.seenErrors)
                        if (errors[s.seenErrors].payload.find("\"payload\":\"" + s.inFlight +
                                                              "\"") != std::string::npos) {
                            done = true;
                            ++s.refused;
                        }
                    if (done) {
                        s.latencyMs.push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - s.sentAt)
                                .count());
                        s.inFlight.clear();
                    } else if (Clock::now() - s.sentAt > outcomeBound) {
                        ++s.lost;
                        s.inFlight.clear();
                    }
                }
                if (s.inFlight.empty() && !s.waiting.empty() && probe.Connected()) {
                    s.inFlight = s.waiting.front();
                    s.waiting.pop_front();
                    s.sentAt = Clock::now();
                    if (probe.Publish(topic(s, "set"), s.inFlight)) {
                        ++published;
                    } else { // the broker went away just now: send it later
                        s.waiting.push_front(s.inFlight);
                        s.inFlight.clear();
                    }
                }
                busy = busy || !s.inFlight.empty() || !s.waiting.empty();
            }
        }
        if (!busy)
            break;
        probe.WaitFor([] { return false; }, Ms(5)); // a message or 5 ms
    }
    const double runSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Everything settled: each device, its retained state and the applied commands agree.
    int stateMismatch = 0;
    int setMismatch = 0;
    for (const int fd : keptLow)
        if (fd >= 0)
            close(fd);
    CMqttProbe late;
    late.Connect(broker.Port(), "kx507/+/state");
    late.WaitFor(
        [&] {
            for (const Switcher& s : fleet)
                if (late.Count(topic(s, "state")) == 0)
                    return false;
            return true;
        },
        Ms(20000));
    const ProcStat runEnd = Sum(processes);
    std::printf("# switcher\tapplied\trefused\tlost\tsets\texpected_sets\tdevice_path\t"
                "retained_state\tlatency_p50_ms\tlatency_max_ms\n");
    int applied = 0, refused = 0, lost = 0;
    std::vector<double> allLatency;
    for (Switcher& s : fleet) {
        std::string retained;
        {
            std::lock_guard<std::mutex> lock(late.Mutex());
            retained = late.Last(topic(s, "state"));
        }
        const int devicePath = s.device->Path();
        const int sets = s.device->GetCounters().sets;
        if (retained != (devicePath ? "B" : "A") || devicePath != s.appliedPath)
            ++stateMismatch;
        if (sets != s.expectedSets)
            ++setMismatch;
        applied += s.applied;
        refused += s.refused;
        lost += s.lost;
        allLatency.insert(allLatency.end(), s.latencyMs.begin(), s.latencyMs.end());
        std::printf("%s\t%d\t%d\t%d\t%d\t%d\t%s\t%s\t%.1f\t%.1f\n", s.id.c_str(), s.applied,
                    s.refused, s.lost, sets, s.expectedSets, devicePath ? "B" : "A",
                    retained.c_str(), Percentile(s.latencyMs, 0.5), Percentile(s.latencyMs, 1.0));
    }
    for (const auto& p : processes) {
        p->Signal(SIGTERM);
        p->Wait(Ms(20000));
    }
    std::error_code ignored;
    if (!o.logPath.empty())
        std::filesystem::copy_file(folder + "/bridge.log", o.logPath,
                                   std::filesystem::copy_options::overwrite_existing, ignored);
    std::filesystem::remove_all(folder, ignored);
    std::printf("mode=%s\nprocesses=%zu\nidle_s=%.1f\nidle_cpu_cores=%.4f\n",
                o.oneProcess ? "one" : "many", processes.size(), idleWall, idleCores);
    std::printf("descriptors_total=%ld\ndescriptors_per_switcher=%.2f\nfile_limit=%d\n",
                descriptors, static_cast<double>(descriptors) / o.bridges, o.fileLimit);
    std::printf("idle_rss_total_kb=%ld\npoll_cycle_ms=%.1f\n", idleEnd.rssKb, pollCycleMs);
    std::printf("run_cpu_cores=%.4f\nrss_total_kb=%ld\npeak_rss_total_kb=%ld\n",
                (runEnd.cpuSeconds - runStart.cpuSeconds) / runSeconds, runEnd.rssKb,
                runEnd.peakRssKb);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("bridges=%d\ncommands=%d\npublished=%d\napplied=%d\nrefused=%d\nlost=%d\n",
                o.bridges, o.commands, published, applied, refused, lost);
    std::printf("state_mismatch=%d\nset_count_mismatch=%d\n", stateMismatch, setMismatch);
    std::printf("run_s=%.1f\nbroker_restart_at_s=%.1f\nbroker_down_ms=%.0f\n", runSeconds,
                restartAt, restartDowntimeMs);
    std::printf("latency_p50_ms=%.1f\nlatency_p95_ms=%.1f\nlatency_max_ms=%.1f\n",
                Percentile(allLatency, 0.5), Percentile(allLatency, 0.95),
                Percentile(allLatency, 1.0));
    std::printf("cpus=%ld\nload_before=%s\nload_after=%s\n", cpus, loadBefore.c_str(),
                LoadAverage().c_str());
    const bool ok =
        lost == 0 && stateMismatch == 0 && setMismatch == 0 && applied + refused == o.commands;
    std::printf("verdict=%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
