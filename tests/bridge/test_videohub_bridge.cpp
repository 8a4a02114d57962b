// kx507-bridge as a Videohub router: the real process between a simulated
// switcher, the real mosquitto broker and Videohub clients on loopback TCP.
// Each conversation is a row: a script of what the clients, MQTT and the
// device do, and what each client must receive, in order.
#include "MqttProbe.h"
#include "TestBroker.h"
#include "VideohubClient.h"
#include "bridge/videohub/VideohubBlocks.h"
#include "sim/KxDevice.h"
#include "sim/TcpServer.h"
#include "tests/ctl/ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using Ms = std::chrono::milliseconds;
const Ms kBound(20000);
const char* const kBridgeId = "vh-test";
const char* const kDeviceId = "room";

enum class Do {
    Connect,      // client connects (text: from this source address, NET the row's)
    ConnectMany,  // clients 0..client-1 connect and each gets the whole dump
    Send,         // client sends text
    Expect,       // client receives text, after what it received before
    ExpectClosed, // the server closed the client's connection
    Close,        // client disconnects
    Flood,        // client sends requests without ever reading, until dropped
    MqttSet,      // text published on the set topic
    ExpectError,  // the error topic's last report holds text
    ExpectState,  // the state topic says text
    DeviceOff,    // the simulated switcher stops serving
    DeviceOn,     // ... and serves again
    DeviceSilent, // it stops answering (the link gives up later)
    Restart,      // the bridge is stopped and started with the same files
    Config,       // the section's extra lines become text (written, not yet read)
    ExpectLog,    // the bridge is stopped; its log holds text
};

struct Step {
    Do what;
    int client = 0;
    std::string text;
};

struct Conversation {
    const char* name;
    std::string section; // extra lines of the switcher's section
    std::vector<Step> steps;
};

std::string Dump(const std::string& present) {
    return VideohubPreamble() + present;
}

// Every block after the device block, with these labels and this route.
std::string State(const std::string& a, const std::string& b, const std::string& c,
                  const std::string& lock, const std::string& route) {
    return VideohubItemsBlock(VideohubBlock::InputLabels, {{0, a}, {1, b}}) +
           VideohubItemsBlock(VideohubBlock::OutputLabels, {{0, c}}) +
           VideohubItemsBlock(VideohubBlock::Locks, {{0, lock}}) +
           VideohubItemsBlock(VideohubBlock::Routing, {{0, route}});
}

std::string Device(bool present, const std::string& name = kDeviceId) {
    VideohubDeviceInfo info;
    info.present = present;
    info.modelName = "KX507 Switcher";
    info.friendlyName = name;
    info.uniqueId = VideohubUniqueId(kBridgeId, kDeviceId);
    return VideohubDeviceBlock(info);
}

const std::string kFullDump =
    Dump(Device(true)) + State("A", "B", "C", "U", "0") + VideohubEndPrelude();
const std::string kAck = "ACK\n\n";
const std::string kNak = "NAK\n\n";
const std::string kRouteA = "VIDEO OUTPUT ROUTING:\n0 0\n\n";
const std::string kRouteB = "VIDEO OUTPUT ROUTING:\n0 1\n\n";
const std::string kLock = "VIDEO OUTPUT LOCKS:\n0 O\n\n";

// Two clients connected, each with its dump, then the rest.
std::vector<Step> TwoClients(std::vector<Step> rest) {
    std::vector<Step> steps = {{Do::Connect, 0, ""},
                               {Do::Connect, 1, ""},
                               {Do::Expect, 0, kFullDump},
                               {Do::Expect, 1, kFullDump}};
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
}

