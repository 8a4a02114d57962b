// kx507ctl as a process against the device simulator (served from this test
// on its own loopback address), with the link times at 1/20.
#include "ChildProcess.h"

#include "links/FailureCause.h"
#include "sim/KxDevice.h"
#include "sim/PtyServer.h"
#include "sim/TcpServer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Ms = std::chrono::milliseconds;
using kxsim::KxDevice;

const Ms kBound(20000); // no run may hang the suite

class CtlProcess : public ::testing::Test {
protected:
    void StartSim(const std::string& address) {
        m_address = address;
        ASSERT_TRUE(m_server.Start(address, 0)) << m_server.Error();
    }
    std::vector<std::string> Env(const char* scale = "0.05") const {
        return {std::string("KX507_TIME_SCALE=") + scale,
                "KX507_NET_PORT=" + std::to_string(m_server.Port())};
    }
    ChildResult Ctl(std::vector<std::string> args, const char* scale = "0.05") {
        args.insert(args.begin(), {"--net", m_address});
        return RunChild(KX507CTL_PATH, args, Env(scale), kBound);
    }
    void TearDown() override { m_server.Stop(); }

    KxDevice m_device;
    kxsim::TcpServer m_server{m_device};
    std::string m_address;
};

TEST_F(CtlProcess, StatusPrintsThePathAndTheRole) {
    StartSim("127.0.43.1");
    struct Case {
        int path;
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {0, {"status"}, "A<->C状态，主机状态\n"},
        {1, {"--lang", "en", "status"}, "B<->C status, Host status\n"},
        {1, {"--json", "status"}, "{\"command\":\"status\",\"path\":\"B<->C\",\"host\":true}\n"},
        {0,
         {"--json", "--lang=en", "status"},
         "{\"command\":\"status\",\"path\":\"A<->C\",\"host\":true}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        m_device.SetPath(c.path);
        const ChildResult r = Ctl(c.args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(m_device.Path(), c.path);
    }
    EXPECT_EQ(m_device.GetCounters().sets, 0) << "looking never switches";
}

TEST_F(CtlProcess, SwitchAndToggleSetThePathOnlyWhenItDiffers) {
    StartSim("127.0.43.2");
    struct Step {
        std::vector<std::string> args;
        int pathAfter;
        int newSets;
        std::string out;
    };
    const Step steps[] = {
        {{"--json", "switch", "b"},
         1,
         1,
         "{\"command\":\"switch\",\"path\":\"B<->C\",\"host\":true,\"changed\":true}\n"},
        {{"--json", "switch", "b"},
         1,
         0,
         "{\"command\":\"switch\",\"path\":\"B<->C\",\"host\":true,\"changed\":false}\n"},
        {{"toggle"}, 0, 1, "A<->C状态，主机状态（已切换）\n"},
        {{"--lang", "en", "switch", "a"},
         0,
         0,
         "A<->C status, Host status (already set, not switched)\n"},
        {{"--lang", "en", "toggle"}, 1, 1, "B<->C status, Host status (switched)\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.out);
        const int setsBefore = m_device.GetCounters().sets;
        const ChildResult r = Ctl(s.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(m_device.Path(), s.pathAfter);
        EXPECT_EQ(m_device.GetCounters().sets - setsBefore, s.newSets);
    }
}

TEST_F(CtlProcess, VersionPrintsTheTextAndTheVerdict) {
    StartSim("127.0.43.3");
    struct Case {
        const char* version;
        bool host;
        int exitCode;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"QZ-DV1.02", true, 0, "机器版本: QZ-DV1.02，兼容\n", ""},
        {"QZ-DV0.50", true, 3, "机器版本: QZ-DV0.50，机器版本过低\n",
         "机器版本比PC软件版本号低，只有版本号为“DO-ZI1.00到DO-ZI1."
         "99”之间的机器才能和该版本的PC软件"
         "连接.\n"},
        {"QZ-DV4.10", true, 3, "机器版本: QZ-DV4.10，机器版本过高\n",
         "PC软件版本比机器版本号低，只有版本号为“QZ-SV4.00到QZ-SV4."
         "99”之间的PC软件才能和该版本的机器"
         "连接.\n"},
        {"DO-ZI1.02", true, 3, "机器版本: DO-ZI1.02，无法识别\n",
         "机器版本无法识别，不能和该版本的PC软件连接.\n"},
        {"QZ-DV2.00", false, 4, "机器版本: QZ-DV2.00，兼容\n", "PC不能连接从机！\n"},
        {"QZ-DV\"\x01", true, 3, "机器版本: QZ-DV\"?，机器版本过低\n",
         "机器版本比PC软件版本号低，只有版本号为“DO-ZI1.00到DO-ZI1."
         "99”之间的机器才能和该版本的PC软件"
         "连接.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        m_device.SetVersionText(c.version);
        m_device.SetHost(c.host);
        const ChildResult r = Ctl({"version"});
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // The JSON form escapes what the device sent.
    m_device.SetHost(true);
    const ChildResult r = Ctl({"--json", "--lang", "en", "version"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "{\"command\":\"version\",\"version\":\"QZ-DV\\\"?\",\"verdict\":1,"
                     "\"host\":true}\n"
                     "{\"command\":\"version\",\"error\":\"version\",\"exit\":3,\"verdict\":1,"
                     "\"message\":\"If device version is lower than the software version, only "
                     "the device at version, DO-ZI1.00 to DO-ZI1.99, can be connected with this "
                     "software.\"}\n");
}

// ADDRESS:PORT, as the simulator prints it: the port given wins over the
// environment's.
TEST_F(CtlProcess, NetTakesAnAddressWithItsPort) {
    StartSim("127.45.1.1");
    m_device.SetPath(1);
    const std::string where = m_address + ":" + std::to_string(m_server.Port());
    for (const char* envPort : {"KX507_NET_PORT=1", "KX507_TIME_SCALE=0.05"}) {
        SCOPED_TRACE(envPort);
        const ChildResult r = RunChild(KX507CTL_PATH, {"--lang", "en", "--net", where, "status"},
                                       {"KX507_TIME_SCALE=0.05", envPort}, kBound);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "B<->C status, Host status\n");
    }
}

// --trace: one line per frame on stderr, in the order they went over the wire.
// The link's name and code: "net" 3, "serial" 1.
void ExpectTraceOfAConnectAndASwitch(const ChildResult& r, const std::string& link, int code) {
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\"command\":\"switch\",\"path\":\"B<->C\",\"host\":true,\"changed\":true}\n")
        << "the trace stays off standard output";

    struct Frame {
        std::string direction, hex, decoding;
    };
    std::vector<Frame> frames;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        // "HH:MM:SS.mmm LINK DIR HEX | DECODING"
        ASSERT_GT(line.size(), 13u) << line;
        for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 9u, 10u, 11u})
            ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
        ASSERT_EQ(line.substr(2, 1) + line.substr(5, 1) + line.substr(8, 1) + line.substr(12, 1),
                  "::. ")
            << line;
        const std::string rest = line.substr(13);
        ASSERT_EQ(rest.rfind(link + " ", 0), 0u) << line;
        const std::string direction = rest.substr(link.size() + 1, 2);
        ASSERT_TRUE(direction == "->" || direction == "<-") << line;
        const std::size_t bar = rest.find(" | ");
        ASSERT_NE(bar, std::string::npos) << line;
        const std::string hex = rest.substr(link.size() + 4, bar - link.size() - 4);
        for (std::size_t i = 0; i < hex.size(); ++i) {
            const char c = hex[i];
            ASSERT_TRUE(i % 3 == 2 ? c == ' ' : (std::isdigit(c) || (c >= 'A' && c <= 'F')))
                << line;
        }
        frames.push_back({direction, hex, rest.substr(bar + 3)});
    }
    const std::string onLink = ", link " + std::to_string(code) + ", ";
    // The decodings that must appear, in this order (polls may come between).
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"->", "query version" + onLink}, {"<-", "data version" + onLink},
        {"->", "query state" + onLink},   {"<-", "data state" + onLink},
        {"->", "set state" + onLink},     {"<-", "set ack" + onLink},
        {"->", "query state" + onLink},   {"<-", "data state" + onLink},
    };
    const std::string linkByte = " 0" + std::to_string(code) + " ";
    std::size_t next = 0;
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.direction + " " + f.hex + " | " + f.decoding);
        EXPECT_NE(f.decoding.find(", check ok"), std::string::npos);
        EXPECT_EQ(f.hex.rfind(f.direction == "->" ? "5A 5A 5A AE A" : "5A 5A 5A AE 5", 0), 0u);
        EXPECT_EQ(f.hex.substr(14, 4), linkByte) << "byte 5 is the link";
        // The decoded length matches the bytes shown: 14 bytes around the payload.
        const std::size_t length = std::stoul(f.decoding.substr(f.decoding.find("length ") + 7));
        EXPECT_EQ(f.hex.size(), (length + 14) * 3 - 1);
        if (next < expected.size() && f.direction == expected[next].first &&
            f.decoding.rfind(expected[next].second, 0) == 0)
            ++next;
    }
    EXPECT_EQ(next, expected.size()) << r.err;
    EXPECT_NE(r.err.find("length 15: \"QZ-DV1.02\", host, check ok"), std::string::npos)
        << "the version reply's text";
    EXPECT_NE(r.err.find("| set state" + onLink), std::string::npos);
    EXPECT_NE(r.err.find("length 15: B<->C, host, check ok"), std::string::npos)
        << "the set request carries the new path";
}

