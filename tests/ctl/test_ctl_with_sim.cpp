// kx507ctl against the kx507-sim program, both as processes, the way the
// README shows them: the simulator on its own loopback address and a free
// port, the serial link over the simulator's pty.
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using Ms = std::chrono::milliseconds;
const Ms kBound(20000);

// Runs kx507-sim with TCP on `address` (a free port) and a pty.
class CSimProgram {
public:
    bool Start(const std::string& address, std::vector<std::string> flags) {
        flags.insert(flags.end(), {"--tcp", address + ":0", "--pty"});
        const auto bothLines = [](const std::string& out) {
            const std::size_t pty = out.find("kx507-sim: pty ");
            return pty != std::string::npos && out.find('\n', pty) != std::string::npos;
        };
        if (!m_sim.Start(KX507SIM_PATH, flags) || !m_sim.WaitForOut(bothLines, kBound))
            return false;
        // "kx507-sim: TCP 127.0.x.y:PORT" and "kx507-sim: pty /dev/pts/N ..."
        const std::string& out = m_sim.Out();
        const std::size_t tcp = out.find("kx507-sim: TCP " + address + ":");
        const std::size_t pty = out.find("kx507-sim: pty ");
        if (tcp == std::string::npos || pty == std::string::npos)
            return false;
        port = std::stoi(out.substr(tcp + 16 + address.size()));
        const std::size_t from = pty + 15;
        ptyPath = out.substr(from, out.find_first_of(" \n", from) - from);
        return true;
    }
    ~CSimProgram() {
        m_sim.Signal(SIGTERM);
        m_sim.Wait(kBound);
    }

    int port = 0;
    std::string ptyPath;

private:
    CChildProcess m_sim;
};

struct Case {
    std::vector<std::string> simFlags;
    bool serial; // over the pty, else the network
    std::vector<std::string> args;
    int exitCode;
    std::string out;
};

TEST(CtlWithSimProgram, CommandsAndExitCodes) {
    const Case cases[] = {
        {{}, false, {"status"}, 0, "A<->C状态，主机状态\n"},
        {{"--path", "b"}, true, {"--lang", "en", "status"}, 0, "B<->C status, Host status\n"},
        {{},
         false,
         {"--json", "switch", "b"},
         0,
         "{\"command\":\"switch\",\"path\":\"B<->C\",\"host\":true,\"changed\":true}\n"},
        {{}, true, {"switch", "b"}, 0, "B<->C状态，主机状态（已切换）\n"},
        {{"--device-version", "QZ-DV3.00"}, false, {"version"}, 0, "机器版本: QZ-DV3.00，兼容\n"},
        {{"--slave"},
         false,
         {"--json", "status"},
         4,
         "{\"command\":\"status\",\"error\":\"slave\",\"exit\":4,\"message\":\"PC不能连接从机！\"}"
         "\n"},
        {{"--refuse-sets"},
         false,
         {"--json", "--timeout", "10", "switch", "b"},
         5,
         "{\"command\":\"switch\",\"error\":\"lost\",\"exit\":5,\"message\":\"与机器的连接已断开\"}"
         "\n"},
        {{"--silent"},
         true,
         {"--json", "--lang", "en", "--timeout", "10", "status"},
         5,
         "{\"command\":\"status\",\"error\":\"lost\",\"exit\":5,\"message\":\"The link to the "
         "device was lost: no answer came since the link opened\"}\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string address = "127.0.44." + std::to_string(++n);
        SCOPED_TRACE(address + " " + c.out);
        CSimProgram sim;
        ASSERT_TRUE(sim.Start(address, c.simFlags));
        std::vector<std::string> args = c.args;
        if (c.serial)
            args.insert(args.begin(), {"--serial", sim.ptyPath});
        else
            args.insert(args.begin(), {"--net", address});
        const ChildResult r = RunChild(
            KX507CTL_PATH, args,
            {"KX507_TIME_SCALE=0.05", "KX507_NET_PORT=" + std::to_string(sim.port)}, kBound);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// --trace shows the wire: the simulator's noise, the bytes it sends after a
// reply and an oversize reply appear as raw lines beside the frames.
TEST(CtlWithSimProgram, TraceShowsTheBytesThatMakeNoReply) {
    struct TraceCase {
        const char* address;
        std::vector<std::string> simFlags;
        bool serial;
        int exitCode;
        std::vector<std::string> lines; // each somewhere in the trace
    };
    const TraceCase cases[] = {
        {"127.0.45.1",
         {"--noise", "3", "--trailing", "4"},
         false,
         0,
         {"net <- 00 FF 11 | noise, 3 bytes skipped\n",
          "net <- 00 FF 11 A5 | 4 bytes after the reply, dropped\n", "| data version, link 3, "}},
        {"127.0.45.2",
         {"--noise", "3"},
         true,
         0,
         {"serial <- 00 FF 11 | noise, 3 bytes skipped\n", "| data state, link 1, "}},
        {"127.0.45.3",
         {"--oversize"},
         false,
         5,
         {"net <- 5A 5A 5A AE 53 03 ", " 78 | refused: Length 120 is too long\n",
          " bytes of a refused reply, ignored\n"}},
    };
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.address);
        CSimProgram sim;
        ASSERT_TRUE(sim.Start(c.address, c.simFlags));
        std::vector<std::string> args = {"--trace", "--timeout", "10", "status"};
        if (c.serial)
            args.insert(args.begin(), {"--serial", sim.ptyPath});
        else
            args.insert(args.begin(), {"--net", c.address});
        const ChildResult r = RunChild(
            KX507CTL_PATH, args,
            {"KX507_TIME_SCALE=0.05", "KX507_NET_PORT=" + std::to_string(sim.port)}, kBound);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        for (const std::string& line : c.lines)
            EXPECT_NE(r.err.find(line), std::string::npos) << line << " in\n" << r.err;
    }
}

} // namespace

namespace {

// Each program names itself and the project's version, and does nothing else.
TEST(ProgramVersions, VersionPrintsTheNameAndTheProjectVersion) {
    const struct {
        const char* path;
        const char* name;
    } programs[] = {{KX507CTL_PATH, "kx507ctl"}, {KX507SIM_PATH, "kx507-sim"}};
    for (const auto& p : programs) {
        SCOPED_TRACE(p.name);
        const ChildResult result = RunChild(p.path, {"--version"}, {}, kBound);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, std::string(p.name) + " " + KX507_PROJECT_VERSION + "\n");
        EXPECT_EQ(result.err, "");
    }
}

} // namespace
