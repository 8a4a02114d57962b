// kx507-bridge as a process between the real mosquitto broker (started here
// on 127.0.0.1 and a free port) and the simulated switcher (served from the
// test on its own loopback address), watched through a plain MQTT client.
#include "MqttProbe.h"
#include "RefusingBroker.h"
#include "TestBroker.h"
#include "sim/KxDevice.h"
#include "sim/TcpServer.h"
#include "tests/ctl/ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using Ms = std::chrono::milliseconds;
const Ms kBound(20000);
// Link and bridge waits shrunk for the tests (the defaults are pinned in
// the options test).
const char* const kScale = "KX507_TIME_SCALE=0.2";

// Each test its own loopback address (the port is picked free as well).
std::string TestAddress(const std::string& net = "127.14.") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::size_t h =
        std::hash<std::string>{}(std::string(info->test_suite_name()) + "." + info->name());
    return net + std::to_string(h % 250 + 1) + "." + std::to_string(h / 250 % 250 + 1);
}

class BridgeWithBroker : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_broker.Start()) << m_broker.Output(); }

    void TearDown() override {
        if (m_bridgeRunning) {
            m_bridge.Signal(SIGTERM);
            const ChildResult result = m_bridge.Wait(kBound);
            EXPECT_TRUE(result.exited);
            EXPECT_EQ(result.exitCode, 0) << result.err;
        }
    }

    void StartSim(const std::string& net = "127.14.") {
        m_address = TestAddress(net);
        ASSERT_TRUE(m_sim.Start(m_address, m_simPort)) << m_sim.Error();
        m_simPort = m_sim.Port();
    }

    void StartBridge(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--net",    m_address + ":" + std::to_string(m_simPort),
                                         "--id",     m_id,
                                         "--broker", m_broker.Url()};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(m_bridge.Start(KX507BRIDGE_PATH, args, {kScale}));
        m_bridgeRunning = true;
    }

    void ConnectProbe() { ASSERT_TRUE(m_probe.Connect(m_broker.Port())); }

    // Simulator, bridge and probe, and the bridge online.
    void StartAll() {
        StartSim();
        StartBridge();
        ConnectProbe();
        ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "online", kBound));
    }

    std::string T(const char* leaf) const { return "kx507/" + m_id + "/" + leaf; }

    nlohmann::json NextError(std::size_t after) {
        const ProbeMessage m = m_probe.WaitForNext(T("error"), after, kBound);
        EXPECT_FALSE(m.topic.empty()) << "no error report";
        EXPECT_FALSE(m.retained);
        return m.topic.empty() ? nlohmann::json() : nlohmann::json::parse(m.payload);
    }

    std::size_t Count(const std::string& topic) {
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        return m_probe.Count(topic);
    }

    // SIGTERM, and the bridge's exit code and log.
    ChildResult StopBridge() {
        m_bridge.Signal(SIGTERM);
        m_bridgeRunning = false;
        return m_bridge.Wait(kBound);
    }

    std::string Discovery() const { return "homeassistant/device/kx507_" + Slug() + "/config"; }
    // The select's entry of its own, from before the device entries.
    std::string LegacyDiscovery() const {
        return "homeassistant/select/kx507_" + Slug() + "/config";
    }
    std::string Slug() const {
        std::string slug = m_id;
        std::replace(slug.begin(), slug.end(), '-', '_');
        return slug;
    }

    const std::string m_id = "room-1";
    CTestBroker m_broker;
    kxsim::KxDevice m_device;
    kxsim::TcpServer m_sim{m_device};
    std::string m_address;
    int m_simPort = 0;
    CChildProcess m_bridge;
    bool m_bridgeRunning = false;
    CMqttProbe m_probe;
};

TEST_F(BridgeWithBroker, RetainedTopicsAndDiscoveryDescribeTheSwitcher) {
    m_device.SetPath(1);
    StartAll();

    // A client that comes later finds everything retained.
    CMqttProbe late;
    ASSERT_TRUE(late.Connect(m_broker.Port()));
    const std::string discovery = Discovery();
    ASSERT_TRUE(late.WaitFor([&] {
        for (const char* leaf : {"state", "role", "version", "availability"})
            if (late.Count(T(leaf)) == 0)
                return false;
        return late.Count(discovery) > 0 &&
               late.Last(discovery).find("sw_version") != std::string::npos;
    }));
    std::lock_guard<std::mutex> lock(late.Mutex());
    const std::pair<const char*, const char*> expected[] = {
        {"state", "B"}, {"role", "host"}, {"version", "QZ-DV1.02"}, {"availability", "online"}};
    for (const auto& [leaf, payload] : expected) {
        EXPECT_EQ(late.Last(T(leaf)), payload) << leaf;
        EXPECT_TRUE(late.On(T(leaf)).back().retained) << leaf;
    }
    EXPECT_TRUE(late.On(discovery).back().retained);
    const nlohmann::json config = nlohmann::json::parse(late.Last(discovery));
    const nlohmann::json& path = config["cmps"]["path"];
    EXPECT_EQ(path["options"], nlohmann::json::array({"A", "B"}));
    EXPECT_EQ(path["state_topic"], T("state"));
    EXPECT_EQ(path["command_topic"], T("set"));
    EXPECT_EQ(path["availability"], nlohmann::json::array({{{"topic", T("availability")}}}));
    EXPECT_EQ(path["unique_id"], "kx507_" + Slug());
    EXPECT_EQ(config["dev"]["sw_version"], "QZ-DV1.02");
    EXPECT_EQ(config["dev"]["identifiers"][0], "kx507_" + Slug());
    // Alone, the bridge is named after its one switcher; the diagnostics
    // depend on nothing but their own topics.
    EXPECT_EQ(config["dev"]["via_device"], "kx507-bridge-" + Slug());
    for (const char* diagnostic : {"link", "last_error", "last_seen"}) {
        EXPECT_EQ(config["cmps"][diagnostic]["entity_category"], "diagnostic") << diagnostic;
        EXPECT_FALSE(config["cmps"][diagnostic].contains("availability")) << diagnostic;
    }
    // What Home Assistant sends must be what the bridge takes: QoS 1, not retained.
    EXPECT_EQ(path["retain"], false);
    EXPECT_EQ(path["qos"], 1);
    // Why a unit is unavailable: nothing while online.
    ASSERT_TRUE(late.Count(T("attributes")) > 0);
    EXPECT_EQ(nlohmann::json::parse(late.Last(T("attributes")))["unavailable"], "");
}