TEST_F(CtlProcess, TraceShowsEveryFrameOfAConnectAndASwitch) {
    StartSim("127.0.43.7");
    m_device.SetPath(0);
    ExpectTraceOfAConnectAndASwitch(Ctl({"--trace", "--json", "switch", "b"}), "net", 3);
}

TEST(CtlProcessPty, TraceShowsEveryFrameOfAConnectAndASwitch) {
    KxDevice device;
    kxsim::PtyServer server(device);
    ASSERT_TRUE(server.Start()) << server.Error();
    const ChildResult r = RunChild(
        KX507CTL_PATH, {"--serial", server.SlavePath(), "--trace", "--json", "switch", "b"},
        {"KX507_TIME_SCALE=0.05"}, kBound);
    ExpectTraceOfAConnectAndASwitch(r, "serial", 1);
    server.Stop();
}

// Every way a command can fail, with its exit code and its one error line.
TEST_F(CtlProcess, FailuresEndWithTheirExitCode) {
    StartSim("127.0.43.4");
    struct Case {
        const char* name;
        std::function<void(KxDevice&)> setup;
        std::vector<std::string> args;
        const char* scale;
        int exitCode;
        std::string out; // JSON line
    };
    const Case cases[] = {
        {"incompatible",
         [](KxDevice& d) { d.SetVersionText("QZ-DV5.00"); },
         {"--json", "--lang", "en", "status"},
         "0.05",
         3,
         "{\"command\":\"status\",\"error\":\"version\",\"exit\":3,\"verdict\":2,\"message\":"
         "\"If software version is lower than the device version, only the software at version, "
         "QZ-SV5.00 to QZ-SV5.99, can be connected with this device.\"}\n"},
        {"slave",
         [](KxDevice& d) { d.SetHost(false); },
         {"--json", "switch", "b"},
         "0.05",
         4,
         "{\"command\":\"switch\",\"error\":\"slave\",\"exit\":4,\"message\":\"PC不能连接从机！\"}"
         "\n"},
        // The link gives up long before the time-out.
        {"silent",
         [](KxDevice& d) { d.SetFaults(kxsim::Faults{.silent = true}); },
         {"--json", "--timeout", "20", "status"},
         "0.05",
         5,
         "{\"command\":\"status\",\"error\":\"lost\",\"exit\":5,\"message\":\"与机器的连接已断开"
         "：连接打开后机器没有任何应答\"}\n"},
        {"refused set",
         [](KxDevice& d) { d.SetFaults(kxsim::Faults{.refuseSets = true}); },
         {"--json", "--lang", "en", "--timeout", "20", "switch", "b"},
         "0.05",
         5,
         "{\"command\":\"switch\",\"error\":\"lost\",\"exit\":5,\"message\":\"The link to the "
         "device was lost\"}\n"},
        // A slower link: the time-out comes first.
        {"time-out",
         [](KxDevice& d) { d.SetFaults(kxsim::Faults{.silent = true}); },
         {"--json", "--timeout", "0.3", "status"},
         "0.2",
         5,
         "{\"command\":\"status\",\"error\":\"timeout\",\"exit\":5,\"message\":\"等待机器超时"
         "：连接打开后机器没有任何应答\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_device.SetFaults(kxsim::Faults{});
        m_device.SetHost(true);
        m_device.SetPath(0);
        m_device.SetVersionText("QZ-DV1.02");
        c.setup(m_device);
        const ChildResult r = Ctl(c.args, c.scale);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(m_device.Path(), 0) << "never switched";
    }
}

TEST(CtlProcessNoDevice, BadTargetsAndUsage) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int exitCode;
        std::string out;
        std::string err;
    };
    // A regular file where a port was meant: this program's own file.
    const std::string file = KX507CTL_PATH;
    const Case cases[] = {
        {{"--net", "1.2.3", "status"},
         {},
         2,
         "",
         "不能打开WIFI网络: 1.2.3: 不是点分 IPv4 地址: 1.2.3；请输入以点分隔的四个 0 到 255 "
         "的数字\n"},
        {{"--lang", "en", "--net", "127.0.0.1\n", "status"},
         {},
         2,
         "",
         "Unable to Open WIFI: 127.0.0.1 : not a dotted IPv4 address: 127.0.0.1 ; give four "
         "numbers of 0 to 255 separated by dots\n"},
        {{"--lang", "en", "--net", "300.1.1.1", "status"},
         {},
         2,
         "",
         "Unable to Open WIFI: 300.1.1.1: not an IPv4 address: 300.1.1.1; each of the four "
         "numbers is 0 to 255\n"},
        {{"--lang", "en", "--net", "kx507.local:8899", "status"},
         {},
         2,
         "",
         "Unable to Open WIFI: kx507.local: names are not looked up: kx507.local; give the "
         "device's IPv4 address (such as 127.0.0.1)\n"},
        {{"--json", "--net", "localhost", "version"},
         {},
         2,
         "{\"command\":\"version\",\"error\":\"address\",\"exit\":2,\"message\":"
         "\"不能打开WIFI网络\","
         "\"target\":\"localhost\",\"cause\":\"不查询名称: localhost；请输入机器的 IPv4 地址（如 "
         "127.0.0.1）\"}\n",
         ""},
        {{"--lang", "en", "--net", "127.0.0.1:http", "status"},
         {},
         1,
         "",
         "kx507ctl: the port must be a number from 1 to 65535: 127.0.0.1:http (see kx507ctl "
         "--help)\n"},
        {{"--net", "127.0.0.1:65536", "status"},
         {},
         1,
         "",
         "kx507ctl: 端口必须是 1 到 65535 的数字: 127.0.0.1:65536（参见 kx507ctl --help）\n"},
        {{"--serial", "../../etc/passwd", "status"},
         {},
         2,
         "",
         "不能打开串口: ../../etc/passwd: 没有该串口: ../../etc/passwd" +
             SerialPortNameHint(false) + "\n"},
        {{"--lang", "en", "--serial", file, "status"},
         {},
         2,
         "",
         "Unable to Open COM-Port: " + file + ": not a terminal: " + file + " is a regular file" +
             SerialPortNameHint(true) + "\n"},
        {{"--lang", "en", "--serial", "kx507-no-such-port", "toggle"},
         {},
         2,
         "",
         "Unable to Open COM-Port: kx507-no-such-port: no such device: /dev/kx507-no-such-port; "
         "check the name, or plug the adapter in\n"},
        {{"--serial", "", "status"}, {}, 2, "", "不能打开串口: 没有串口名\n"},
        {{"status"},
         {},
         1,
         "",
         "kx507ctl: 需要 --serial NAME、--usb 或 --net ADDRESS（参见 kx507ctl --help）\n"},
        {{"--lang", "en", "--usb", "switch", "c"},
         {},
         1,
         "",
         "kx507ctl: switch needs a or b (see kx507ctl --help)\n"},
        {{"--net", "127.0.0.1", "status"},
         {"KX507_TIME_SCALE=fast"},
         1,
         "",
         "kx507ctl: KX507_TIME_SCALE must be a number above 0, at most 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ChildResult r = RunChild(KX507CTL_PATH, c.args, c.env, kBound);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    const ChildResult help = RunChild(KX507CTL_PATH, {"--lang", "en", "--help"}, {}, kBound);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: kx507ctl", 0), 0u);
}

