// One kx507-bridge process for many switchers: a config file with one
// [device ID] section per simulated switcher (each served from the test on
// its own loopback address), the real mosquitto broker, a plain MQTT client
// watching, and systemd's notification socket played by the test.
#include "MqttProbe.h"
#include "NotifySocket.h"
#include "TestBroker.h"
#include "sim/KxDevice.h"
#include "sim/TcpServer.h"
#include "tests/ctl/ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using Ms = std::chrono::milliseconds;
const Ms kBound(20000);
const char* const kScale = "KX507_TIME_SCALE=0.2";
const char* const kBridgeId = "fleet-test";
// A timestamp as Home Assistant's timestamp sensors take it.
// YYYY-MM-DDTHH:MM:SS+00:00. (No <regex>: GCC 12 warns inside it at -O1.)
bool IsUtcTimestamp(const std::string& text) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd+00:00";
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

struct SimSwitcher {
    std::string id;
    std::string address;
    kxsim::KxDevice device;
    kxsim::TcpServer server{device};
};

class BridgeFleet : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_broker.Start(m_brokerConfig)) << m_broker.Output();
        ASSERT_FALSE(m_dir.empty());
    }

    void TearDown() override {
        if (m_running) {
            const ChildResult result = Stop();
            EXPECT_TRUE(result.exited);
            EXPECT_EQ(result.exitCode, 0) << result.err;
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // A simulated switcher on this test's next loopback address.
    SimSwitcher& AddSim(const std::string& id) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::size_t h = std::hash<std::string>{}(std::string(info->name()));
        auto sim = std::make_unique<SimSwitcher>();
        sim->id = id;
        sim->address =
            m_subnet + std::to_string(h % 250 + 1) + "." + std::to_string(m_sims.size() + 1);
        EXPECT_TRUE(sim->server.Start(sim->address, 0)) << sim->server.Error();
        m_sims.push_back(std::move(sim));
        return *m_sims.back();
    }

    static std::string Section(const SimSwitcher& sim) {
        return "[device " + sim.id + "]\nnet = " + sim.address + ":" +
               std::to_string(sim.server.Port()) + "\n\n";
    }

    // The bridge's settings, then the given sections.
    void WriteConfig(const std::string& sections, const std::string& path = {},
                     const std::string& bridgeId = kBridgeId) {
        const std::string text = "# test bridge\nbroker = " + m_broker.Url() +
                                 "\nbridge-id = " + bridgeId + "\n\n" + sections;
        ASSERT_TRUE(WriteFile(path.empty() ? Config() : path, text, 0600));
    }
    std::string Config() const { return m_dir + "/bridge.conf"; }

    void StartBridge(std::vector<std::string> env = {}, const std::vector<std::string>& more = {}) {
        env.push_back(kScale);
        std::vector<std::string> args = {"--config", Config()};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(m_bridge.Start(KX507BRIDGE_PATH, args, env));
        m_running = true;
    }

    // A simulated switcher at a given loopback address (the fleets below
    // each have their own range).
    SimSwitcher& AddSimAt(const std::string& id, const std::string& address) {
        auto sim = std::make_unique<SimSwitcher>();
        sim->id = id;
        sim->address = address;
        EXPECT_TRUE(sim->server.Start(sim->address, 0)) << sim->server.Error();
        m_sims.push_back(std::move(sim));
        return *m_sims.back();
    }

    // count switchers fleet-1 ... on 127.41.NET.1 ..., their sections.
    std::string AddFleet(int net, int count, int first = 1) {
        std::string sections;
        for (int i = first; i < first + count; ++i)
            sections += Section(
                AddSimAt("fleet-" + std::to_string(i), "127.41." + std::to_string(net + i / 250) +
                                                           "." + std::to_string(i % 250 + 1)));
        return sections;
    }

    // The bridge under a soft limit of open descriptors, as systemd gives a
    // service that sets none (the shell execs it: the pid stays).
    void StartBridgeLimited(int softLimit, std::vector<std::string> env) {
        ASSERT_TRUE(m_bridge.Start(
            "/bin/sh",
            {"-c", "ulimit -Sn " + std::to_string(softLimit) + " && exec \"$0\" \"$@\"",
             KX507BRIDGE_PATH, "--config", Config()},
            env));
        m_running = true;
    }

    // The simulators and the probes of a fleet need more than a small
    // default limit of this process.
    static void RaiseOwnDescriptorLimit() {
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    static int OpenDescriptors(pid_t pid) {
        std::error_code error;
        int count = 0;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error),
             end;
             !error && it != end; it.increment(error))
            ++count;
        return count;
    }

    ChildResult Stop() {
        m_bridge.Signal(SIGTERM);
        m_running = false;
        return m_bridge.Wait(kBound);
    }

    static std::string T(const std::string& id, const char* leaf) {
        return "kx507/" + id + "/" + leaf;
    }
    static std::string BridgeAvailability() {
        return std::string("kx507/bridge/") + kBridgeId + "/availability";
    }
    static std::string BridgeClaim() { return std::string("kx507/bridge/") + kBridgeId + "/owner"; }
    static std::string Discovery(const std::string& id) {
        return "homeassistant/device/kx507_" + id + "/config";
    }

    std::size_t Count(const std::string& topic) {
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        return m_probe.Count(topic);
    }

    CTestBroker m_broker;
    std::vector<std::string> m_brokerConfig; // its extra lines
    std::string m_subnet = "127.15.";        // the simulators' loopback addresses
    std::string m_dir = MakeTempFolder("kx507-fleet");
    std::vector<std::unique_ptr<SimSwitcher>> m_sims;
    CChildProcess m_bridge;
    bool m_running = false;
    CMqttProbe m_probe;
};

TEST_F(BridgeFleet, TellsSystemdReadyStatusWatchdogReloadAndStop) {
    CNotifySocket notify(m_dir + "/notify");
    ASSERT_TRUE(notify.Ok());
    const SimSwitcher& sim = AddSim("room1");
    WriteConfig(Section(sim));
    // A watchdog of 2 s: a keep-alive every second from the bridge's loop.
    StartBridge({notify.Env(), "WATCHDOG_USEC=2000000"});
    const int ready = notify.WaitFor("READY=1", 0, kBound);
    ASSERT_GE(ready, 0);
    EXPECT_GE(notify.WaitFor("STATUS=1 of 1 switcher online", 0, kBound), 0);
    // The keep-alives go on while nothing else happens: the loop wakes for them.
    const int ping = notify.WaitFor("WATCHDOG=1", 0, kBound);
    ASSERT_GE(ping, 0);
    EXPECT_GT(notify.WaitFor("WATCHDOG=1", ping + 1, kBound), ping);

    // The reload is framed by RELOADING=1 and READY=1, in that order.
    m_bridge.Signal(SIGHUP);
    const int reloading = notify.WaitFor("RELOADING=1", ready + 1, kBound);
    ASSERT_GT(reloading, ready);
    EXPECT_GT(notify.WaitFor("READY=1", reloading + 1, kBound), reloading);

    const ChildResult result = Stop();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_GT(notify.WaitFor("STOPPING=1", reloading + 1, kBound), reloading);
}

