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

    // Still online on its first link, and still switching.
    const std::size_t states = Count(T("room1", "state"));
    ASSERT_TRUE(m_probe.Publish(T("room1", "set"), "B"));
    EXPECT_EQ(m_probe.WaitForNext(T("room1", "state"), states, kBound).payload, "B");
    EXPECT_EQ(sim.device.Path(), 1);
    EXPECT_EQ(sim.server.Connections(), 1);
    EXPECT_EQ(m_probe.Last(T("room1", "availability")), "online");

    const ChildResult result = Stop();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.err.find("reload refused: device 'room1' listed twice: " + Config() +
                              ":5 and " + Config() + ":8; the running switchers are kept"),
              std::string::npos)
        << result.err;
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

} // namespace