const Conversation kConversations[] = {
    {"DumpInTheProtocolsOrder",
     "name = Studio 1\ninput-a = Camera\ninput-b = Play out\noutput = Stream\n",
     {{Do::Connect, 0, ""},
      {Do::Expect, 0,
       Dump(Device(true, "Studio 1")) + State("Camera", "Play out", "Stream", "U", "0") +
           VideohubEndPrelude()}}},
    {"RouteIsAckedSwitchedAndPushedToEveryClient", "",
     TwoClients({{Do::Send, 0, kRouteB},
                 {Do::Expect, 0, kAck + kRouteB},
                 {Do::Expect, 1, kRouteB},
                 {Do::ExpectState, 0, "B"},
                 {Do::Send, 1, kRouteA},
                 {Do::Expect, 1, kAck + kRouteA},
                 {Do::Expect, 0, kRouteA}})},
    {"ARouteAlreadySetIsAnsweredWithTheRouting",
     "",
     {{Do::Connect, 0, ""},
      {Do::Expect, 0, kFullDump},
      {Do::Send, 0, kRouteA},
      {Do::Expect, 0, kAck + kRouteA}}},
    {"AChangeFromMqttIsPushed",
     "",
     {{Do::Connect, 0, ""},
      {Do::Expect, 0, kFullDump},
      {Do::MqttSet, 0, "B"},
      {Do::Expect, 0, kRouteB}}},
    {"DeviceOfflineThenOnline",
     "",
     {{Do::Connect, 0, ""},
      {Do::Expect, 0, kFullDump},
      {Do::DeviceOff, 0, ""},
      {Do::Expect, 0, Device(false)},
      {Do::Send, 0, kRouteB + "INPUT LABELS:\n\n" + "PING:\n\n"},
      {Do::Expect, 0, kNak + kNak + kAck},
      // A client that comes now hears only that the device is absent.
      {Do::Connect, 1, ""},
      {Do::Expect, 1, Dump(Device(false))},
      {Do::DeviceOn, 0, ""},
      {Do::Expect, 0, Device(true) + State("A", "B", "C", "U", "0")},
      {Do::Expect, 1, Device(true) + State("A", "B", "C", "U", "0") + VideohubEndPrelude()},
      {Do::Send, 1, kRouteB},
      {Do::Expect, 1, kAck + kRouteB}}},
    {"ASwitchNeverConfirmedShowsTheRealPathAndTheError",
     "",
     {{Do::Connect, 0, ""},
      {Do::Expect, 0, kFullDump},
      {Do::DeviceSilent, 0, ""},
      {Do::Send, 0, kRouteB},
      {Do::Expect, 0, kAck + kRouteA + Device(false)},
      {Do::ExpectError, 0, "\"topic\":\"videohub\""}}},
    {"RenameIsPushedAndKeptAcrossARestart", "",
     TwoClients(
         {{Do::Send, 0, "INPUT LABELS:\n1 Play out\n\nOUTPUT LABELS:\n0 Stream\n\n"},
          {Do::Expect, 0,
           kAck + "INPUT LABELS:\n1 Play out\n\n" + kAck + "OUTPUT LABELS:\n0 Stream\n\n"},
          {Do::Expect, 1, "INPUT LABELS:\n1 Play out\n\nOUTPUT LABELS:\n0 Stream\n\n"},
          {Do::Restart, 0, ""},
          {Do::Connect, 0, ""},
          {Do::Expect, 0, Dump(Device(true)) + State("A", "Play out", "Stream", "U", "0")}})},
    {"TheConfigsLabelWinsWhenChangedInTheFile",
     "input-b = Camera 2\n",
     {{Do::Connect, 0, ""},
      {Do::Expect, 0, Dump(Device(true)) + State("A", "Camera 2", "C", "U", "0")},
      {Do::Send, 0, "INPUT LABELS:\n1 Play out\n\n"},
      {Do::Expect, 0, kAck + "INPUT LABELS:\n1 Play out\n\n"},
      {Do::Config, 0, "input-b = Camera 3\n"},
      {Do::Restart, 0, ""},
      {Do::Connect, 0, ""},
      {Do::Expect, 0, Dump(Device(true)) + State("A", "Camera 3", "C", "U", "0")}}},
    {"LockHeldAgainstOthersNotMqttAndReleasedByDisconnect", "",
     TwoClients({{Do::Send, 0, kLock},
                 {Do::Expect, 0, kAck + "VIDEO OUTPUT LOCKS:\n0 O\n\n"},
                 {Do::Expect, 1, "VIDEO OUTPUT LOCKS:\n0 L\n\n"},
                 {Do::Send, 1,
                  kRouteB + "VIDEO OUTPUT LOCKS:\n0 U\n\n" + kLock + "VIDEO OUTPUT LOCKS:\n\n"},
                 {Do::Expect, 1, kNak + kNak + kNak + kAck + "VIDEO OUTPUT LOCKS:\n0 L\n\n"},
                 // The owner routes; MQTT is not held by the panels' lock.
                 {Do::Send, 0, kRouteB},
                 {Do::Expect, 0, kAck + kRouteB},
                 {Do::Expect, 1, kRouteB},
                 {Do::MqttSet, 0, "A"},
                 {Do::Expect, 0, kRouteA},
                 {Do::Expect, 1, kRouteA},
                 {Do::Close, 0, ""},
                 {Do::Expect, 1, "VIDEO OUTPUT LOCKS:\n0 U\n\n"},
                 {Do::Send, 1, kRouteB},
                 {Do::Expect, 1, kAck + kRouteB}})},
    {"UnlockAndForcedUnlock", "",
     TwoClients({{Do::Send, 0, kLock},
                 {Do::Expect, 1, "VIDEO OUTPUT LOCKS:\n0 L\n\n"},
                 {Do::Send, 0, "VIDEO OUTPUT LOCKS:\n0 U\n\n"},
                 {Do::Expect, 1, "VIDEO OUTPUT LOCKS:\n0 U\n\n"},
                 {Do::Send, 0, kLock},
                 {Do::Expect, 1, "VIDEO OUTPUT LOCKS:\n0 L\n\n"},
                 {Do::Send, 1, "VIDEO OUTPUT LOCKS:\n0 F\n\n"},
                 {Do::Expect, 1, kAck + "VIDEO OUTPUT LOCKS:\n0 U\n\n"},
                 {Do::Expect, 0,
                  kAck + "VIDEO OUTPUT LOCKS:\n0 O\n\n" + kAck + "VIDEO OUTPUT LOCKS:\n0 U\n\n" +
                      kAck + "VIDEO OUTPUT LOCKS:\n0 O\n\nVIDEO OUTPUT LOCKS:\n0 U\n\n"}})},
    {"PingAndEmptyRequestsAndEveryNak",
     "",
     {{Do::Connect, 0, ""},
      {Do::Expect, 0, kFullDump},
      {Do::Send, 0, "PING:\n\n"},
      {Do::Expect, 0, kAck},
      {Do::Send, 0, "VIDEO OUTPUT ROUTING:\n\nINPUT LABELS:\n\nVIDEOHUB DEVICE:\n\n"},
      {Do::Expect, 0, kAck + kRouteA + kAck + "INPUT LABELS:\n0 A\n1 B\n\n" + kAck + Device(true)},
      {Do::Send, 0,
       "VIDEO OUTPUT ROUTING:\n0 2\n\n"        // input out of range
       "VIDEO OUTPUT ROUTING:\n1 0\n\n"        // output out of range
       "VIDEO OUTPUT ROUTING:\n0\n\n"          // malformed
       "VIDEO OUTPUT LOCKS:\n0 X\n\n"          // no such lock letter
       "INPUT LABELS:\n5 X\n\n"                // label out of range
       "VIDEO MONITORING OUTPUT ROUTING:\n\n"  // a block this router has not
       "CONFIGURATION:\nTake Mode: true\n\n"   // unknown block
       "0 1\n\n"                               // no header
       "VIDEO OUTPUT ROUTING:\n0 \x01\x02\n\n" // binary bytes
       "INPUT LABELS:\n0 " +
           std::string(5000, 'x') +
           "\n\n" // a line over 4 KiB
           "PING:\n\n"},
      {Do::Expect, 0, kNak + kNak + kNak + kNak + kNak + kNak + kNak + kNak + kNak + kNak + kAck},
      // None of them changed anything.
      {Do::Send, 0, "VIDEO OUTPUT ROUTING:\n\n"},
      {Do::Expect, 0, kAck + kRouteA}}},
    {"ThirtyTwoClientsAllGetTheDumpAndThePush",
     "",
     {{Do::ConnectMany, 32, ""},
      {Do::Send, 7, kRouteB},
      {Do::Expect, 0, kRouteB},
      {Do::Expect, 31, kRouteB},
      {Do::Expect, 7, kAck + kRouteB}}},
    {"AClientThatStopsReadingIsDroppedAndHoldsUpNoOther", "",
     TwoClients({{Do::Flood, 1, "VIDEOHUB DEVICE:\n\n"},
                 {Do::Send, 0, kRouteB},
                 {Do::Expect, 0, kAck + kRouteB},
                 {Do::Send, 0, "PING:\n\n"},
                 {Do::Expect, 0, kAck},
                 {Do::ExpectLog, 0, " dropped: it does not read what it is sent ("}})},
    {"AllowListRefusesOtherClients",
     "videohub-allow = 192.0.2.0/24, NET9\n",
     {{Do::Connect, 0, ""},
      {Do::ExpectClosed, 0, ""},
      {Do::Connect, 1, "NET9"},
      {Do::Expect, 1, kFullDump},
      {Do::ExpectLog, 0, " refused: not allowed"}}},
};