TEST_F(BridgeFleet, BadConfigOnReloadIsLoggedAndTheRunningSwitcherKept) {
    CNotifySocket notify(m_dir + "/notify");
    ASSERT_TRUE(notify.Ok());
    SimSwitcher& sim = AddSim("room1");
    WriteConfig(Section(sim));
    StartBridge({notify.Env()});
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    ASSERT_TRUE(m_probe.WaitForPayload(T("room1", "availability"), "online", kBound));

    // The same id twice: refused as a whole.
    WriteConfig(Section(sim) + Section(sim));
    m_bridge.Signal(SIGHUP);
    const int reloading = notify.WaitFor("RELOADING=1", 0, kBound);
    ASSERT_GE(reloading, 0);
    ASSERT_GT(notify.WaitFor("READY=1", reloading + 1, kBound), reloading);

    // systemctl status says why until a good reload.
    const std::string refused =
        "reload refused: device 'room1' listed twice: " + Config() + ":5 and " + Config() + ":8";
    const int ready = notify.WaitFor("READY=1", reloading + 1, kBound);
    EXPECT_NE(notify.Received()[ready].find("STATUS=1 of 1 switcher online; " + refused),
              std::string::npos)
        << notify.Received()[ready];

    // Still online on its first link, and still switching.
    const std::size_t states = Count(T("room1", "state"));
    ASSERT_TRUE(m_probe.Publish(T("room1", "set"), "B"));
    EXPECT_EQ(m_probe.WaitForNext(T("room1", "state"), states, kBound).payload, "B");
    EXPECT_EQ(sim.device.Path(), 1);
    EXPECT_EQ(sim.server.Connections(), 1);
    {
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        EXPECT_EQ(m_probe.Last(T("room1", "availability")), "online");
    }

    // Mended: the status is the plain count again.
    WriteConfig(Section(sim));
    m_bridge.Signal(SIGHUP);
    const int again = notify.WaitFor("RELOADING=1", ready + 1, kBound);
    ASSERT_GT(again, ready);
    const int mended = notify.WaitFor("READY=1", again + 1, kBound);
    ASSERT_GT(mended, again);
    EXPECT_NE(notify.Received()[mended].find("STATUS=1 of 1 switcher online"), std::string::npos);
    EXPECT_EQ(notify.Received()[mended].find("refused"), std::string::npos)
        << notify.Received()[mended];

    const ChildResult result = Stop();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.err.find(refused + "; the running switchers are kept"), std::string::npos)
        << result.err;
}

TEST_F(BridgeFleet, AFileWithNoSwitcherStartsSaysSoAndAReloadAddsThem) {
    CNotifySocket notify(m_dir + "/notify");
    ASSERT_TRUE(notify.Ok());
    WriteConfig("");
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridge({notify.Env()});
    const int ready = notify.WaitFor("READY=1", 0, kBound);
    ASSERT_GE(ready, 0);
    EXPECT_NE(notify.Received()[ready].find(
                  "STATUS=no switcher configured: add [device ID] sections and reload"),
              std::string::npos)
        << notify.Received()[ready];
    // On the broker as a bridge of none, so Home Assistant sees it alive.
    ASSERT_TRUE(m_probe.WaitForPayload(BridgeAvailability(), "online", kBound));

    const SimSwitcher& sim = AddSim("room1");
    WriteConfig(Section(sim));
    m_bridge.Signal(SIGHUP);
    EXPECT_TRUE(m_probe.WaitForPayload(T("room1", "availability"), "online", kBound));
    EXPECT_GT(notify.WaitFor("STATUS=1 of 1 switcher online", ready + 1, kBound), ready);

    const ChildResult result = Stop();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("warning: no switcher configured: add [device ID] sections and "
                              "reload (" +
                              Config() + ")"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("reloaded: 1 added, 0 removed"), std::string::npos) << result.err;
}

TEST_F(BridgeFleet, BridgeAvailabilityIsTheLastWillAndEveryEntityDependsOnIt) {
    const SimSwitcher& sim = AddSim("room1");
    WriteConfig(Section(sim));
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridge();
    ASSERT_TRUE(m_probe.WaitForPayload(BridgeAvailability(), "online", kBound));
    ASSERT_TRUE(m_probe.WaitForPayload(T("room1", "availability"), "online", kBound));
    ASSERT_TRUE(m_probe.WaitFor([&] { return m_probe.Count(Discovery("room1")) > 0; }));
    {
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        const nlohmann::json config =
            nlohmann::json::parse(m_probe.Last(Discovery("room1")))["cmps"]["path"];
        const nlohmann::json both = {{{"topic", BridgeAvailability()}},
                                     {{"topic", T("room1", "availability")}}};
        EXPECT_EQ(config["availability"], both);
        EXPECT_EQ(config["availability_mode"], "all");
    }

    // Killed: the broker says it for the bridge, which every entity needs.
    m_bridge.Signal(SIGKILL);
    m_running = false;
    m_bridge.Wait(kBound);
    CMqttProbe late;
    ASSERT_TRUE(late.Connect(m_broker.Port(), BridgeAvailability()));
    EXPECT_TRUE(late.WaitFor([&] {
        const std::vector<ProbeMessage> seen = late.On(BridgeAvailability());
        return !seen.empty() && seen.back().retained && seen.back().payload == "offline";
    })) << late.Last(BridgeAvailability());
    // One connection, named after the bridge, not after a switcher.
    EXPECT_TRUE(m_broker.WaitForOutput(std::string(" as kx507-bridge-") + kBridgeId, kBound))
        << m_broker.Output();
    EXPECT_EQ(m_broker.Output().find(" as kx507-bridge-room1"), std::string::npos);
}

TEST_F(BridgeFleet, ThreeSwitchersEachOnItsOwnTopicsAndASetReachesOnlyItsOwn) {
    SimSwitcher& one = AddSim("room1");
    SimSwitcher& two = AddSim("room2");
    SimSwitcher& three = AddSim("room3");
    three.device.SetPath(1);
    WriteConfig(Section(one) + Section(two) + Section(three));
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridge();
    ASSERT_TRUE(m_probe.WaitForPayload(BridgeAvailability(), "online", kBound));
    const std::pair<SimSwitcher*, const char*> expected[] = {
        {&one, "A"}, {&two, "A"}, {&three, "B"}};
    for (const auto& [sim, path] : expected) {
        SCOPED_TRACE(sim->id);
        ASSERT_TRUE(m_probe.WaitForPayload(T(sim->id, "availability"), "online", kBound));
        EXPECT_TRUE(m_probe.WaitForPayload(T(sim->id, "state"), path, kBound));
        EXPECT_TRUE(m_probe.WaitForPayload(T(sim->id, "version"), "QZ-DV1.02", kBound));
    }

    // A set on the second switches the second alone.
    const std::size_t statesOne = Count(T("room1", "state"));
    const std::size_t statesThree = Count(T("room3", "state"));
    const std::size_t states = Count(T("room2", "state"));
    ASSERT_TRUE(m_probe.Publish(T("room2", "set"), "B"));
    EXPECT_EQ(m_probe.WaitForNext(T("room2", "state"), states, kBound).payload, "B");
    EXPECT_EQ(two.device.Path(), 1);
    EXPECT_EQ(two.device.GetCounters().sets, 1);
    EXPECT_EQ(one.device.GetCounters().sets, 0);
    EXPECT_EQ(three.device.GetCounters().sets, 0);
    EXPECT_EQ(one.device.Path(), 0);
    EXPECT_EQ(three.device.Path(), 1);
    EXPECT_EQ(Count(T("room1", "state")), statesOne);
    EXPECT_EQ(Count(T("room3", "state")), statesThree);
    EXPECT_EQ(Count(T("room1", "error")) + Count(T("room3", "error")), 0u);

    // Each its own availability: one link lost leaves the others online.
    one.server.Stop();
    ASSERT_TRUE(m_probe.WaitForPayload(T("room1", "availability"), "offline", kBound));
    {
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        EXPECT_EQ(m_probe.Last(T("room2", "availability")), "online");
        EXPECT_EQ(m_probe.Last(T("room3", "availability")), "online");
        EXPECT_EQ(m_probe.Last(BridgeAvailability()), "online");
    }
    // A command for the lost one is refused there, not carried out elsewhere.
    const std::size_t errors = Count(T("room1", "error"));
    ASSERT_TRUE(m_probe.Publish(T("room1", "set"), "B"));
    const ProbeMessage refused = m_probe.WaitForNext(T("room1", "error"), errors, kBound);
    ASSERT_FALSE(refused.topic.empty());
    EXPECT_EQ(nlohmann::json::parse(refused.payload).value("error", ""), "offline");
    EXPECT_EQ(two.device.GetCounters().sets, 1);
    EXPECT_EQ(three.device.GetCounters().sets, 0);
}

