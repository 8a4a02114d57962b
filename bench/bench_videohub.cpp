// The Videohub servers of kx507-bridge, measured against simulated switchers
// and the real mosquitto broker, real timings, all on loopback:
//   latency: a route request from one client to the routing block pushed to
//            a second client (the device's answer is inside it);
//   fleet:   N switchers idle, the bridge without Videohub servers, then with
//            one server per switcher and 4 idle clients each: CPU and RSS;
//   flood:   one client sends 1,000 requests a second (pings and queries)
//            while another routes: the bridge's memory, the pushes' latency.
// Prints key=value lines.
#include "bench/BridgeProcess.h"
#include "bench/Stats.h"
#include "sim/KxDevice.h"
#include "sim/TcpServer.h"
#include "tests/bridge/MqttProbe.h"
#include "tests/bridge/TestBroker.h"
#include "tests/bridge/VideohubClient.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
const Ms kBound(20000);

struct Sim {
    kxsim::KxDevice device;
    kxsim::TcpServer server{device};
    std::string address;
};

class Rig {
public:
    explicit Rig(std::string bridgePath) : m_bridgePath(std::move(bridgePath)) {}
    ~Rig() { Stop(); }

    bool StartBroker() { return m_broker.Start(); }

    // n switchers on 127.47.240+k.x; with videohub, server i on
    // 127.47.250.(i+1):9990.
    bool AddSims(int n) {
        for (int i = 0; i < n; ++i) {
            auto sim = std::make_unique<Sim>();
            sim->address =
                "127.47." + std::to_string(240 + i / 250) + "." + std::to_string(i % 250 + 1);
            if (!sim->server.Start(sim->address, 0))
                return false;
            m_sims.push_back(std::move(sim));
        }
        return true;
    }

    static std::string ServerAddress(int i) {
        return "127.47." + std::to_string(250 + i / 250) + "." + std::to_string(i % 250 + 1);
    }

    bool StartBridge(bool videohub) {
        std::string text =
            "broker = " + m_broker.Url() + "\nbridge-id = vh-bench\nstate-dir = " + m_dir + "\n\n";
        for (std::size_t i = 0; i < m_sims.size(); ++i) {
            text += "[device s" + std::to_string(i) + "]\nnet = " + m_sims[i]->address + ":" +
                    std::to_string(m_sims[i]->server.Port()) + "\n";
            if (videohub)
                text += "videohub = " + ServerAddress(static_cast<int>(i)) + ":9990\n";
            text += "\n";
        }
        if (!WriteFile(m_dir + "/bridge.conf", text, 0600))
            return false;
        m_bridge = std::make_unique<CChildProcess>();
        return StartLogged(*m_bridge, m_bridgePath, {"--config", m_dir + "/bridge.conf"},
                           m_dir + "/bridge.log");
    }

    bool WaitOnline(CMqttProbe& probe) {
        if (!probe.Connect(m_broker.Port()))
            return false;
        for (std::size_t i = 0; i < m_sims.size(); ++i)
            if (!probe.WaitForPayload("kx507/s" + std::to_string(i) + "/availability", "online",
                                      Ms(60000)))
                return false;
        return true;
    }

    void StopBridge() {
        if (!m_bridge)
            return;
        m_bridge->Signal(SIGTERM);
        m_bridge->Wait(kBound);
        m_bridge.reset();
    }
    void Stop() {
        StopBridge();
        m_broker.Stop();
    }
    pid_t Pid() const { return m_bridge ? m_bridge->Pid() : -1; }

private:
    std::string m_bridgePath;
    CTestBroker m_broker;
    std::string m_dir = MakeTempFolder("kx507-vh-bench");
    std::vector<std::unique_ptr<Sim>> m_sims;
    std::unique_ptr<CChildProcess> m_bridge;
};

std::string Route(int input) {
    return "VIDEO OUTPUT ROUTING:\n0 " + std::to_string(input) + "\n\n";
}

// Routes from `from`, each timed until `to` shows it.
std::vector<double> RouteLatencies(CVideohubClient& from, CVideohubClient& to, int count,
                                   Ms pause) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const std::string block = Route((i + 1) % 2);
        const auto sent = Clock::now();
        if (!from.Send(block) || !to.WaitFor(block, kBound))
            break;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        from.WaitFor(block, kBound);
        std::this_thread::sleep_for(pause);
    }
    return ms;
}

bool Connect(CVideohubClient& client, int server) {
    return client.Connect(Rig::ServerAddress(server), 9990, kBound) &&
           client.WaitFor("END PRELUDE:\n\n", kBound);
}

int Latency(const std::string& bridge, int count) {
    Rig rig(bridge);
    CMqttProbe probe;
    CVideohubClient a;
    CVideohubClient b;
    if (!rig.StartBroker() || !rig.AddSims(1) || !rig.StartBridge(true) || !rig.WaitOnline(probe) ||
        !Connect(a, 0) || !Connect(b, 0))
        return 1;
    const std::vector<double> ms = RouteLatencies(a, b, count, Ms(100));
    std::printf("latency_n=%zu\nlatency_median_ms=%.1f\nlatency_p95_ms=%.1f\nlatency_max_ms=%.1f\n",
                ms.size(), Median(ms), Quantile(ms, 0.95), Quantile(ms, 1.0));
    return ms.size() == static_cast<std::size_t>(count) ? 0 : 1;
}