class VideohubBridge : public ::testing::TestWithParam<Conversation> {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_broker.Start()) << m_broker.Output();
        ASSERT_FALSE(m_dir.empty());
        // One address pair per row: the switcher on .1, the server on .2.
        std::size_t row = 0;
        while (std::string(kConversations[row].name) != GetParam().name)
            ++row;
        m_net = "127.47." + std::to_string(row + 1) + ".";
        m_simAddress = m_net + "1";
        ASSERT_TRUE(m_server.Start(m_simAddress, 0)) << m_server.Error();
        m_simPort = m_server.Port();
        m_section = GetParam().section;
    }

    void TearDown() override {
        if (m_running) {
            const ChildResult result = StopBridge();
            EXPECT_EQ(result.exitCode, 0) << result.err;
        }
        if (HasFailure())
            std::fprintf(stderr, "the bridge's log:\n%s", m_log.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    void WriteConfig() {
        const std::string text = "broker = " + m_broker.Url() + "\nbridge-id = " + kBridgeId +
                                 "\nstate-dir = " + m_dir + "\n\n[device " + kDeviceId +
                                 "]\nnet = " + m_simAddress + ":" + std::to_string(m_simPort) +
                                 "\nvideohub = " + m_net + "2:9990\n" + Net(m_section);
        ASSERT_TRUE(WriteFile(m_dir + "/bridge.conf", text, 0600));
    }

    // mqttOnline: wait for the switcher's availability on the broker too.
    void StartBridge(bool mqttOnline = true) {
        WriteConfig();
        ASSERT_TRUE(m_bridge.Start(KX507BRIDGE_PATH, {"--config", m_dir + "/bridge.conf"},
                                   {"KX507_TIME_SCALE=0.2"}));
        m_running = true;
        if (mqttOnline) {
            ASSERT_TRUE(m_probe.WaitForPayload(Topic("availability"), "online", kBound));
        }
        // The server has heard that the device is there once a client got
        // the end of the dump: the rows' first dump then says present. From
        // .9, which the allow-list row lets in.
        CVideohubClient ready;
        ASSERT_TRUE(ready.Connect(m_net + "2", 9990, kBound, m_net + "9"));
        ASSERT_TRUE(ready.WaitFor(VideohubEndPrelude(), kBound)) << ready.Unread();
    }

    ChildResult StopBridge() {
        m_bridge.Signal(SIGTERM);
        m_running = false;
        ChildResult result = m_bridge.Wait(kBound);
        m_log += result.err;
        return result;
    }

    // NET in a row's text: this row's addresses.
    std::string Net(std::string text) const {
        for (std::size_t at = text.find("NET"); at != std::string::npos; at = text.find("NET"))
            text.replace(at, 3, m_net);
        return text;
    }

    static std::string Topic(const char* leaf) {
        return std::string("kx507/") + kDeviceId + "/" + leaf;
    }

    CVideohubClient& Client(int index) {
        while (m_clients.size() <= static_cast<std::size_t>(index))
            m_clients.push_back(std::make_unique<CVideohubClient>());
        return *m_clients[static_cast<std::size_t>(index)];
    }

    void Run(const Step& step) {
        CVideohubClient& client = Client(step.client);
        const std::string where = m_net + "2";
        switch (step.what) {
        case Do::Connect:
            ASSERT_TRUE(client.Connect(where, 9990, kBound, Net(step.text)));
            return;
        case Do::ConnectMany:
            for (int i = 0; i < step.client; ++i) {
                ASSERT_TRUE(Client(i).Connect(where, 9990, kBound)) << i;
                ASSERT_TRUE(Client(i).WaitFor(kFullDump, kBound)) << i << Client(i).Unread();
            }
            return;
        case Do::Send:
            ASSERT_TRUE(client.Send(step.text));
            return;
        case Do::Expect:
            ASSERT_TRUE(client.WaitFor(step.text, kBound))
                << "client " << step.client << " expected:\n"
                << step.text << "\ngot:\n"
                << client.Unread();
            return;
        case Do::ExpectClosed:
            ASSERT_TRUE(client.WaitClosed(kBound));
            EXPECT_EQ(client.Unread(), "");
            return;
        case Do::Close:
            client.Close();
            return;
        case Do::Flood:
            Flood(client, step.text);
            return;
        case Do::MqttSet:
            ASSERT_TRUE(m_probe.Publish(Topic("set"), step.text));
            return;
        case Do::ExpectError:
            // Any report: another one may follow (the reopen's).
            ASSERT_TRUE(m_probe.WaitFor([&] {
                for (const ProbeMessage& m : m_probe.On(Topic("error")))
                    if (m.payload.find(step.text) != std::string::npos)
                        return true;
                return false;
            }));
            return;
        case Do::ExpectState:
            ASSERT_TRUE(m_probe.WaitForPayload(Topic("state"), step.text, kBound));
            return;
        case Do::DeviceOff:
            m_server.Stop();
            return;
        case Do::DeviceOn:
            ASSERT_TRUE(m_server.Start(m_simAddress, m_simPort)) << m_server.Error();
            return;
        case Do::DeviceSilent: {
            kxsim::Faults faults = m_device.GetFaults();
            faults.silent = true;
            m_device.SetFaults(faults);
            return;
        }
        case Do::Restart:
            for (auto& c : m_clients)
                c->Close();
            // Ready again once a client gets the dump's end (StartBridge);
            // the broker's stale "online" says nothing here.
            StopBridge();
            StartBridge(false);
            return;
        case Do::Config:
            m_section = step.text;
            return;
        case Do::ExpectLog:
            StopBridge();
            EXPECT_NE(m_log.find(step.text), std::string::npos) << m_log;
            return;
        }
    }

    // Requests sent, replies never read, until the server drops the client.
    void Flood(CVideohubClient& client, const std::string& request) {
        std::string burst;
        while (burst.size() < 64 * 1024)
            burst += request;
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t n =
                send(client.Fd(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break; // reset by the server: dropped
            if (n < 0) {
                pollfd fd{client.Fd(), POLLOUT, 0};
                poll(&fd, 1, 100);
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now(), end) << "the non-reading client was kept";
    }

    CTestBroker m_broker;
    std::string m_dir = MakeTempFolder("kx507-videohub");
    std::string m_net;
    std::string m_simAddress;
    int m_simPort = 0;
    std::string m_section;
    kxsim::KxDevice m_device;
    kxsim::TcpServer m_server{m_device};
    CChildProcess m_bridge;
    bool m_running = false;
    std::string m_log; // the bridge's stderr of every run that ended
    CMqttProbe m_probe;
    std::vector<std::unique_ptr<CVideohubClient>> m_clients;
};

TEST_P(VideohubBridge, Conversation) {
    ASSERT_TRUE(m_probe.Connect(m_broker.Port()));
    StartBridge();
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        Run(GetParam().steps[i]);
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, VideohubBridge, ::testing::ValuesIn(kConversations),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