TEST_F(BridgeWithBroker, NoDiscoveryLeavesHomeAssistantAlone) {
    StartSim();
    StartBridge({"--no-discovery"});
    ConnectProbe();
    ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "online", kBound));
    // The availability goes out after everything else of a connect.
    EXPECT_EQ(Count(Discovery()), 0u);
}

TEST_F(BridgeWithBroker, TraceLogsEveryFrameAsOneLine) {
    StartSim();
    StartBridge({"--trace"});
    ConnectProbe();
    ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "online", kBound));
    m_bridge.Signal(SIGTERM);
    const ChildResult result = m_bridge.Wait(kBound);
    m_bridgeRunning = false;
    EXPECT_EQ(result.exitCode, 0);
    // The version query went out and its reply came back, each on a line of its own.
    std::size_t sent = 0;
    std::size_t received = 0;
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) {
        // After the time, "2026-12-01T09:05:07.045 ".
        if (line.find("kx507-bridge[" + m_id + "]: trace: ") != 24)
            continue;
        sent += line.find(" net -> 5A 5A 5A AE") != std::string::npos;
        received += line.find(" net <- 5A 5A 5A AE") != std::string::npos;
    }
    EXPECT_GE(sent, 2u) << result.err;
    EXPECT_GE(received, 2u) << result.err;
}

TEST_F(BridgeWithBroker, SetSwitchesTheDeviceOnceAndStateFollows) {
    StartAll();
    std::size_t states = Count(T("state"));
    ASSERT_TRUE(m_probe.Publish(T("set"), "B"));
    ASSERT_TRUE(m_probe.WaitForNext(T("state"), states).payload == "B");
    EXPECT_EQ(m_device.Path(), 1);
    EXPECT_EQ(m_device.GetCounters().sets, 1);

    // A repeated A or B does no harm: answered, not sent again.
    states = Count(T("state"));
    ASSERT_TRUE(m_probe.Publish(T("set"), "B"));
    EXPECT_EQ(m_probe.WaitForNext(T("state"), states).payload, "B");
    EXPECT_EQ(m_device.GetCounters().sets, 1);

    states = Count(T("state"));
    ASSERT_TRUE(m_probe.Publish(T("set"), "toggle"));
    EXPECT_EQ(m_probe.WaitForNext(T("state"), states).payload, "A");
    EXPECT_EQ(m_device.Path(), 0);
    EXPECT_EQ(m_device.GetCounters().sets, 2);
    EXPECT_EQ(Count(T("error")), 0u);
}

TEST_F(BridgeWithBroker, DeviceSideChangeReachesState) {
    StartAll();
    const std::size_t states = Count(T("state"));
    m_device.SetPath(1);
    EXPECT_EQ(m_probe.WaitForNext(T("state"), states).payload, "B");
    EXPECT_EQ(m_device.GetCounters().sets, 0);
}

struct RefusedMessage {
    const char* name;
    const char* leaf; // under kx507/ID/
    std::string payload;
    const char* kind; // the error report's "error"
};

TEST_F(BridgeWithBroker, BadPayloadsAndForeignTopicsChangeNothingAndAreReported) {
    const RefusedMessage rows[] = {
        {"unknown word", "set", "C", "payload"},
        {"empty", "set", "", "payload"},
        {"lower case", "set", "b", "payload"},
        {"trailing newline", "set", "B\n", "payload"},
        {"binary", "set", std::string("\xff\x00\x42", 3), "payload"},
        {"near miss topic", "sets", "B", "topic"},
        {"someone else on state", "state", "B", "topic"},
    };
    StartAll();
    for (const RefusedMessage& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t errors = Count(T("error"));
        ASSERT_TRUE(m_probe.Publish(T(row.leaf), row.payload));
        const nlohmann::json error = NextError(errors);
        EXPECT_EQ(error.value("error", ""), row.kind);
        EXPECT_EQ(error.value("topic", ""), T(row.leaf));
        EXPECT_EQ(error.value("id", ""), m_id);
    }
    EXPECT_EQ(m_device.Path(), 0);
    EXPECT_EQ(m_device.GetCounters().sets, 0);
}

TEST_F(BridgeWithBroker, RetainedCommandLeftOnTheBrokerIsNotApplied) {
    // Such a command would switch the device again at every start.
    StartSim();
    ConnectProbe();
    ASSERT_TRUE(m_probe.Publish(T("set"), "B", true));
    ASSERT_TRUE(m_probe.WaitForPayload(T("set"), "B"));
    StartBridge();
    const nlohmann::json error = NextError(0);
    EXPECT_EQ(error.value("error", ""), "payload");
    EXPECT_EQ(error.value("topic", ""), T("set"));
    ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "online", kBound));
    EXPECT_EQ(m_device.Path(), 0);
    EXPECT_EQ(m_device.GetCounters().sets, 0);
}