TEST_F(BridgeFleet, SighupAddsOneRemovesOneAndASetInFlightOnTheThirdCompletes) {
    CNotifySocket notify(m_dir + "/notify");
    ASSERT_TRUE(notify.Ok());
    SimSwitcher& leaving = AddSim("leaving");
    SimSwitcher& staying = AddSim("staying");
    SimSwitcher& coming = AddSim("coming");
    WriteConfig(Section(leaving) + Section(staying));
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridge({notify.Env()});
    for (const char* id : {"leaving", "staying"}) {
        ASSERT_TRUE(m_probe.WaitForPayload(T(id, "availability"), "online", kBound)) << id;
        ASSERT_TRUE(m_probe.WaitFor([&] { return m_probe.Count(Discovery(id)) > 0; })) << id;
    }

    // Slow replies keep the command on its way while the list is reread.
    kxsim::Faults slow;
    slow.chunkSize = 4;
    slow.chunkDelayMs = 30;
    staying.device.SetFaults(slow);
    const std::size_t states = Count(T("staying", "state"));
    ASSERT_TRUE(m_probe.Publish(T("staying", "set"), "B"));
    WriteConfig(Section(staying) + Section(coming));
    m_bridge.Signal(SIGHUP);
    const int reloading = notify.WaitFor("RELOADING=1", 0, kBound);
    ASSERT_GE(reloading, 0);
    EXPECT_GT(notify.WaitFor("READY=1", reloading + 1, kBound), reloading);

    // The unchanged one: its command completes on the link it had.
    EXPECT_EQ(m_probe.WaitForNext(T("staying", "state"), states, kBound).payload, "B");
    EXPECT_EQ(staying.device.Path(), 1);
    EXPECT_EQ(staying.device.GetCounters().sets, 1);
    EXPECT_EQ(staying.server.Connections(), 1);
    // The added one comes online with its entry.
    EXPECT_TRUE(m_probe.WaitForPayload(T("coming", "availability"), "online", kBound));
    EXPECT_TRUE(m_probe.WaitFor([&] { return m_probe.Count(Discovery("coming")) > 0; }));
    // The removed one goes offline and leaves Home Assistant.
    EXPECT_TRUE(m_probe.WaitForPayload(T("leaving", "availability"), "offline", kBound));
    EXPECT_TRUE(m_probe.WaitForPayload(Discovery("leaving"), "", kBound));
    EXPECT_TRUE(m_probe.WaitForPayload(T("leaving", "owner"), "", kBound));
    EXPECT_EQ(leaving.device.GetCounters().sets, 0);
    EXPECT_EQ(coming.device.GetCounters().sets, 0);

    const ChildResult result = Stop();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.err.find("reloaded: 1 added, 1 removed, 0 changed, 1 unchanged"),
              std::string::npos)
        << result.err;
}