// CPU seconds of the bridge over `seconds` of idle, and its RSS at the end.
ProcStat Idle(pid_t pid, int seconds) {
    const ProcStat before = ReadProc(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProcStat after = ReadProc(pid);
    after.cpuSeconds -= before.cpuSeconds;
    return after;
}

int Fleet(const std::string& bridge, int n, int seconds) {
    ProcStat plain;
    ProcStat served;
    {
        Rig rig(bridge);
        CMqttProbe probe;
        if (!rig.StartBroker() || !rig.AddSims(n) || !rig.StartBridge(false) ||
            !rig.WaitOnline(probe))
            return 1;
        plain = Idle(rig.Pid(), seconds);
    }
    {
        Rig rig(bridge);
        CMqttProbe probe;
        if (!rig.StartBroker() || !rig.AddSims(n) || !rig.StartBridge(true) ||
            !rig.WaitOnline(probe))
            return 1;
        std::vector<std::unique_ptr<CVideohubClient>> clients;
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < 4; ++k) {
                clients.push_back(std::make_unique<CVideohubClient>());
                if (!Connect(*clients.back(), i))
                    return 1;
            }
        served = Idle(rig.Pid(), seconds);
    }
    std::printf("fleet_switchers=%d\nfleet_clients=%d\nfleet_idle_s=%d\n", n, 4 * n, seconds);
    std::printf(
        "fleet_cpu_core_without=%.4f\nfleet_cpu_core_with=%.4f\nfleet_cpu_core_added=%.4f\n",
        plain.cpuSeconds / seconds, served.cpuSeconds / seconds,
        (served.cpuSeconds - plain.cpuSeconds) / seconds);
    std::printf("fleet_rss_kb_without=%ld\nfleet_rss_kb_with=%ld\nfleet_rss_kb_added=%ld\n",
                plain.rssKb, served.rssKb, served.rssKb - plain.rssKb);
    return 0;
}

int Flood(const std::string& bridge, int seconds, int rate) {
    Rig rig(bridge);
    CMqttProbe probe;
    CVideohubClient a;
    CVideohubClient b;
    CVideohubClient f;
    if (!rig.StartBroker() || !rig.AddSims(1) || !rig.StartBridge(true) || !rig.WaitOnline(probe) ||
        !Connect(a, 0) || !Connect(b, 0) || !Connect(f, 0))
        return 1;
    const std::vector<double> calm = RouteLatencies(a, b, 20, Ms(100));
    const ProcStat before = ReadProc(rig.Pid());
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread flooder([&] {
        // Paced by the clock: a request every 1/rate s, the replies read
        // (and thrown away) as they come.
        const auto start = Clock::now();
        const char* requests[] = {"PING:\n\n", "VIDEO OUTPUT ROUTING:\n\n", "INPUT LABELS:\n\n",
                                  "VIDEO OUTPUT LOCKS:\n\n"};
        long n = 0;
        while (!stop.load()) {
            const auto due = start + std::chrono::microseconds(1000000L * n / rate);
            while (Clock::now() < due)
                f.WaitFor("\x01", Ms(1)); // reads, finds nothing
            if (!f.Send(requests[n % 4]))
                break;
            ++n;
        }
        sent.store(n);
    });
    std::vector<double> loaded;
    long peakRss = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const std::vector<double> some = RouteLatencies(a, b, 5, Ms(100));
        loaded.insert(loaded.end(), some.begin(), some.end());
        peakRss = std::max(peakRss, ReadProc(rig.Pid()).rssKb);
    }
    stop.store(true);
    flooder.join();
    const ProcStat after = ReadProc(rig.Pid());
    std::printf("flood_rate_per_s=%d\nflood_seconds=%d\nflood_requests_sent=%ld\n", rate, seconds,
                sent.load());
    std::printf("flood_rss_kb_before=%ld\nflood_rss_kb_peak=%ld\nflood_rss_kb_after=%ld\n",
                before.rssKb, peakRss, after.rssKb);
    std::printf("flood_cpu_core=%.3f\n",
                (after.cpuSeconds - before.cpuSeconds) / static_cast<double>(seconds));
    std::printf("calm_push_median_ms=%.1f\ncalm_push_p95_ms=%.1f\n", Median(calm),
                Quantile(calm, 0.95));
    std::printf("flood_push_n=%zu\nflood_push_median_ms=%.1f\nflood_push_p95_ms=%.1f\n",
                loaded.size(), Median(loaded), Quantile(loaded, 0.95));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    const std::string bridge = KX507BRIDGE_PATH;
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    if (mode == "latency")
        return Latency(bridge, arg(2, 50));
    if (mode == "fleet")
        return Fleet(bridge, arg(2, 100), arg(3, 30));
    if (mode == "flood")
        return Flood(bridge, arg(2, 10), arg(3, 1000));
    std::fprintf(stderr, "usage: bench_videohub latency [N] | fleet [SWITCHERS] [SECONDS] | "
                         "flood [SECONDS] [RATE]\n");
    return 2;
}