TEST_F(BridgeWithBroker, SimulatorStoppedGoesOfflineRefusesSetsAndComesBack) {
    StartAll();
    const std::size_t states = Count(T("state"));
    m_sim.Stop();
    ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "offline", kBound));

    // Refused now, not kept for later.
    const std::size_t errors = Count(T("error"));
    ASSERT_TRUE(m_probe.Publish(T("set"), "B"));
    EXPECT_EQ(NextError(errors).value("error", ""), "offline");

    ASSERT_TRUE(m_sim.Start(m_address, m_simPort)) << m_sim.Error();
    ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "online", kBound));
    EXPECT_GT(Count(T("state")), states);
    EXPECT_EQ(m_device.GetCounters().sets, 0);
    EXPECT_EQ(m_device.Path(), 0);
}

TEST_F(BridgeWithBroker, BrokerRestartGetsEveryRetainedTopicAgain) {
    StartAll();
    m_broker.Stop();
    ASSERT_TRUE(m_broker.Start()) << m_broker.Output(); // keeps nothing of before
    CMqttProbe after;
    ASSERT_TRUE(after.Connect(m_broker.Port()));
    const std::string discovery = Discovery();
    ASSERT_TRUE(after.WaitFor([&] {
        return after.Last(T("availability")) == "online" && after.Last(T("state")) == "A" &&
               after.Last(T("role")) == "host" && after.Last(T("version")) == "QZ-DV1.02" &&
               after.Count(discovery) > 0;
    })) << m_broker.Output();

    // And commands work on the new connection.
    ASSERT_TRUE(after.Publish(T("set"), "B"));
    EXPECT_TRUE(after.WaitFor([&] { return after.Last(T("state")) == "B"; }));
    EXPECT_EQ(m_device.Path(), 1);
}

// A bridge with many switchers holds many sockets, so the broker's socket can
// get a number select() cannot watch (1024 and up): the bridge starts with
// that many descriptors open and must still connect, serve commands and
// reconnect after a broker restart.
TEST_F(BridgeWithBroker, BrokerSocketNumberedAbove1024StillWorks) {
    constexpr int kHeld = 1100;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < kHeld + 100)
        GTEST_SKIP() << "the hard limit on open files is below " << kHeld + 100;
    const rlimit saved = limit;
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, kHeld + 100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    m_address = "127.49.0.1";
    ASSERT_TRUE(m_sim.Start(m_address, 0)) << m_sim.Error();
    m_simPort = m_sim.Port();

    // Inherited by the bridge (no close-on-exec), so all its own sockets
    // come after them.
    std::vector<int> held;
    for (int fd = 0; held.size() < kHeld && fd >= 0; held.push_back(fd))
        fd = open("/dev/null", O_RDONLY);
    if (held.back() >= 1024)
        StartBridge();
    for (const int fd : held)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GE(held.back(), 1024);
    ASSERT_TRUE(m_bridgeRunning);

    ConnectProbe();
    ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "online", kBound));
    std::size_t states = Count(T("state"));
    ASSERT_TRUE(m_probe.Publish(T("set"), "B"));
    ASSERT_EQ(m_probe.WaitForNext(T("state"), states).payload, "B");

    m_broker.Stop();
    ASSERT_TRUE(m_broker.Start()) << m_broker.Output();
    CMqttProbe after;
    ASSERT_TRUE(after.Connect(m_broker.Port()));
    ASSERT_TRUE(after.WaitFor([&] { return after.Last(T("availability")) == "online"; }));
    ASSERT_TRUE(after.Publish(T("set"), "A"));
    EXPECT_TRUE(after.WaitFor([&] { return after.Last(T("state")) == "A"; }));
    EXPECT_EQ(m_device.Path(), 0);
}

struct Refusal {
    const char* name;
    bool host;
    const char* version;
    const char* kind;
    const char* role; // retained role afterwards; nullptr: not published
};

class BridgeRefusesDevice : public BridgeWithBroker,
                            public ::testing::WithParamInterface<Refusal> {};

TEST_P(BridgeRefusesDevice, ReportsAnErrorStaysOfflineAndNeverSets) {
    const Refusal& row = GetParam();
    m_device.SetHost(row.host);
    m_device.SetVersionText(row.version);
    StartSim();
    ConnectProbe();
    StartBridge();
    const nlohmann::json error = NextError(0);
    EXPECT_EQ(error.value("error", ""), row.kind);
    EXPECT_EQ(error.value("version", ""), row.version);
    EXPECT_FALSE(error.value("message", "").empty());
    ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "offline", kBound));
    {
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        EXPECT_EQ(m_probe.Last(T("version")), row.version);
        if (row.role != nullptr) {
            EXPECT_EQ(m_probe.Last(T("role")), row.role);
        }
        EXPECT_EQ(m_probe.Count(T("state")), 0u);
    }
    const std::size_t errors = Count(T("error"));
    ASSERT_TRUE(m_probe.Publish(T("set"), "B"));
    EXPECT_EQ(NextError(errors).value("error", ""), "offline");
    EXPECT_EQ(m_device.GetCounters().sets, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, BridgeRefusesDevice,
    ::testing::Values(Refusal{"SlaveUnit", false, "QZ-DV1.02", "slave", "slave"},
                      Refusal{"DeviceTooOld", true, "QZ-DV0.99", "version", nullptr},
                      Refusal{"DeviceTooNew", true, "QZ-DV4.01", "version", nullptr},
                      Refusal{"NoDevicePrefix", true, "XY-1.00", "version", nullptr}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

TEST_F(BridgeWithBroker, UnitTurningSlaveWhileOnlineIsReportedAndLeftAlone) {
    StartAll();
    const std::size_t errors = Count(T("error"));
    m_device.SetHost(false);
    EXPECT_EQ(NextError(errors).value("error", ""), "slave");
    ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "offline", kBound));
    EXPECT_TRUE(m_probe.WaitForPayload(T("role"), "slave", kBound));
    EXPECT_EQ(m_device.GetCounters().sets, 0);
    {
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        EXPECT_EQ(nlohmann::json::parse(m_probe.Last(T("attributes")))["unavailable"],
                  "slave unit");
    }
    // A refusal, not a lost link: no reopen at once.
    const ChildResult result = StopBridge();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err.find("link lost"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("link open"), result.err.rfind("link open")) << result.err;
}