// This machine has no USB devices; where HID devices exist one of them could
// be a KX507, so the case is left out there.
TEST(CtlProcessNoDevice, UsbWithoutTheDeviceCannotOpen) {
    if (std::filesystem::exists("/dev/hidraw0"))
        GTEST_SKIP() << "HID devices present";
    const ChildResult r = RunChild(KX507CTL_PATH, {"--usb", "--json", "status"}, {}, kBound);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out,
              "{\"command\":\"status\",\"error\":\"open\",\"exit\":2,\"message\":\"不能打开USB\","
              "\"cause\":\"没有找到 USB 设备 0483:5750 release 2.00；请插上切换器\"}\n")
        << "the cause in the message's language";
    const ChildResult en =
        RunChild(KX507CTL_PATH, {"--lang", "en", "--usb", "--json", "status"}, {}, kBound);
    EXPECT_EQ(
        en.out,
        "{\"command\":\"status\",\"error\":\"open\",\"exit\":2,\"message\":\"Unable to Open "
        "USB\",\"cause\":\"no USB device 0483:5750 release 2.00 found; plug the switcher in\"}\n");
}

TEST(CtlProcessNoDevice, CodesNeedNoDevice) {
    const ChildResult json = RunChild(KX507CTL_PATH, {"--json", "codes"}, {}, kBound);
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_EQ(json.out,
              "{\"command\":\"codes\",\"index\":0,\"item\":\"状态查询\",\"code\":\"6a 6a 6a 01 01 "
              "01\",\"return\":\"6a 6a 6a 01 N1 N2\",\"legend\":\"返回代码   N1:  "
              "00:主机状态，01:从机状态    N2:  00:A<->C   01:B<->C\"}\n"
              "{\"command\":\"codes\",\"index\":1,\"item\":\"A<->C状态\",\"code\":\"6a 6a 6a 02 00 "
              "00\",\"return\":\"6a 6a 6a 02 00 00\"}\n"
              "{\"command\":\"codes\",\"index\":2,\"item\":\"B<->C状态\",\"code\":\"6a 6a 6a 02 00 "
              "01\",\"return\":\"6a 6a 6a 02 00 00\"}\n");
    const ChildResult text = RunChild(KX507CTL_PATH, {"--lang", "en", "codes"}, {}, kBound);
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.out, "command Status query\n"
                        "  Central control code: 6a 6a 6a 01 01 01\n"
                        "  Return code: 6a 6a 6a 01 N1 N2\n"
                        "  Return code N1:00:Host status ,01:Slave status    N2:00:A<->C   "
                        "01:B<->C\n"
                        "A<->C status\n"
                        "  Central control code: 6a 6a 6a 02 00 00\n"
                        "  Return code: 6a 6a 6a 02 00 00\n"
                        "B<->C status\n"
                        "  Central control code: 6a 6a 6a 02 00 01\n"
                        "  Return code: 6a 6a 6a 02 00 00\n");
}