TEST_F(BridgeFleet, SwitcherClaimedByANewerBridgeStopsAloneAndTheOthersGoOn) {
    CNotifySocket notify(m_dir + "/notify");
    ASSERT_TRUE(notify.Ok());
    SimSwitcher& mine = AddSim("room1");
    SimSwitcher& other = AddSim("room2");
    WriteConfig(Section(mine) + Section(other));
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridge({notify.Env()});
    const int ready = notify.WaitFor("STATUS=2 of 2 switchers online", 0, kBound);
    ASSERT_GE(ready, 0);
    // systemd may hear of it before the probe does: count from what the
    // probe has seen of this bridge, or its late "online" passes for the newer one's.
    ASSERT_TRUE(m_probe.WaitForPayload(T("room1", "availability"), "online", kBound));

    // A bridge elsewhere starts for room1 (on its own device): the newer claim.
    SimSwitcher& elsewhere = AddSim("room1-elsewhere");
    const std::size_t availability = Count(T("room1", "availability"));
    CChildProcess second;
    ASSERT_TRUE(
        second.Start(KX507BRIDGE_PATH,
                     {"--net", elsewhere.address + ":" + std::to_string(elsewhere.server.Port()),
                      "--id", "room1", "--broker", m_broker.Url()},
                     {kScale}));
    ASSERT_GT(notify.WaitFor("STATUS=1 of 1 switcher online", ready + 1, kBound), ready);
    // The newer one says offline at its connect, online once its link is up.
    ASSERT_TRUE(m_probe.WaitFor([&] {
        const std::vector<ProbeMessage> seen = m_probe.On(T("room1", "availability"));
        return seen.size() >= availability + 2 && seen.back().payload == "online";
    }));

    // room1's commands reach the newer bridge's device only; room2 goes on here.
    ASSERT_TRUE(m_probe.Publish(T("room1", "set"), "B"));
    EXPECT_TRUE(m_probe.WaitForPayload(T("room1", "state"), "B", kBound));
    EXPECT_EQ(elsewhere.device.Path(), 1);
    EXPECT_EQ(mine.device.GetCounters().sets, 0);
    ASSERT_TRUE(m_probe.Publish(T("room2", "set"), "B"));
    EXPECT_TRUE(m_probe.WaitForPayload(T("room2", "state"), "B", kBound));
    EXPECT_EQ(other.device.Path(), 1);

    second.Signal(SIGTERM);
    const ChildResult newer = second.Wait(kBound);
    EXPECT_EQ(newer.exitCode, 0) << newer.err;
    const ChildResult result = Stop();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    if (HasFailure()) {
        std::string seen;
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        for (const ProbeMessage& m : m_probe.On(T("room1", "availability")))
            seen += m.payload + (m.retained ? "(r) " : " ");
        ADD_FAILURE() << "room1 availability: " << seen << "\nnewer: " << newer.err
                      << "\nolder: " << result.err;
    }
    EXPECT_NE(result.err.find("claims the switcher id room1"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("switcher room1 left to the other bridge"), std::string::npos)
        << result.err;
}

TEST_F(BridgeFleet, StopLeavesTheEntriesAndTheLateSubscriberFindsTheBridgeOnline) {
    m_subnet = "127.46.";
    const SimSwitcher& one = AddSim("room1");
    const SimSwitcher& two = AddSim("room2");
    WriteConfig(Section(one) + Section(two));
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridge();
    ASSERT_TRUE(m_probe.WaitForPayload(BridgeAvailability(), "online", kBound));
    {
        // Retained: a client that comes after the bridge went online hears it.
        CMqttProbe late;
        ASSERT_TRUE(late.Connect(m_broker.Port(), BridgeAvailability()));
        EXPECT_TRUE(late.WaitFor([&] {
            const std::vector<ProbeMessage> seen = late.On(BridgeAvailability());
            return !seen.empty() && seen.back().retained && seen.back().payload == "online";
        })) << late.Last(BridgeAvailability());
    }
    for (const char* id : {"room1", "room2"})
        ASSERT_TRUE(m_probe.WaitFor([&] { return !m_probe.Last(Discovery(id)).empty(); })) << id;

    // A stop is no removal: Home Assistant keeps the entities, greyed out.
    const ChildResult result = Stop();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    CMqttProbe after;
    ASSERT_TRUE(after.Connect(m_broker.Port(), "homeassistant/#"));
    ASSERT_TRUE(after.Publish("homeassistant/marker", "end"));
    ASSERT_TRUE(after.WaitFor([&] { return after.Count("homeassistant/marker") > 0; }));
    std::lock_guard<std::mutex> lock(after.Mutex());
    for (const char* id : {"room1", "room2"}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(after.Count(Discovery(id)), 1u);
        EXPECT_TRUE(after.On(Discovery(id)).back().retained);
        EXPECT_FALSE(after.Last(Discovery(id)).empty());
    }
}

TEST_F(BridgeFleet, ReloadAfterAnEditReopensTheLinkAndCountsItChanged) {
    struct Edit {
        const char* name;
        bool newTarget; // the section's net = points to another switcher
    };
    const Edit rows[] = {{"same target, another setting", false}, {"another target", true}};
    m_subnet = "127.46.";
    for (const Edit& row : rows) {
        SCOPED_TRACE(row.name);
        CNotifySocket notify(m_dir + "/notify");
        ASSERT_TRUE(notify.Ok());
        m_sims.clear();
        // Each serves one client at a time, as the switcher's network module does:
        // a reopen soon after the close is served only once the old link is closed.
        SimSwitcher& first = AddSim("room1");
        SimSwitcher& second = AddSim("room1");
        second.device.SetPath(1);
        // The same port: only the address differs.
        second.server.Stop();
        ASSERT_TRUE(second.server.Start(second.address, first.server.Port()))
            << second.server.Error();
        WriteConfig(Section(first));
        CMqttProbe probe;
        ASSERT_TRUE(probe.Connect(m_broker.Port()));
        StartBridge({notify.Env()});
        ASSERT_TRUE(probe.WaitForPayload(T("room1", "availability"), "online", kBound));
        ASSERT_TRUE(probe.WaitForPayload(T("room1", "state"), "A", kBound));
        const std::size_t availability = [&] {
            std::lock_guard<std::mutex> lock(probe.Mutex());
            return probe.Count(T("room1", "availability"));
        }();

        WriteConfig(row.newTarget ? Section(second) : Section(first) + "discovery = false\n");
        m_bridge.Signal(SIGHUP);
        const int reloading = notify.WaitFor("RELOADING=1", 0, kBound);
        ASSERT_GE(reloading, 0);
        ASSERT_GT(notify.WaitFor("READY=1", reloading + 1, kBound), reloading);
        // Offline while it is closed, online again on the link of the new section.
        ASSERT_TRUE(probe.WaitFor([&] {
            const std::vector<ProbeMessage> seen = probe.On(T("room1", "availability"));
            return seen.size() >= availability + 2 && seen.back().payload == "online";
        }));
        SimSwitcher& now = row.newTarget ? second : first;
        EXPECT_TRUE(probe.WaitForPayload(T("room1", "state"), row.newTarget ? "B" : "A", kBound));
        EXPECT_GE(now.server.Connections(), row.newTarget ? 1 : 2);

        const ChildResult result = Stop();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.err.find("reloaded: 0 added, 0 removed, 1 changed, 0 unchanged"),
                  std::string::npos)
            << result.err;
    }
}

// Home Assistant's device entries, field by field as the README documents them.
TEST_F(BridgeFleet, HomeAssistantSeesTheBridgeAndEachSwitcherAsDevicesWithDiagnostics) {
    m_subnet = "127.46.";
    SimSwitcher& sim = AddSim("room1");
    WriteConfig(Section(sim));
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridge();
    ASSERT_TRUE(m_probe.WaitForPayload(T("room1", "availability"), "online", kBound));
    const std::string bridgeEntry = "homeassistant/device/kx507-bridge-fleet_test/config";
    ASSERT_TRUE(m_probe.WaitFor([&] {
        return m_probe.Last(Discovery("room1")).find("QZ-DV1.02") != std::string::npos &&
               m_probe.Count(bridgeEntry) > 0;
    }));

    const nlohmann::json origin = {{"name", "kx507-bridge"}, {"sw_version", KX507_PROJECT_VERSION}};
    const nlohmann::json bridgeOnly = {{{"topic", BridgeAvailability()}}};
    const std::string uid = "kx507_room1";
    const std::string attributes = T("room1", "attributes");
    const nlohmann::json room = {
        {"dev",
         {{"identifiers", {uid}},
          {"name", "KX507 room1"},
          {"model", "KX507"},
          {"sw_version", "QZ-DV1.02"},
          {"via_device", "kx507-bridge-fleet_test"}}},
        {"o", origin},
        {"cmps",
         {{"path",
           {{"p", "select"},
            {"name", "Path"},
            {"unique_id", uid},
            {"default_entity_id", "select." + uid},
            {"icon", "mdi:video-switch"},
            {"options", {"A", "B"}},
            {"state_topic", T("room1", "state")},
            {"command_topic", T("room1", "set")},
            {"json_attributes_topic", attributes},
            {"availability",
             {{{"topic", BridgeAvailability()}}, {{"topic", T("room1", "availability")}}}},
            {"availability_mode", "all"},
            {"payload_available", "online"},
            {"payload_not_available", "offline"},
            {"qos", 1},
            {"retain", false}}},
          {"link",
           {{"p", "binary_sensor"},
            {"name", "Link"},
            {"unique_id", uid + "_link"},
            {"device_class", "connectivity"},
            {"entity_category", "diagnostic"},
            {"state_topic", T("room1", "availability")},
            {"payload_on", "online"},
            {"payload_off", "offline"},
            {"availability", bridgeOnly}}},
          {"last_error",
           {{"p", "sensor"},
            {"name", "Last error"},
            {"unique_id", uid + "_last_error"},
            {"icon", "mdi:alert-circle-outline"},
            {"entity_category", "diagnostic"},
            {"state_topic", attributes},
            {"value_template", "{{ value_json.last_error }}"},
            {"availability", bridgeOnly}}},
          {"last_seen",
           {{"p", "sensor"},
            {"name", "Last seen"},
            {"unique_id", uid + "_last_seen"},
            {"device_class", "timestamp"},
            {"entity_category", "diagnostic"},
            {"state_topic", attributes},
            {"value_template", "{{ value_json.last_seen or None }}"},
            {"availability", bridgeOnly}}}}}};
    const nlohmann::json bridge = {{"dev",
                                    {{"identifiers", {"kx507-bridge-fleet_test"}},
                                     {"name", "KX507 bridge fleet-test"},
                                     {"model", "kx507-bridge"},
                                     {"sw_version", KX507_PROJECT_VERSION}}},
                                   {"o", origin},
                                   {"cmps",
                                    {{"status",
                                      {{"p", "binary_sensor"},
                                       {"name", "Status"},
                                       {"unique_id", "kx507-bridge-fleet_test_status"},
                                       {"device_class", "connectivity"},
                                       {"entity_category", "diagnostic"},
                                       {"state_topic", BridgeAvailability()},
                                       {"payload_on", "online"},
                                       {"payload_off", "offline"}}}}}};
    {
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        EXPECT_EQ(nlohmann::json::parse(m_probe.Last(Discovery("room1"))), room);
        EXPECT_EQ(nlohmann::json::parse(m_probe.Last(bridgeEntry)), bridge);
        // Online: no error yet, seen at its first answer.
        const nlohmann::json now = nlohmann::json::parse(m_probe.Last(attributes));
        EXPECT_EQ(now.value("last_error", "?"), "");
        EXPECT_TRUE(IsUtcTimestamp(now.value("last_seen", ""))) << now;
    }

    CMqttProbe late; // retained for a Home Assistant that starts later
    ASSERT_TRUE(late.Connect(m_broker.Port(), bridgeEntry));
    EXPECT_TRUE(late.WaitFor([&] {
        const std::vector<ProbeMessage> seen = late.On(bridgeEntry);
        return !seen.empty() && seen.back().retained && !seen.back().payload.empty();
    }));

    // Lost: the error says so, the last answer's time stays.
    sim.server.Stop();
    ASSERT_TRUE(m_probe.WaitForPayload(T("room1", "availability"), "offline", kBound));
    std::lock_guard<std::mutex> lock(m_probe.Mutex());
    const nlohmann::json lost = nlohmann::json::parse(m_probe.Last(attributes));
    EXPECT_EQ(lost.value("last_error", ""), "link lost");
    EXPECT_TRUE(IsUtcTimestamp(lost.value("last_seen", ""))) << lost;
}