struct ForeignWrite {
    const char* name;
    const char* leaf;
    const char* payload; // written retained by another client
    const char* truth;   // what the bridge puts back
};

TEST_F(BridgeWithBroker, OwnRetainedTopicsWrittenByAnotherClientArePutRight) {
    const ForeignWrite rows[] = {
        {"state", "state", "B", "A"},      {"availability", "availability", "offline", "online"},
        {"role", "role", "slave", "host"}, {"version", "version", "QZ-DV9.99", "QZ-DV1.02"},
        {"cleared", "state", "", "A"},
    };
    StartAll();
    for (const ForeignWrite& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = Count(T(row.leaf));
        ASSERT_TRUE(m_probe.Publish(T(row.leaf), row.payload, true));
        // The probe sees its own write, then the bridge's answer.
        ASSERT_TRUE(m_probe.WaitFor([&] {
            const std::vector<ProbeMessage> seen = m_probe.On(T(row.leaf));
            return seen.size() >= before + 2 && seen.back().payload == row.truth;
        })) << m_probe.Last(T(row.leaf));
        // And whoever comes later finds the true value retained.
        CMqttProbe late;
        ASSERT_TRUE(late.Connect(m_broker.Port(), T(row.leaf)));
        EXPECT_TRUE(late.WaitForPayload(T(row.leaf), row.truth));
    }
    EXPECT_EQ(m_device.GetCounters().sets, 0);
    // Another client's values are named in the log, each put right.
    const ChildResult result = StopBridge();
    for (const ForeignWrite& row : rows)
        EXPECT_NE(result.err.find("another value on " + T(row.leaf) + "; " + row.truth),
                  std::string::npos)
            << row.name << "\n"
            << result.err;
}

TEST_F(BridgeWithBroker, OwnEarlierValuesComingBackAtTheStartAreNoOtherClients) {
    struct Row {
        const char* name;
        int signal; // how the bridge before ended
    };
    // What it left retained: offline with its reason, or its last will.
    const Row rows[] = {{"after a stop", SIGTERM}, {"after a kill", SIGKILL}};
    StartSim("127.46.");
    ConnectProbe();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartBridge();
        ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "online", kBound));
        m_bridge.Signal(row.signal);
        m_bridge.Wait(kBound);
        m_bridgeRunning = false;
        ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "offline", kBound));

        const std::size_t errors = Count(T("error"));
        StartBridge();
        ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "online", kBound));
        // Its answer comes after the retained values of its subscription.
        ASSERT_TRUE(m_probe.Publish(T("set"), "C"));
        EXPECT_EQ(NextError(errors).value("payload", ""), "C");
        const ChildResult result = StopBridge();
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err.find("another value"), std::string::npos) << result.err;
        EXPECT_EQ(Count(T("error")), errors + 1);
    }
}

TEST_F(BridgeWithBroker, AnEntryOfTheSelectAloneIsHandedOverToTheDeviceEntryOnce) {
    // Left by a bridge from before the device entries.
    const std::string old = R"({"name":"Path","unique_id":"kx507_)" + Slug() + R"("})";
    StartSim("127.46.");
    ConnectProbe();
    ASSERT_TRUE(m_probe.Publish(LegacyDiscovery(), old, true));
    ASSERT_TRUE(m_probe.WaitForPayload(LegacyDiscovery(), old));
    StartBridge();
    ASSERT_TRUE(m_probe.WaitForPayload(LegacyDiscovery(), "", kBound));
    ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "online", kBound));
    {
        // Home Assistant lets go of the entity, the device entry takes it up
        // by its unique id, then the old entry goes.
        std::lock_guard<std::mutex> lock(m_probe.Mutex());
        const std::vector<ProbeMessage> seen = m_probe.On(LegacyDiscovery());
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[1].payload, R"({"migrate_discovery":true})");
        EXPECT_GE(m_probe.Count(Discovery()), 2u); // the entry, and again after the hand-over
        EXPECT_EQ(nlohmann::json::parse(m_probe.Last(Discovery()))["cmps"]["path"]["unique_id"],
                  "kx507_" + Slug());
    }
    // Once: the next start finds nothing to hand over (the empty entry was
    // retained: nothing is left).
    EXPECT_EQ(StopBridge().exitCode, 0);
    StartBridge();
    ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "online", kBound));
    const std::size_t errors = Count(T("error"));
    ASSERT_TRUE(m_probe.Publish(T("set"), "C")); // answered after the retained values
    EXPECT_EQ(NextError(errors).value("payload", ""), "C");
    EXPECT_EQ(Count(LegacyDiscovery()), 3u);
}

TEST_F(BridgeWithBroker, RetainedSetDeliveredLiveIsRefusedAndClearingItIsNoCommand) {
    StartAll();
    std::size_t errors = Count(T("error"));
    ASSERT_TRUE(m_probe.Publish(T("set"), "B", true));
    nlohmann::json error = NextError(errors);
    EXPECT_EQ(error.value("error", ""), "payload");
    EXPECT_EQ(error.value("payload", ""), "B");

    // Clearing the retained command is not reported; the next report is the
    // next refused command's.
    errors = Count(T("error"));
    ASSERT_TRUE(m_probe.Publish(T("set"), "", true));
    ASSERT_TRUE(m_probe.Publish(T("set"), "C"));
    error = NextError(errors);
    EXPECT_EQ(error.value("payload", ""), "C");
    EXPECT_EQ(m_device.Path(), 0);
    EXPECT_EQ(m_device.GetCounters().sets, 0);
}