TEST_F(CtlProcess, WatchPrintsChangesUntilStopped) {
    StartSim("127.0.43.5");
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        m_device.SetPath(0);
        const int connections = m_server.Connections();
        CChildProcess watch;
        ASSERT_TRUE(
            watch.Start(KX507CTL_PATH, {"--net", m_address, "--lang", "en", "watch"}, Env()));
        ASSERT_TRUE(watch.WaitForOut("A<->C status, Host status\n", kBound)) << watch.Out();
        m_device.SetPath(1);
        ASSERT_TRUE(watch.WaitForOut("B<->C status, Host status\n", kBound)) << watch.Out();
        m_device.SetPath(0);
        ASSERT_TRUE(
            watch.WaitForOut("B<->C status, Host status\nA<->C status, Host status\n", kBound))
            << watch.Out();
        watch.Signal(signal);
        const ChildResult r = watch.Wait(kBound);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "A<->C status, Host status\nB<->C status, Host status\n"
                         "A<->C status, Host status\n");
        EXPECT_EQ(m_server.Connections(), connections + 1) << "one connection, no reconnects";
        EXPECT_EQ(m_device.GetCounters().sets, 0);
    }
}

TEST_F(CtlProcess, WatchEndsWhenTheUnitTurnsSlave) {
    StartSim("127.0.43.6");
    CChildProcess watch;
    ASSERT_TRUE(watch.Start(KX507CTL_PATH, {"--net", m_address, "--json", "watch"}, Env()));
    ASSERT_TRUE(watch.WaitForOut("\"host\":true}\n", kBound)) << watch.Out();
    m_device.SetHost(false);
    const ChildResult r = watch.Wait(kBound);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.out, "{\"command\":\"watch\",\"path\":\"A<->C\",\"host\":true}\n"
                     "{\"command\":\"watch\",\"error\":\"slave\",\"exit\":4,\"message\":"
                     "\"PC不能连接从机器！\"}\n");
}

TEST(CtlProcessPty, StatusAndSwitchOverTheSerialLink) {
    KxDevice device;
    kxsim::PtyServer server(device);
    ASSERT_TRUE(server.Start()) << server.Error();
    const std::vector<std::string> env = {"KX507_TIME_SCALE=0.05"};
    ChildResult r =
        RunChild(KX507CTL_PATH, {"--serial", server.SlavePath(), "status"}, env, kBound);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "A<->C状态，主机状态\n");
    r = RunChild(KX507CTL_PATH, {"--serial", server.SlavePath(), "--json", "switch", "b"}, env,
                 kBound);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"command\":\"switch\",\"path\":\"B<->C\",\"host\":true,\"changed\":true}\n");
    EXPECT_EQ(device.Path(), 1);
    server.Stop();
}

} // namespace