// A log that stops draining (a stuck journal, a full pipe) must not stall the
// links: the network links share one event loop thread, which runs the
// --trace tap. Every switcher keeps switching while nobody reads stderr.
TEST_F(BridgeFleet, ABlockedLogStallsNoSwitcherAndTheDropsAreCountedWhenItDrains) {
    CNotifySocket notify(m_dir + "/notify");
    ASSERT_TRUE(notify.Ok());
    m_subnet = "127.43.";
    std::string sections;
    for (int i = 0; i < 20; ++i)
        sections += Section(AddSim("room" + std::to_string(i)));
    WriteConfig(sections);
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridge({notify.Env()}, {"--trace"});
    // The stand-in for systemd reads as systemd would: a full socket would
    // block the bridge's loop.
    auto readNotifications = [&]() { notify.WaitFor("\n", notify.Received().size(), Ms(1)); };
    auto allOnline = [&](const std::string&) {
        readNotifications();
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        return std::all_of(m_sims.begin(), m_sims.end(), [&](const auto& sim) {
            return m_probe.Last(T(sim->id, "availability")) == "online";
        });
    };
    ASSERT_TRUE(m_bridge.WaitForErr(allOnline, kBound));

    // From here on nobody reads stderr. One round: every switcher toggled
    // through the broker, each state change seen there and on the device.
    int round = 0;
    auto toggleAll = [&]() {
        ++round;
        readNotifications();
        std::vector<std::size_t> before;
        for (const auto& sim : m_sims) {
            before.push_back(Count(T(sim->id, "state")));
            if (!m_probe.Publish(T(sim->id, "set"), "toggle"))
                return false;
        }
        const std::string path = round % 2 == 1 ? "B" : "A";
        for (std::size_t i = 0; i < m_sims.size(); ++i) {
            const ProbeMessage state =
                m_probe.WaitForNext(T(m_sims[i]->id, "state"), before[i], kBound);
            if (state.payload != path || m_sims[i]->device.Path() != round % 2) {
                ADD_FAILURE() << m_sims[i]->id << " round " << round << ": '" << state.payload
                              << "'";
                return false;
            }
        }
        return true;
    };
    while (!m_bridge.ErrPipeFull()) {
        ASSERT_LT(round, 2000) << "the log pipe never filled";
        ASSERT_TRUE(toggleAll()) << "before the pipe filled";
    }
    // Blocked: lines are queued, then dropped, and the status says so.
    const std::string status = "STATUS=20 of 20 switchers online; ";
    const int fullAt = round;
    int blocked = -1;
    while ((blocked = notify.WaitFor(status + "the log is blocked: lines are being dropped", 0,
                                     Ms(1))) < 0) {
        ASSERT_LT(round - fullAt, 2000) << "no line dropped";
        ASSERT_TRUE(toggleAll()) << "with the log blocked, " << round - fullAt << " rounds after";
    }
    for (int more = 0; more < 3; ++more)
        ASSERT_TRUE(toggleAll()) << "after the drops began";
    EXPECT_TRUE(m_bridge.ErrPipeFull());
    for (const auto& sim : m_sims)
        EXPECT_EQ(sim->device.GetCounters().sets, round) << sim->id;

    // Drained: the log says how many lines it lost, and the status too.
    const std::string lost = " log lines dropped: the log did not keep up\n";
    ASSERT_TRUE(m_bridge.WaitForErr(
        [&](const std::string& err) { return err.find(lost) != std::string::npos; }, kBound));
    int reported = blocked;
    do {
        reported = notify.WaitFor(status, static_cast<std::size_t>(reported) + 1, kBound);
        ASSERT_GT(reported, blocked);
    } while (notify.Received()[reported].find(" log lines dropped (the log did not keep up)") ==
             std::string::npos);
    ASSERT_TRUE(toggleAll()) << "after the log drained";
}

TEST_F(BridgeFleet, RemoveWithdrawsTheEntryOfEverySwitcherListed) {
    const SimSwitcher& one = AddSim("room1");
    const SimSwitcher& two = AddSim("room2");
    WriteConfig(Section(one) + Section(two));
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    for (const char* id : {"room1", "room2"})
        ASSERT_TRUE(m_probe.Publish(Discovery(id), "{\"name\":\"Path\"}", true));
    ASSERT_TRUE(m_probe.WaitFor([&] { return m_probe.Count(Discovery("room2")) > 0; }));

    const ChildResult result =
        RunChild(KX507BRIDGE_PATH, {"--config", Config(), "--remove"}, {kScale}, kBound);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // A late subscriber finds neither entry retained; no link was opened.
    CMqttProbe late;
    ASSERT_TRUE(late.Connect(m_broker.Port(), "homeassistant/#"));
    ASSERT_TRUE(late.Publish("homeassistant/marker", "end"));
    ASSERT_TRUE(late.WaitFor([&] { return late.Count("homeassistant/marker") > 0; }));
    std::lock_guard<std::mutex> lock(late.Mutex());
    EXPECT_EQ(late.Count(Discovery("room1")), 0u);
    EXPECT_EQ(late.Count(Discovery("room2")), 0u);
    EXPECT_EQ(one.server.Connections() + two.server.Connections(), 0);
}