TEST_F(BridgeWithBroker, HugePayloadsNeverComeBackWhole) {
    StartAll();
    const std::size_t errors = Count(T("error"));
    // Ten megabytes: the broker drops it for the bridge's maximum packet size.
    ASSERT_TRUE(m_probe.Publish(T("set"), std::string(10 << 20, 'x')));
    // A thousand bytes: refused, and only the start of it echoed.
    ASSERT_TRUE(m_probe.Publish(T("set"), std::string(1000, 'y')));
    const ProbeMessage report = m_probe.WaitForNext(T("error"), errors, kBound);
    ASSERT_FALSE(report.topic.empty());
    EXPECT_LT(report.payload.size(), 400u);
    const nlohmann::json error = nlohmann::json::parse(report.payload);
    EXPECT_EQ(error.value("payload", ""), std::string(64, 'y'));
    EXPECT_EQ(error.value("payload_bytes", 0), 1000);
    // The bridge still works.
    const std::size_t states = Count(T("state"));
    ASSERT_TRUE(m_probe.Publish(T("set"), "B"));
    EXPECT_EQ(m_probe.WaitForNext(T("state"), states).payload, "B");
}

TEST_F(BridgeWithBroker, MessagesOnTheOwnErrorTopicAreNeverAnswered) {
    // Two bridges on one prefix would otherwise answer each other without end.
    StartAll();
    const std::size_t errors = Count(T("error"));
    ASSERT_TRUE(m_probe.Publish(T("error"), R"({"id":"x","error":"payload"})"));
    ASSERT_TRUE(m_probe.Publish(T("error"), "not json", true));
    ASSERT_TRUE(m_probe.Publish(T("set"), "C"));
    // The probe's own two come back to it, then the bridge's one report.
    const ProbeMessage report = m_probe.WaitForNext(T("error"), errors + 2, kBound);
    EXPECT_EQ(nlohmann::json::parse(report.payload).value("payload", ""), "C");
    EXPECT_TRUE(m_probe.Publish(T("error"), "", true)); // nothing retained left behind
}

TEST_F(BridgeWithBroker, PendingSetWhenTheLinkClosesEndsAsAnOfflineError) {
    StartAll();
    const std::size_t errors = Count(T("error"));
    const std::size_t states = Count(T("state"));
    kxsim::Faults frozen;
    frozen.silent = true;
    m_device.SetFaults(frozen);
    ASSERT_TRUE(m_probe.Publish(T("set"), "B"));
    const nlohmann::json error = NextError(errors);
    EXPECT_EQ(error.value("error", ""), "offline");
    EXPECT_EQ(error.value("command", ""), "B");
    EXPECT_EQ(error.value("topic", ""), T("set"));
    EXPECT_TRUE(m_probe.WaitForPayload(T("availability"), "offline", kBound));
    EXPECT_EQ(Count(T("state")), states);
    EXPECT_EQ(m_device.Path(), 0);
}

TEST_F(BridgeWithBroker, AvailabilityIsOfflineAfterStopAndAfterKill) {
    struct Row {
        const char* name;
        int signal;
    };
    const Row rows[] = {{"SIGTERM says it", SIGTERM}, {"SIGKILL leaves the last will", SIGKILL}};
    StartSim();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CMqttProbe watch;
        ASSERT_TRUE(watch.Connect(m_broker.Port(), T("availability")));
        StartBridge();
        ASSERT_TRUE(watch.WaitForPayload(T("availability"), "online", kBound));
        m_bridge.Signal(row.signal);
        m_bridgeRunning = false;
        m_bridge.Wait(kBound);
        // A subscriber that comes afterwards gets "offline" retained.
        CMqttProbe late;
        ASSERT_TRUE(late.Connect(m_broker.Port(), T("availability")));
        EXPECT_TRUE(late.WaitFor([&] {
            const std::vector<ProbeMessage> seen = late.On(T("availability"));
            return !seen.empty() && seen.back().retained && seen.back().payload == "offline";
        })) << late.Last(T("availability"));
    }
}

TEST_F(BridgeWithBroker, ReopenBackOffStartsAgainOnceTheDeviceWasOnline) {
    StartAll();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        m_sim.Stop();
        ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "offline", kBound));
        ASSERT_TRUE(m_sim.Start(m_address, m_simPort)) << m_sim.Error();
        ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "online", kBound));
    }
    const ChildResult result = StopBridge();
    EXPECT_EQ(result.exitCode, 0);
    // Every loss of an online device waits the first pause (1000 ms scaled by 0.2).
    std::size_t losses = 0;
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("link lost") == std::string::npos)
            continue;
        ++losses;
        EXPECT_NE(line.find("again in 200 ms"), std::string::npos) << line;
    }
    EXPECT_EQ(losses, 3u) << result.err;
}

// A link that cannot be opened: offline, the cause in the attributes and
// on the error topic once (not at every reopen), and online once it can.
TEST_F(BridgeWithBroker, ALinkThatCannotBeOpenedSaysWhyOnceAndComesOnlineLater) {
    // A free port that nothing listens on: refused.
    m_address = "127.41.250.1";
    ASSERT_TRUE(m_sim.Start(m_address, 0)) << m_sim.Error();
    m_simPort = m_sim.Port();
    m_sim.Stop();
    ConnectProbe();
    StartBridge();
    const nlohmann::json error = NextError(0);
    EXPECT_EQ(error.value("error", ""), "open");
    EXPECT_NE(error.value("message", "")
                  .find("connection refused: " + m_address + ":" + std::to_string(m_simPort)),
              std::string::npos)
        << error.dump();
    ASSERT_TRUE(m_probe.WaitFor([&] {
        return m_probe.Last(T("availability")) == "offline" &&
               m_probe.Last(T("attributes")).find("connection refused") != std::string::npos;
    })) << m_probe.Last(T("attributes"));

    // Tried again and again with the same cause.
    ASSERT_TRUE(m_bridge.WaitForErr(
        [](const std::string& log) {
            std::size_t failures = 0;
            for (std::size_t at = log.find("cannot open the link"); at != std::string::npos;
                 at = log.find("cannot open the link", at + 1))
                ++failures;
            return failures >= 3;
        },
        kBound));

    ASSERT_TRUE(m_sim.Start(m_address, m_simPort)) << m_sim.Error();
    ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "online", kBound));
    const ChildResult result = StopBridge();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(Count(T("error")), 1u) << "one report for the cause, not one per reopen";
}

