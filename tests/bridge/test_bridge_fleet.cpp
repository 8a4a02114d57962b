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

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Ms = std::chrono::milliseconds;
const Ms kBound(20000);
const char* const kScale = "KX507_TIME_SCALE=0.2";
const char* const kBridgeId = "fleet-test";

struct SimSwitcher {
    std::string id;
    std::string address;
    kxsim::KxDevice device;
    kxsim::TcpServer server{device};
};

class BridgeFleet : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_broker.Start()) << m_broker.Output();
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
            "127.15." + std::to_string(h % 250 + 1) + "." + std::to_string(m_sims.size() + 1);
        EXPECT_TRUE(sim->server.Start(sim->address, 0)) << sim->server.Error();
        m_sims.push_back(std::move(sim));
        return *m_sims.back();
    }

    static std::string Section(const SimSwitcher& sim) {
        return "[device " + sim.id + "]\nnet = " + sim.address + ":" +
               std::to_string(sim.server.Port()) + "\n\n";
    }

    // The bridge's settings, then the given sections.
    void WriteConfig(const std::string& sections) {
        const std::string text = "# test bridge\nbroker = " + m_broker.Url() +
                                 "\nbridge-id = " + kBridgeId + "\n\n" + sections;
        ASSERT_TRUE(WriteFile(Config(), text, 0600));
    }
    std::string Config() const { return m_dir + "/bridge.conf"; }

    void StartBridge(std::vector<std::string> env = {}) {
        env.push_back(kScale);
        ASSERT_TRUE(m_bridge.Start(KX507BRIDGE_PATH, {"--config", Config()}, env));
        m_running = true;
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
    static std::string Discovery(const std::string& id) {
        return "homeassistant/select/kx507_" + id + "/config";
    }

    std::size_t Count(const std::string& topic) {
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        return m_probe.Count(topic);
    }

    CTestBroker m_broker;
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
    EXPECT_GE(notify.WaitFor("WATCHDOG=1", 0, kBound), 0);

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
        const nlohmann::json config = nlohmann::json::parse(m_probe.Last(Discovery("room1")));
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
    EXPECT_EQ(second.Wait(kBound).exitCode, 0);
    const ChildResult result = Stop();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("claims the switcher id room1"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("switcher room1 left to the other bridge"), std::string::npos)
        << result.err;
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

} // namespace
