// kx507ctl as a script's tool: how it ends (after an answer, on a signal, on
// a failed write of its output) and its errors as data.
#include "ChildProcess.h"

#include "sim/KxDevice.h"
#include "sim/PtyServer.h"
#include "sim/TcpServer.h"
#include "support/RefusingPort.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Ms = std::chrono::milliseconds;
using kxsim::KxDevice;

const Ms kBound(20000); // no run may hang the suite
// The window's Close of the network link pauses 2.8 s; a tool that still ran
// that sequence cannot end within this bound after its answer, one that ends
// its link at once does so with a wide margin on a loaded machine.
const Ms kEndsWithoutClosePauses(1500);

// The device on TCP and on a pseudo-terminal, one per test.
class CtlEnds : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_pty.Start()) << m_pty.Error();
        // Held open all along: the terminal stays the same one, and its
        // settings can be read before and after each run.
        m_slave = open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m_slave, 0);
    }
    void TearDown() override {
        if (m_slave >= 0)
            close(m_slave);
        m_tcp.Stop();
        m_pty.Stop();
    }
    void StartTcp(const std::string& address) {
        m_address = address;
        ASSERT_TRUE(m_tcp.Start(address, 0)) << m_tcp.Error();
    }
    std::vector<std::string> LinkArgs(const std::string& link) const {
        if (link == "net")
            return {"--net", m_address};
        return {"--serial", m_pty.SlavePath()};
    }
    // scale nullptr: the program's real times.
    std::vector<std::string> Env(const char* scale) const {
        std::vector<std::string> env = {"KX507_NET_PORT=" + std::to_string(m_tcp.Port())};
        if (scale)
            env.push_back(std::string("KX507_TIME_SCALE=") + scale);
        return env;
    }
    termios LineSettings() const {
        termios t{};
        EXPECT_EQ(tcgetattr(m_slave, &t), 0);
        return t;
    }
    static void ExpectSameSettings(const termios& a, const termios& b) {
        EXPECT_EQ(cfgetospeed(&a), cfgetospeed(&b));
        EXPECT_EQ(a.c_cflag, b.c_cflag);
        EXPECT_EQ(a.c_iflag, b.c_iflag);
        EXPECT_EQ(a.c_oflag, b.c_oflag);
        EXPECT_EQ(a.c_lflag, b.c_lflag);
    }

    KxDevice m_device;
    kxsim::TcpServer m_tcp{m_device};
    kxsim::PtyServer m_pty{m_device};
    std::string m_address;
    int m_slave = -1;
};

// Every one-shot command on every link, at the real times: the answer, then
// the end without the window's close pauses.
TEST_F(CtlEnds, OneShotCommandsEndRightAfterTheirAnswer) {
    StartTcp("127.0.44.1");
    const std::vector<std::string> commands[] = {
        {"status"}, {"switch", "b"}, {"switch", "b"}, {"toggle"}, {"version"}};
    for (const char* link : {"net", "serial"}) {
        const termios before = LineSettings();
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(link) + " " + command[0]);
            std::vector<std::string> args = LinkArgs(link);
            args.insert(args.end(), command.begin(), command.end());
            CChildProcess child;
            ASSERT_TRUE(child.Start(KX507CTL_PATH, args, Env(nullptr)));
            ASSERT_TRUE(child.WaitForOut("\n", kBound)) << "no answer";
            const ChildResult r = child.Wait(kEndsWithoutClosePauses);
            EXPECT_TRUE(r.exited) << "still running after its answer";
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
        ExpectSameSettings(LineSettings(), before);
    }
}

// watch ends on each stop signal, promptly, with exit 0, and puts the serial
// line's settings back.
TEST_F(CtlEnds, WatchEndsOnEachStopSignal) {
    StartTcp("127.0.44.2");
    for (const char* link : {"net", "serial"}) {
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(link) + " signal " + std::to_string(signal));
            const termios before = LineSettings();
            std::vector<std::string> args = LinkArgs(link);
            args.insert(args.end(), {"--json", "watch"});
            CChildProcess child;
            ASSERT_TRUE(child.Start(KX507CTL_PATH, args, Env(nullptr)));
            ASSERT_TRUE(child.WaitForOut("\"host\":true}\n", kBound)) << child.Out();
            child.Signal(signal);
            const ChildResult r = child.Wait(kEndsWithoutClosePauses);
            EXPECT_TRUE(r.exited) << "signal " << r.signal;
            EXPECT_EQ(r.exitCode, 0) << r.err;
            ExpectSameSettings(LineSettings(), before);
        }
    }
}

// Whether the process is stopped (job control), from /proc.
bool IsStopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T';
}