// Under the soft limit of 1,024 descriptors that systemd gives a service by
// default, a hundred switchers come online, each holding no more than its
// socket and at most two more.
TEST_F(BridgeFleet, AHundredSwitchersComeOnlineUnderTheDefaultLimitOfOpenFiles) {
    constexpr int kSwitchers = 100;
    // The process's own: standard streams, the broker's socket, the signal
    // and wake descriptors, the event loop's.
    constexpr int kProcessOwn = 16;
    RaiseOwnDescriptorLimit();
    CNotifySocket notify(m_dir + "/notify");
    ASSERT_TRUE(notify.Ok());
    WriteConfig(AddFleet(1, kSwitchers));
    // The real timings: a hundred links polling at a fifth of them would
    // load a sanitized build for nothing.
    StartBridgeLimited(1024, {notify.Env()});
    ASSERT_GE(notify.WaitFor("STATUS=100 of 100 switchers online", 0, Ms(60000)), 0)
        << m_bridge.Wait(Ms(5000)).err;
    const int open = OpenDescriptors(m_bridge.Pid());
    std::printf("bridge of %d switchers online: %d descriptors open\n", kSwitchers, open);
    EXPECT_LE(open, 3 * kSwitchers + kProcessOwn);
    for (const auto& sim : m_sims)
        EXPECT_EQ(sim->server.Connections(), 1) << sim->id;
}

// A limit so low that some switchers get no descriptor: those fail alone,
// with the cause on their error topic, in their attributes and in the log,
// and are tried again; the others come online, and a reload that adds
// switchers past the limit leaves the process running.
TEST_F(BridgeFleet, SwitchersWithoutADescriptorFailAloneAndAReloadPastTheLimitDoesNotAbort) {
    constexpr int kSwitchers = 30;
    RaiseOwnDescriptorLimit();
    std::string sections = AddFleet(20, kSwitchers);
    WriteConfig(sections);
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridgeLimited(28, {});
    // Each ends up online, or offline with an error that names the cause.
    auto settled = [&](int first, int count) {
        return m_probe.WaitFor(
            [&] {
                for (int i = first; i < first + count; ++i) {
                    const std::string id = "fleet-" + std::to_string(i);
                    if (m_probe.Last(T(id, "availability")) != "online" &&
                        m_probe.Count(T(id, "error")) == 0)
                        return false;
                }
                return true;
            },
            Ms(60000));
    };
    ASSERT_TRUE(settled(1, kSwitchers)) << m_bridge.Wait(Ms(5000)).err;
    int online = 0;
    int failed = 0;
    {
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        for (int i = 1; i <= kSwitchers; ++i) {
            const std::string id = "fleet-" + std::to_string(i);
            if (m_probe.Last(T(id, "availability")) == "online") {
                ++online;
                continue;
            }
            ++failed;
            SCOPED_TRACE(id);
            const nlohmann::json error =
                nlohmann::json::parse(m_probe.On(T(id, "error")).front().payload);
            EXPECT_EQ(error.value("error", ""), "open");
            EXPECT_NE(error.value("message", "").find("too many open files"), std::string::npos)
                << error.dump();
            const nlohmann::json attributes =
                nlohmann::json::parse(m_probe.Last(T(id, "attributes")));
            EXPECT_NE(attributes.dump().find("too many open files"), std::string::npos)
                << attributes.dump();
        }
    }
    std::printf("under a limit of 28 descriptors: %d of %d online, %d failed alone\n", online,
                kSwitchers, failed);
    EXPECT_GT(online, 0);
    EXPECT_GT(failed, 0);

    // Ten more past the limit: read, started, failing alone.
    WriteConfig(sections + AddFleet(20, 10, kSwitchers + 1));
    m_bridge.Signal(SIGHUP);
    ASSERT_TRUE(settled(kSwitchers + 1, 10)) << m_bridge.Wait(Ms(5000)).err;
    // Still the same process, and the ones online still switch.
    for (int i = 1; i <= kSwitchers; ++i) {
        const std::string id = "fleet-" + std::to_string(i);
        std::size_t states = 0;
        {
            std::lock_guard<std::mutex> lock(m_probe.Mutex());
            if (m_probe.Last(T(id, "availability")) != "online")
                continue;
            states = m_probe.Count(T(id, "state"));
        }
        ASSERT_TRUE(m_probe.Publish(T(id, "set"), "B"));
        EXPECT_EQ(m_probe.WaitForNext(T(id, "state"), states, kBound).payload, "B") << id;
        break;
    }
    const ChildResult result = Stop();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("too many open files"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("reloaded: 10 added"), std::string::npos) << result.err;
}

// The bridge's life on the broker: its stop, its claim on its id, its own
// topics, a switcher removed or moved, the broker restarted.
class BridgeLife : public BridgeFleet {
protected:
    BridgeLife() { m_subnet = "127.42."; }

    std::string Sections(std::size_t from, std::size_t to) const {
        std::string text;
        for (std::size_t i = from; i < to; ++i)
            text += Section(*m_sims[i]);
        return text;
    }

    // 50 commands to the removed switcher, then one to the other: the broker
    // hands them to the bridge in that order, if at all. Then the stop.
    void ExpectCommandsReachOnlyTheStayingOne(SimSwitcher& leaving, SimSwitcher& staying) {
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(m_probe.Publish(T("leaving", "set"), "B"));
        const std::size_t states = Count(T("staying", "state"));
        ASSERT_TRUE(m_probe.Publish(T("staying", "set"), "B"));
        EXPECT_EQ(m_probe.WaitForNext(T("staying", "state"), states, kBound).payload, "B");

        const ChildResult result = Stop();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err.find("leaving/set"), std::string::npos) << result.err;
        EXPECT_EQ(leaving.device.GetCounters().sets, 0);
        EXPECT_EQ(staying.device.GetCounters().sets, 1);
    }
};

TEST_F(BridgeLife, StopUnderLoadLeavesNoSwitcherOnlineAndNoClaim) {
    CNotifySocket notify(m_dir + "/notify");
    ASSERT_TRUE(notify.Ok());
    const std::size_t count = 100;
    for (std::size_t i = 0; i < count; ++i)
        AddSim(std::to_string(i).insert(0, 1, 's'));
    WriteConfig(Sections(0, count));
    StartBridge({notify.Env()});
    // The whole line: the switchers can all be online before the bridge has
    // heard its broker connect (", broker not connected" follows then).
    ASSERT_GE(notify.WaitFor("STATUS=100 of 100 switchers online", 0, kBound, true), 0);

    // The bridge is gone once it exited, and everything it published was
    // acknowledged before its DISCONNECT.
    const ChildResult result = Stop();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Every availability offline, the bridge's too, and no claim left.
    CMqttProbe late;
    ASSERT_TRUE(late.Connect(m_broker.Port(), "kx507/#"));
    ASSERT_TRUE(late.Publish("kx507/marker", "end"));
    ASSERT_TRUE(late.WaitFor([&] { return late.Count("kx507/marker") > 0; }));
    std::lock_guard<std::mutex> lock(late.Mutex());
    EXPECT_EQ(late.Last(BridgeAvailability()), "offline");
    EXPECT_EQ(late.Count(BridgeClaim()), 0u);
    std::size_t online = 0;
    for (const auto& sim : m_sims) {
        SCOPED_TRACE(sim->id);
        EXPECT_EQ(late.Count(T(sim->id, "owner")), 0u);
        ASSERT_EQ(late.Count(T(sim->id, "availability")), 1u);
        online += late.Last(T(sim->id, "availability")) != "offline" ? 1 : 0;
    }
    EXPECT_EQ(online, 0u);
}