TEST_F(BridgeWithBroker, DiscoveryFollowsHomeAssistantsBirthNotEveryReopen) {
    StartAll();
    ASSERT_TRUE(m_probe.WaitFor([&] { return m_probe.Count(Discovery()) > 0; }));
    const std::size_t entries = Count(Discovery());
    m_sim.Stop();
    ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "offline", kBound));
    ASSERT_TRUE(m_sim.Start(m_address, m_simPort)) << m_sim.Error();
    ASSERT_TRUE(m_probe.WaitForPayload(T("availability"), "online", kBound));
    // Home Assistant restarts: it gets the entry again.
    ASSERT_TRUE(m_probe.Publish("homeassistant/status", "online"));
    const ProbeMessage entry = m_probe.WaitForNext(Discovery(), entries, kBound);
    ASSERT_FALSE(entry.topic.empty());
    EXPECT_EQ(nlohmann::json::parse(entry.payload)["cmps"]["path"].value("unique_id", ""),
              "kx507_" + Slug());
    // The reopen before it published nothing new: the birth's entry is the only one.
    EXPECT_EQ(Count(Discovery()), entries + 1);
}

TEST_F(BridgeWithBroker, RemoveWithdrawsTheDiscoveryEntry) {
    StartAll();
    ASSERT_TRUE(m_probe.WaitFor([&] { return m_probe.Count(Discovery()) > 0; }));
    EXPECT_EQ(StopBridge().exitCode, 0);
    const int requests = m_device.GetCounters().requests;
    CChildProcess remove;
    ASSERT_TRUE(remove.Start(
        KX507BRIDGE_PATH,
        {"--net", m_address, "--id", m_id, "--broker", m_broker.Url(), "--remove"}, {kScale}));
    const ChildResult result = remove.Wait(kBound);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(m_probe.WaitForPayload(Discovery(), "", kBound));
    // Nothing retained is left for Home Assistant to find.
    CMqttProbe late;
    ASSERT_TRUE(late.Connect(m_broker.Port(), "homeassistant/#"));
    ASSERT_TRUE(late.Publish("homeassistant/marker", "m"));
    ASSERT_TRUE(late.WaitForPayload("homeassistant/marker", "m"));
    EXPECT_EQ(late.Count(Discovery()), 0u);
    // It withdrew the entry without touching the switcher.
    EXPECT_EQ(m_device.GetCounters().requests, requests);
}

TEST_F(BridgeWithBroker, SecondBridgeWithTheSameIdTakesOverAndTheFirstStopsForGood) {
    StartAll();
    kxsim::KxDevice otherDevice;
    kxsim::TcpServer otherSim{otherDevice};
    ASSERT_TRUE(otherSim.Start("127.14.251.1", 0)) << otherSim.Error();
    CChildProcess second;
    ASSERT_TRUE(second.Start(KX507BRIDGE_PATH,
                             {"--net", "127.14.251.1:" + std::to_string(otherSim.Port()), "--id",
                              m_id, "--broker", m_broker.Url()},
                             {kScale}));
    const ChildResult first = m_bridge.Wait(kBound);
    m_bridgeRunning = false;
    EXPECT_TRUE(first.exited);
    EXPECT_EQ(first.exitCode, 5) << first.err;
    EXPECT_NE(first.err.find("claims the switcher id " + m_id), std::string::npos) << first.err;
    // The second one carries on, alone.
    ASSERT_TRUE(m_probe.Publish(T("set"), "B"));
    EXPECT_TRUE(m_probe.WaitForPayload(T("state"), "B", kBound));
    EXPECT_EQ(otherDevice.Path(), 1);
    EXPECT_EQ(m_device.Path(), 0);
    second.Signal(SIGTERM);
    const ChildResult secondResult = second.Wait(kBound);
    EXPECT_EQ(secondResult.exitCode, 0) << secondResult.err;
    EXPECT_EQ(secondResult.err.find("claims the switcher id"), std::string::npos)
        << secondResult.err;
}

TEST_F(BridgeWithBroker, SubscriptionRefusedByTheBrokerIsAnError) {
    // Subscribed to nothing, the bridge would look online and never hear a command.
    CRefusingBroker strict;
    ASSERT_TRUE(strict.Start("127.14.252.1"));
    StartSim();
    CChildProcess bridge;
    ASSERT_TRUE(bridge.Start(KX507BRIDGE_PATH,
                             {"--net", m_address + ":" + std::to_string(m_simPort), "--id", m_id,
                              "--broker", strict.Url()},
                             {kScale}));
    const ChildResult result = bridge.Wait(kBound);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 6) << result.err;
    EXPECT_GE(strict.Subscriptions(), 1);
    // Whichever of its subscriptions the broker answered first is named.
    const bool named =
        result.err.find("refused the subscription to " + T("+")) != std::string::npos ||
        result.err.find("refused the subscription to homeassistant/status") != std::string::npos;
    EXPECT_TRUE(named) << result.err;
    EXPECT_NE(result.err.find("Not authorized"), std::string::npos) << result.err;
}

enum class Secret {
    Config,     // "password =" in the config file
    File,       // a password file the bridge may read
    Credential, // a root-only password file, handed over by systemd as a credential
};

struct Login {
    const char* name;
    const char* password;
    Secret where;
    bool accepted;
};

class BridgeLogin : public BridgeWithBroker, public ::testing::WithParamInterface<Login> {
protected:
    void SetUp() override {} // the broker needs its password file first
};