// A second stop signal while the first is still being served ends the tool at
// once, with 128 + its number; the first alone would end a watch with 0 after
// closing the link. Both are sent while the tool is stopped, so that neither
// can be served before the other arrives, whatever the machine's load: they
// are handled together when it continues. Two different signals never merge
// while pending, so the second one is always seen as a second one.
TEST_F(CtlEnds, ASecondStopSignalEndsAtOnce) {
    StartTcp("127.45.2.1");
    m_device.SetFaults(kxsim::Faults{.silent = true}); // the worker waits out its receives
    const int connections = m_tcp.Connections();
    CChildProcess child;
    ASSERT_TRUE(child.Start(KX507CTL_PATH, {"--net", m_address, "watch"}, Env(nullptr)));
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (m_tcp.Connections() == connections && std::chrono::steady_clock::now() < deadline)
        usleep(5000);
    ASSERT_GT(m_tcp.Connections(), connections) << "the handlers are in place by now";
    child.Signal(SIGSTOP);
    while (!IsStopped(child.Pid()) && std::chrono::steady_clock::now() < deadline)
        usleep(1000);
    ASSERT_TRUE(IsStopped(child.Pid()));
    child.Signal(SIGTERM);
    child.Signal(SIGINT);
    child.Signal(SIGCONT);
    const ChildResult r = child.Wait(kBound);
    ASSERT_TRUE(r.exited);
    EXPECT_TRUE(r.exitCode == 128 + SIGINT || r.exitCode == 128 + SIGTERM) << r.exitCode;
}

// A reader that has gone: the tool closes its link (the serial line's settings
// back) and ends by SIGPIPE, without a word.
TEST_F(CtlEnds, AClosedOutputPipeEndsQuietlyBySigpipe) {
    const termios before = LineSettings();
    CChildProcess child;
    child.OutputToClosedPipe();
    ASSERT_TRUE(child.Start(KX507CTL_PATH, {"--serial", m_pty.SlavePath(), "watch"},
                            {"KX507_TIME_SCALE=0.05"}));
    const ChildResult r = child.Wait(kBound);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
    ExpectSameSettings(LineSettings(), before);
}

TEST_F(CtlEnds, AFailedWriteOfTheOutputIsAnError) {
    StartTcp("127.0.44.4");
    const std::vector<std::string> cases[] = {
        {"--net", m_address, "status"},
        {"--net", m_address, "--json", "switch", "a"},
        {"--net", m_address, "version"},
        {"codes"},
        {"--help"},
        {"--json", "status"}, // the usage error's JSON line
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        CChildProcess child;
        child.OutputTo("/dev/full");
        ASSERT_TRUE(child.Start(KX507CTL_PATH, args, Env("0.05")));
        const ChildResult r = child.Wait(kBound);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 74);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
}

// With --json every error is one object on stdout, and nothing else is
// written anywhere.
TEST_F(CtlEnds, EveryErrorKindIsOneJsonObject) {
    StartTcp("127.0.44.5");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* kind;
        int exitCode;
    };
    const Case cases[] = {
        {"unknown option", {"--json", "--frobnicate", "status"}, {}, "usage", 1},
        {"missing value", {"--json", "status", "--net"}, {}, "usage", 1},
        {"missing link", {"--json", "status"}, {}, "usage", 1},
        {"bad environment",
         {"--json", "--net", m_address, "status"},
         {"KX507_TIME_SCALE=fast"},
         "usage",
         1},
        {"bad address", {"--json", "--net", "1.2.3", "status"}, {}, "address", 2},
        {"bad port name", {"--json", "--serial", "../etc/passwd", "status"}, {}, "address", 2},
        {"cannot open", {"--json", "--serial", "/dev/kx507-no-such-port", "status"}, {}, "open", 2},
        {"time-out",
         {"--json", "--net", m_address, "--timeout", "0.3", "status"},
         {"KX507_TIME_SCALE=0.2"},
         "timeout",
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_device.SetFaults(kxsim::Faults{.silent = std::string(c.kind) == "timeout"});
        std::vector<std::string> env = c.env;
        env.push_back("KX507_NET_PORT=" + std::to_string(m_tcp.Port()));
        const ChildResult r = RunChild(KX507CTL_PATH, c.args, env, kBound);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
        const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r.out;
        EXPECT_EQ(j.value("error", ""), c.kind) << r.out;
        EXPECT_EQ(j.value("exit", -1), c.exitCode) << r.out;
        EXPECT_FALSE(j.value("message", "").empty()) << r.out;
    }
}