TEST_F(BridgeLife, ForeignRetainedValuesOnTheBridgesOwnTopicsArePutRight) {
    const struct {
        const char* name;
        std::string topic;
        const char* payload;
    } rows[] = {
        {"availability offline", BridgeAvailability(), "offline"},
        {"availability cleared", BridgeAvailability(), ""},
        {"claim unreadable", BridgeClaim(), "junk"},
        {"claim cleared", BridgeClaim(), ""},
    };
    const SimSwitcher& sim = AddSim("room1");
    WriteConfig(Section(sim));
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridge();
    ASSERT_TRUE(m_probe.WaitForPayload(BridgeAvailability(), "online", kBound));
    std::string claim;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.topic == BridgeClaim() && claim.empty()) {
            ASSERT_TRUE(m_probe.WaitFor([&] { return !m_probe.Last(BridgeClaim()).empty(); }));
            std::lock_guard<std::mutex> lock(m_probe.Mutex());
            claim = m_probe.Last(BridgeClaim());
        }
        const std::string truth = row.topic == BridgeClaim() ? claim : "online";
        const std::size_t before = Count(row.topic);
        ASSERT_TRUE(m_probe.Publish(row.topic, row.payload, true));
        // The probe sees its own write, then the bridge's answer.
        ASSERT_TRUE(m_probe.WaitFor([&] {
            const std::vector<ProbeMessage> seen = m_probe.On(row.topic);
            return seen.size() >= before + 2 && seen.back().payload == truth;
        })) << m_probe.Last(row.topic);
        CMqttProbe late;
        ASSERT_TRUE(late.Connect(m_broker.Port(), row.topic));
        EXPECT_TRUE(late.WaitForPayload(row.topic, truth));
    }
    // Put right, never taken for a newer bridge: still running.
    const ChildResult result = Stop();
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST_F(BridgeLife, SwitcherRemovedByAReloadTakesNoMoreCommands) {
    CNotifySocket notify(m_dir + "/notify");
    ASSERT_TRUE(notify.Ok());
    SimSwitcher& leaving = AddSim("leaving");
    SimSwitcher& staying = AddSim("staying");
    WriteConfig(Section(leaving) + Section(staying));
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridge({notify.Env()});
    // Online and its state published: each subscribed before it said so.
    for (const char* id : {"leaving", "staying"}) {
        ASSERT_TRUE(m_probe.WaitForPayload(T(id, "availability"), "online", kBound)) << id;
        ASSERT_TRUE(m_probe.WaitForPayload(T(id, "state"), "A", kBound)) << id;
        ASSERT_TRUE(m_probe.WaitFor([&] { return !m_probe.Last(Discovery(id)).empty(); })) << id;
    }
    WriteConfig(Section(staying));
    m_bridge.Signal(SIGHUP);
    ASSERT_GE(notify.WaitFor("STATUS=1 of 1 switcher online", 0, kBound), 0);
    // Its entry withdrawn: the broker has its unsubscription, sent before.
    ASSERT_TRUE(m_probe.WaitForPayload(Discovery("leaving"), "", kBound));

    ExpectCommandsReachOnlyTheStayingOne(leaving, staying);
    EXPECT_EQ(Count(T("leaving", "error")), 0u);
}

TEST_F(BridgeLife, SecondBridgeWithTheSameBridgeIdWinsAndTheFirstEndsWithoutAFight) {
    SimSwitcher& first = AddSim("room1");
    SimSwitcher& second = AddSim("room2");
    WriteConfig(Section(first));
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridge();
    ASSERT_TRUE(m_probe.WaitForPayload(T("room1", "availability"), "online", kBound));
    ASSERT_TRUE(m_probe.WaitForPayload(BridgeAvailability(), "online", kBound));

    // The same bridge id on another machine, with another switcher.
    const std::string otherConfig = m_dir + "/other.conf";
    WriteConfig(Section(second), otherConfig);
    CChildProcess newer;
    ASSERT_TRUE(newer.Start(KX507BRIDGE_PATH, {"--config", otherConfig}, {kScale}));
    const ChildResult older = m_bridge.Wait(kBound);
    m_running = false;
    ASSERT_TRUE(older.exited);
    EXPECT_EQ(older.exitCode, 5) << older.err;
    EXPECT_NE(older.err.find("claims the bridge id fleet-test"), std::string::npos) << older.err;

    // The newer one carries on, on the broker's one connection of that name.
    ASSERT_TRUE(m_probe.WaitForPayload(T("room2", "availability"), "online", kBound));
    ASSERT_TRUE(m_probe.Publish(T("room2", "set"), "B"));
    EXPECT_TRUE(m_probe.WaitForPayload(T("room2", "state"), "B", kBound));
    EXPECT_EQ(second.device.Path(), 1);
    {
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        EXPECT_EQ(m_probe.Last(BridgeAvailability()), "online");
    }
    // At most the one take-over of the newer's first connect, never one back.
    std::size_t takeovers = 0;
    const std::string output = m_broker.Output();
    for (std::size_t at = output.find("already connected"); at != std::string::npos;
         at = output.find("already connected", at + 1))
        ++takeovers;
    EXPECT_LE(takeovers, 1u) << output;
    newer.Signal(SIGTERM);
    const ChildResult newerResult = newer.Wait(kBound);
    EXPECT_EQ(newerResult.exitCode, 0) << newerResult.err;
    EXPECT_EQ(newerResult.err.find("claims the bridge id"), std::string::npos) << newerResult.err;
}

TEST_F(BridgeLife, SwitcherRemovedWhileTheBridgeWasStoppedTakesNoCommands) {
    SimSwitcher& leaving = AddSim("leaving");
    SimSwitcher& staying = AddSim("staying");
    WriteConfig(Section(leaving) + Section(staying));
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridge();
    for (const char* id : {"leaving", "staying"}) {
        ASSERT_TRUE(m_probe.WaitForPayload(T(id, "availability"), "online", kBound)) << id;
        ASSERT_TRUE(m_probe.WaitForPayload(T(id, "state"), "A", kBound)) << id;
    }
    ASSERT_EQ(Stop().exitCode, 0);
    ASSERT_TRUE(m_probe.WaitForPayload(T("staying", "availability"), "offline", kBound));

    // Started again within the session expiry, without the first one.
    WriteConfig(Section(staying));
    StartBridge();
    ASSERT_TRUE(m_probe.WaitForPayload(T("staying", "availability"), "online", kBound));
    ExpectCommandsReachOnlyTheStayingOne(leaving, staying);
}