TEST_P(BridgeLogin, WrongPasswordEndsWithItsExitCode) {
    const Login& row = GetParam();
    const std::string passwords = m_broker.AddUser("bridge", "right-one");
    ASSERT_FALSE(passwords.empty());
    ASSERT_EQ(m_broker.AddUser("probe", "probe-pw"), passwords);
    ASSERT_TRUE(m_broker.Start({"password_file " + passwords})) << m_broker.Output();
    StartSim();
    const std::string config = m_broker.Folder() + "/bridge.conf";
    std::string text = "# room 1\nid = " + m_id + "\nbroker = " + m_broker.Url() +
                       "\nnet = " + m_address + ":" + std::to_string(m_simPort) +
                       "\nuser = bridge\n";
    std::vector<std::string> env = {kScale};
    switch (row.where) {
    case Secret::Config:
        text += std::string("password = ") + row.password + "\n";
        break;
    case Secret::File:
        ASSERT_TRUE(
            WriteFile(m_broker.Folder() + "/secret", std::string(row.password) + "\n", 0600));
        text += "password-file = " + m_broker.Folder() + "/secret\n";
        break;
    case Secret::Credential:
        // The path the man page advises, out of the service's reach; the
        // credential of the same name is what the unit's LoadCredential= gives.
        ASSERT_TRUE(std::filesystem::create_directory(m_broker.Folder() + "/credentials"));
        ASSERT_TRUE(WriteFile(m_broker.Folder() + "/credentials/bridge-room.password",
                              std::string(row.password) + "\n", 0400));
        ASSERT_TRUE(WriteFile(m_broker.Folder() + "/credentials/bridge-room.key", "", 0400));
        text += "password-file = /nonexistent-kx507/bridge-room.password\n";
        env.push_back("CREDENTIALS_DIRECTORY=" + m_broker.Folder() + "/credentials");
        break;
    }
    ASSERT_TRUE(WriteFile(config, text, 0600));
    ASSERT_TRUE(m_bridge.Start(KX507BRIDGE_PATH, {"--config", config}, env));
    if (!row.accepted) {
        const ChildResult result = m_bridge.Wait(kBound);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 3);
        EXPECT_NE(result.err.find("refused the login"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find(row.password), std::string::npos) << "password in the log";
        return;
    }
    m_bridgeRunning = true;
    m_probe.SetLogin("probe", "probe-pw");
    ConnectProbe();
    EXPECT_TRUE(m_probe.WaitForPayload(T("availability"), "online", kBound));
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, BridgeLogin,
    ::testing::Values(Login{"WrongInConfig", "wrong", Secret::Config, false},
                      Login{"WrongInFile", "wrong", Secret::File, false},
                      Login{"WrongAsCredential", "wrong", Secret::Credential, false},
                      Login{"RightInConfig", "right-one", Secret::Config, true},
                      Login{"RightInFile", "right-one", Secret::File, true},
                      Login{"RightAsCredential", "right-one", Secret::Credential, true}),
    [](const ::testing::TestParamInfo<Login>& p) { return std::string(p.param.name); });

struct UnsafeFile {
    const char* name;
    unsigned configMode;
    unsigned passwordFileMode; // 0: no password file, the password in the config
    int exitCode;
};

TEST(BridgeSecrets, SecretsReadableByOthersAreRefusedBeforeAnyConnection) {
    const UnsafeFile rows[] = {
        {"config readable by others", 0644, 0, 2},
        {"config readable by the group", 0640, 0, 2},
        {"password file readable by others", 0600, 0604, 2},
    };
    const std::string dir = MakeTempFolder("kx507-secrets");
    ASSERT_FALSE(dir.empty());
    for (const UnsafeFile& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text = "id = x\nnet = 127.14.0.9\nbroker = mqtt://127.0.0.1:1\nuser = u\n";
        if (row.passwordFileMode != 0) {
            ASSERT_TRUE(WriteFile(dir + "/secret", "pw\n", row.passwordFileMode));
            text += "password-file = " + dir + "/secret\n";
        } else {
            text += "password = pw\n";
        }
        ASSERT_TRUE(WriteFile(dir + "/bridge.conf", text, row.configMode));
        CChildProcess bridge;
        ASSERT_TRUE(bridge.Start(KX507BRIDGE_PATH, {"--config", dir + "/bridge.conf"}, {kScale}));
        const ChildResult result = bridge.Wait(kBound);
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, row.exitCode);
        EXPECT_NE(result.err.find("chmod 600"), std::string::npos) << result.err;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace

namespace {

// A private CA with a certificate for the broker at 127.0.0.1 and one for a
// client, made with the openssl tool in `dir`.
bool MakeCertificates(const std::string& dir) {
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=kx507 test CA", "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt"},
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other CA",
         "-keyout", dir + "/other.key", "-out", dir + "/other.crt"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
         dir + "/server.key", "-out", dir + "/server.csr"},
        {"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey",
         dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir + "/san.ext", "-out",
         dir + "/server.crt"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=bridge", "-keyout",
         dir + "/client.key", "-out", dir + "/client.csr"},
        {"x509", "-req", "-in", dir + "/client.csr", "-CA", dir + "/ca.crt", "-CAkey",
         dir + "/ca.key", "-CAcreateserial", "-days", "2", "-out", dir + "/client.crt"},
    };
    if (!WriteFile(dir + "/san.ext", "subjectAltName=IP:127.0.0.1\n", 0600))
        return false;
    for (const auto& args : steps) {
        const ChildResult result = RunChild("/usr/bin/openssl", args, {}, Ms(60000));
        if (!result.exited || result.exitCode != 0)
            return false;
    }
    return true;
}

struct TlsCase {
    const char* name;
    bool brokerWantsClientCertificate;
    const char* caFile; // in the folder
    bool clientCertificate;
    int exitCode;        // -1: comes online
    const char* logWord; // in the log of an exit
};

class BridgeTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(BridgeTls, MqttsWithTheBrokersCaAndAnOptionalClientCertificate) {
    const TlsCase& row = GetParam();
    CTestBroker broker;
    const std::string dir = broker.Folder();
    ASSERT_TRUE(MakeCertificates(dir));
    const int plainPort = FreeLoopbackPort();
    // TLS on the broker's port; a plain second listener for the watching client.
    ASSERT_TRUE(broker.Start({"cafile " + dir + "/ca.crt", "certfile " + dir + "/server.crt",
                              "keyfile " + dir + "/server.key",
                              std::string("require_certificate ") +
                                  (row.brokerWantsClientCertificate ? "true" : "false"),
                              "listener " + std::to_string(plainPort) + " 127.0.0.1"}))
        << broker.Output();

    kxsim::KxDevice device;
    kxsim::TcpServer sim(device);
    const std::string address = TestAddress();
    ASSERT_TRUE(sim.Start(address, 0));
    CMqttProbe probe;
    ASSERT_TRUE(probe.Connect(plainPort));

    std::vector<std::string> args = {
        "--net",     address + ":" + std::to_string(sim.Port()),
        "--id",      "tls",
        "--broker",  "mqtts://127.0.0.1:" + std::to_string(broker.Port()),
        "--ca-file", dir + "/" + row.caFile};
    if (row.clientCertificate)
        args.insert(args.end(),
                    {"--cert-file", dir + "/client.crt", "--key-file", dir + "/client.key"});
    CChildProcess bridge;
    ASSERT_TRUE(bridge.Start(KX507BRIDGE_PATH, args, {kScale}));
    if (row.exitCode >= 0) {
        const ChildResult result = bridge.Wait(kBound);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, row.exitCode) << result.err;
        EXPECT_NE(result.err.find(row.logWord), std::string::npos) << result.err;
        return;
    }
    EXPECT_TRUE(probe.WaitForPayload("kx507/tls/availability", "online", kBound));
    bridge.Signal(SIGTERM);
    const ChildResult result = bridge.Wait(kBound);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, BridgeTls,
    ::testing::Values(TlsCase{"BrokersCa", false, "ca.crt", false, -1, ""},
                      TlsCase{"ClientCertificate", true, "ca.crt", true, -1, ""},
                      TlsCase{"UnknownCa", false, "other.crt", false, 4, "TLS"},
                      // The file named, not only "Invalid function arguments".
                      TlsCase{"MissingCaFile", false, "missing.crt", false, 4,
                              "missing.crt': No such file or directory"}),
    [](const ::testing::TestParamInfo<TlsCase>& p) { return std::string(p.param.name); });

TEST(BridgeTlsLater, CertificateFailureAfterTheFirstConnectionIsRetried) {
    CTestBroker broker;
    const std::string dir = broker.Folder();
    ASSERT_TRUE(MakeCertificates(dir));
    // A second broker certificate, from a CA the bridge does not trust.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
         dir + "/wrong.key", "-out", dir + "/wrong.csr"},
        {"x509", "-req", "-in", dir + "/wrong.csr", "-CA", dir + "/other.crt", "-CAkey",
         dir + "/other.key", "-CAcreateserial", "-days", "2", "-extfile", dir + "/san.ext", "-out",
         dir + "/wrong.crt"},
    };
    for (const auto& args : steps)
        ASSERT_EQ(RunChild("/usr/bin/openssl", args, {}, Ms(60000)).exitCode, 0);
    const int plainPort = FreeLoopbackPort();
    auto config = [&](const std::string& server) {
        return std::vector<std::string>{"cafile " + dir + "/ca.crt",
                                        "certfile " + dir + "/" + server + ".crt",
                                        "keyfile " + dir + "/" + server + ".key",
                                        "listener " + std::to_string(plainPort) + " 127.0.0.1"};
    };
    ASSERT_TRUE(broker.Start(config("server"))) << broker.Output();
    kxsim::KxDevice device;
    kxsim::TcpServer sim(device);
    const std::string address = TestAddress();
    ASSERT_TRUE(sim.Start(address, 0));
    CChildProcess bridge;
    ASSERT_TRUE(bridge.Start(KX507BRIDGE_PATH,
                             {"--net", address + ":" + std::to_string(sim.Port()), "--id", "tls",
                              "--broker", "mqtts://127.0.0.1:" + std::to_string(broker.Port()),
                              "--ca-file", dir + "/ca.crt"},
                             {kScale}));
    {
        CMqttProbe probe;
        ASSERT_TRUE(probe.Connect(plainPort));
        ASSERT_TRUE(probe.WaitForPayload("kx507/tls/availability", "online", kBound));
    }
    // Restarted with a certificate the bridge refuses: a broker being
    // re-keyed, not a wrong setting. The bridge tries, fails and waits.
    broker.Stop();
    ASSERT_TRUE(broker.Start(config("wrong"))) << broker.Output();
    ASSERT_TRUE(broker.WaitForOutput("New connection from", kBound)) << broker.Output();
    broker.Stop();
    ASSERT_TRUE(broker.Start(config("server"))) << broker.Output();
    CMqttProbe after;
    ASSERT_TRUE(after.Connect(plainPort));
    EXPECT_TRUE(after.WaitForPayload("kx507/tls/availability", "online", Ms(60000)));
    bridge.Signal(SIGTERM);
    const ChildResult result = bridge.Wait(kBound);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// --version names the program and the project's version, before any setting
// is needed or any broker reached.
TEST(BridgeVersion, VersionPrintsTheNameAndTheProjectVersion) {
    const ChildResult result = RunChild(KX507BRIDGE_PATH, {"--version"}, {}, kBound);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, std::string("kx507-bridge ") + KX507_PROJECT_VERSION + "\n");
}

} // namespace