// A failed open says why, with the fix where there is one: appended to the
// text line, and in JSON as its own field beside the unchanged message.
TEST_F(CtlEnds, AFailedOpenSaysItsCause) {
    const CRefusingPort refusing("127.0.44.9");
    ASSERT_TRUE(refusing.Ok());
    const std::string port = std::to_string(refusing.Port());
    struct Case {
        const char* name;
        std::vector<std::string> link;
        std::string line; // the text form, on standard error
        std::string cause;
    };
    const Case cases[] = {
        {"missing port",
         {"--serial", "/dev/kx507-no-such-port"},
         "Unable to Open COM-Port: /dev/kx507-no-such-port: ",
         "no such device: /dev/kx507-no-such-port; check the name, or plug the adapter in"},
        {"no terminal",
         {"--serial", "/dev/null"},
         "Unable to Open COM-Port: /dev/null: ",
         "refused: /dev/null is not a serial terminal"},
        {"refused connection",
         {"--net", "127.0.44.9"},
         "Unable to Open WIFI: 127.0.44.9: ",
         "connection refused: 127.0.44.9:" + port +
             "; check the address and that the device's network module is on"},
    };
    const std::vector<std::string> env = {"KX507_NET_PORT=" + port, "KX507_TIME_SCALE=0.05"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.link;
        args.insert(args.end(), {"--lang", "en", "status"});
        const ChildResult text = RunChild(KX507CTL_PATH, args, env, kBound);
        EXPECT_EQ(text.exitCode, 2);
        EXPECT_EQ(text.err, c.line + c.cause + "\n");

        args.insert(args.begin(), "--json");
        const ChildResult json = RunChild(KX507CTL_PATH, args, env, kBound);
        EXPECT_EQ(json.exitCode, 2);
        const nlohmann::json j = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << json.out;
        EXPECT_EQ(j.value("error", ""), "open");
        EXPECT_EQ(j.value("cause", ""), c.cause) << json.out;
        EXPECT_EQ(j.value("message", "") + ": " + j.value("target", "") + ": ", c.line)
            << "the message stays as it was";
    }
}

// Repeated options: the last one wins, seen from outside.
TEST_F(CtlEnds, TheLastOfARepeatedOptionWins) {
    StartTcp("127.0.44.6");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string& a = m_address;
    const Case cases[] = {
        {{"--net", a, "--lang", "en", "--lang", "zh", "status"}, "A<->C状态，主机状态\n"},
        {{"--net", a, "--lang", "zh", "--lang=en", "status"}, "A<->C status, Host status\n"},
        {{"--net", "1.2.3", "--net", a, "--lang", "en", "status"}, "A<->C status, Host status\n"},
        {{"--net", a, "--timeout", "0.000001", "--timeout", "20", "--lang", "en", "status"},
         "A<->C status, Host status\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ChildResult r = RunChild(KX507CTL_PATH, c.args, Env("0.05"), kBound);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    const ChildResult en =
        RunChild(KX507CTL_PATH, {"--lang", "zh", "--lang", "en", "--help"}, {}, kBound);
    EXPECT_EQ(en.out.rfind("Usage: kx507ctl", 0), 0u);
    const ChildResult zh = RunChild(KX507CTL_PATH, {"--help"}, {}, kBound);
    EXPECT_EQ(zh.out.rfind("用法: kx507ctl", 0), 0u) << "the program's default language";
}

// switch says whether it changed the path, in text as in JSON.
TEST_F(CtlEnds, SwitchSaysWhetherItChangedThePath) {
    StartTcp("127.0.44.7");
    struct Step {
        std::vector<std::string> args;
        std::string out;
    };
    const Step steps[] = {
        {{"--lang", "en", "switch", "b"}, "B<->C status, Host status (switched)\n"},
        {{"--lang", "en", "switch", "b"},
         "B<->C status, Host status (already set, not switched)\n"},
        {{"switch", "a"}, "A<->C状态，主机状态（已切换）\n"},
        {{"switch", "a"}, "A<->C状态，主机状态（原已如此，未切换）\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.out);
        std::vector<std::string> args = {"--net", m_address};
        args.insert(args.end(), s.args.begin(), s.args.end());
        const ChildResult r = RunChild(KX507CTL_PATH, args, Env("0.05"), kBound);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, s.out);
    }
}

// doctor as a process on this machine: it opens no port, so it may look at the
// real system; whatever it finds, the JSON and the exit code agree.
TEST(CtlDoctorProcess, OneJsonObjectWhoseExitIsTheProcesss) {
    const ChildResult r = RunChild(KX507CTL_PATH, {"--json", "doctor"}, {}, kBound);
    ASSERT_TRUE(r.exited);
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 6) << r.exitCode;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1);
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["command"], "doctor");
    EXPECT_EQ(j["exit"], r.exitCode);
    EXPECT_TRUE(j["findings"].is_array());
}

} // namespace