// A broker that keeps its sessions on disk, with a second listener for a
// sender alone.
class BridgeBrokerRestart : public BridgeLife {
protected:
    BridgeBrokerRestart() {
        m_brokerConfig = {"persistence true", "persistence_location " + m_broker.Folder() + "/",
                          "listener " + std::to_string(m_senderPort) + " 127.0.0.1"};
    }
    const int m_senderPort = FreeLoopbackPort();
};

TEST_F(BridgeBrokerRestart, CommandsSentWhileTheBridgeIsCutOffAreAppliedAfterARestart) {
    CNotifySocket notify(m_dir + "/notify");
    ASSERT_TRUE(notify.Ok());
    const std::vector<std::string>& persistent = m_brokerConfig;
    const int senderPort = m_senderPort;
    const std::size_t count = 5;
    for (std::size_t i = 0; i < count; ++i)
        AddSim(std::to_string(i).insert(0, 1, 's'));
    WriteConfig(Sections(0, count));
    StartBridge({notify.Env()});
    ASSERT_GE(notify.WaitFor("STATUS=5 of 5 switchers online", 0, kBound), 0);
    {
        // Each online on the broker, so subscribed: in the session it keeps.
        CMqttProbe watch;
        ASSERT_TRUE(watch.Connect(m_broker.Port(), "kx507/+/availability"));
        ASSERT_TRUE(watch.WaitFor([&] {
            return std::all_of(m_sims.begin(), m_sims.end(), [&](const auto& sim) {
                return watch.Last(T(sim->id, "availability")) == "online";
            });
        }));
    }

    // Restarted where the bridge cannot reach it: every command waits in the
    // bridge's session, which the broker's restart keeps.
    m_broker.Stop();
    ASSERT_TRUE(m_broker.Start(persistent, false)) << m_broker.Output();
    {
        CMqttProbe sender;
        ASSERT_TRUE(sender.Connect(senderPort));
        for (const auto& sim : m_sims)
            ASSERT_TRUE(sender.Publish(T(sim->id, "set"), "B"));
        // Its own commands coming back: the broker has them all.
        ASSERT_TRUE(sender.WaitFor([&] {
            return std::all_of(m_sims.begin(), m_sims.end(), [&](const auto& sim) {
                return sender.Count(T(sim->id, "set")) > 0;
            });
        }));
    }
    m_broker.Stop();
    ASSERT_TRUE(m_broker.Start(persistent)) << m_broker.Output();

    ASSERT_TRUE(m_probe.Connect(m_broker.Port(), "kx507/+/state"));
    EXPECT_TRUE(m_probe.WaitFor([&] {
        return std::all_of(m_sims.begin(), m_sims.end(), [&](const auto& sim) {
            return m_probe.Last(T(sim->id, "state")) == "B";
        });
    })) << m_broker.Output();
    for (const auto& sim : m_sims) {
        SCOPED_TRACE(sim->id);
        EXPECT_EQ(sim->device.Path(), 1);
        EXPECT_EQ(sim->device.GetCounters().sets, 1);
    }
}

TEST_F(BridgeLife, SwitcherMovedBetweenTwoBridgesKeepsItsDeviceAndEveryCommand) {
    CNotifySocket notifyA(m_dir + "/notify-a");
    CNotifySocket notifyB(m_dir + "/notify-b");
    ASSERT_TRUE(notifyA.Ok() && notifyB.Ok());
    const SimSwitcher& stayA = AddSim("wing-a-1");
    SimSwitcher& mover = AddSim("mover");
    const SimSwitcher& stayB = AddSim("wing-b-1");
    const std::string configB = m_dir + "/b.conf";
    WriteConfig(Section(stayA) + Section(mover), Config(), "wing-a");
    WriteConfig(Section(stayB), configB, "wing-b");
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridge({notifyA.Env()});
    CChildProcess bridgeB;
    ASSERT_TRUE(bridgeB.Start(KX507BRIDGE_PATH, {"--config", configB}, {kScale, notifyB.Env()}));
    ASSERT_GE(notifyA.WaitFor("STATUS=2 of 2 switchers online", 0, kBound), 0);
    ASSERT_GE(notifyB.WaitFor("STATUS=1 of 1 switcher online", 0, kBound), 0);
    ASSERT_TRUE(m_probe.WaitFor([&] { return !m_probe.Last(Discovery("mover")).empty(); }));
    nlohmann::json before;
    {
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        before = nlohmann::json::parse(m_probe.Last(Discovery("mover")));
    }
    ASSERT_TRUE(m_probe.Publish(T("mover", "set"), "B"));
    ASSERT_TRUE(m_probe.WaitForPayload(T("mover", "state"), "B", kBound));

    // Out of the first bridge's file, into the second's.
    WriteConfig(Section(stayA), Config(), "wing-a");
    m_bridge.Signal(SIGHUP);
    ASSERT_GE(notifyA.WaitFor("STATUS=1 of 1 switcher online", 0, kBound), 0);
    WriteConfig(Section(stayB) + Section(mover), configB, "wing-b");
    bridgeB.Signal(SIGHUP);
    ASSERT_GE(notifyB.WaitFor("STATUS=2 of 2 switchers online", 0, kBound), 0);

    // One Home Assistant device, now behind the second bridge.
    ASSERT_TRUE(m_probe.WaitFor([&] {
        const std::string entry = m_probe.Last(Discovery("mover"));
        return !entry.empty() && entry.find("wing-b") != std::string::npos;
    }));
    {
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        const nlohmann::json after = nlohmann::json::parse(m_probe.Last(Discovery("mover")));
        EXPECT_EQ(after["cmps"]["path"]["unique_id"], before["cmps"]["path"]["unique_id"]);
        EXPECT_EQ(after["dev"]["identifiers"], before["dev"]["identifiers"]);
        EXPECT_EQ(after["cmps"]["path"]["availability"][0]["topic"],
                  "kx507/bridge/wing-b/availability");
        EXPECT_EQ(after["dev"]["via_device"], "kx507-bridge-wing_b");
    }
    // Published last at its start there: the rest is on the broker already.
    ASSERT_TRUE(m_probe.WaitForPayload(T("mover", "availability"), "online", kBound));
    // Its commands: every one applied once, by the bridge that has it now.
    const std::size_t states = Count(T("mover", "state"));
    ASSERT_TRUE(m_probe.Publish(T("mover", "set"), "A"));
    EXPECT_EQ(m_probe.WaitForNext(T("mover", "state"), states, kBound).payload, "A");
    EXPECT_EQ(mover.device.Path(), 0);
    EXPECT_EQ(mover.device.GetCounters().sets, 2);
    EXPECT_EQ(Count(T("mover", "error")), 0u);

    bridgeB.Signal(SIGTERM);
    const ChildResult resultB = bridgeB.Wait(kBound);
    EXPECT_EQ(resultB.exitCode, 0) << resultB.err;
    const ChildResult resultA = Stop();
    EXPECT_EQ(resultA.exitCode, 0) << resultA.err;
    EXPECT_EQ(resultA.err.find("mover/set"), std::string::npos) << resultA.err;
}

} // namespace
