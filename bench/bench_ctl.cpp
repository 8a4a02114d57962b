// kx507ctl's one-shot status per link, with the program's real timings:
// from the process's start to its answer, and from the answer to its end.
// The network and serial links run the tool as a process against the
// simulator in this process; the USB link runs the tool's runner in this
// process on the simulated HID backend (the tool as a process has only
// hidapi). Prints tab-separated rows like bench_links for scripts/bench.
#include "Stats.h"

#include "ctl/CtlRunner.h"
#include "protocol/FrameBuffers.h"
#include "sim/KxDevice.h"
#include "sim/PtyServer.h"
#include "sim/TcpServer.h"
#include "sim/hid/SimHidBackend.h"
#include "tests/ctl/ChildProcess.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// The goal: the tool ends within 300 ms of its answer.
constexpr double kGoalAfterAnswerMs = 300.0;

void PrintRow(const char* link, const char* what, const std::vector<double>& samples,
              double reference) {
    std::printf("row\ttool\t%s\t%s\t%.1f\t%.1f\t%.1f\t%zu\t%.1f\t%s\tms\n", link, what,
                Median(samples), Quantile(samples, 0.1), Quantile(samples, 0.9), samples.size(),
                reference, "-");
    std::fflush(stdout);
}

// Remembers when the first line of output was complete.
class StampedBuf : public std::stringbuf {
public:
    Clock::time_point firstLine{};
    bool seen = false;

protected:
    int sync() override {
        if (!seen && str().find('\n') != std::string::npos) {
            firstLine = Clock::now();
            seen = true;
        }
        return 0;
    }
};

bool RunProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                std::vector<double>& answer, std::vector<double>& end) {
    CChildProcess child;
    const auto start = Clock::now();
    if (!child.Start(KX507CTL_PATH, args, env))
        return false;
    if (!child.WaitForOut("\n", std::chrono::seconds(20)))
        return false;
    const auto answered = Clock::now();
    const ChildResult r = child.Wait(std::chrono::seconds(20));
    const auto ended = Clock::now();
    if (!r.exited || r.exitCode != 0)
        return false;
    answer.push_back(MsSince(start, answered));
    end.push_back(MsSince(answered, ended));
    return true;
}

bool RunUsb(kxsim::SimHidBackend& hid, std::vector<double>& answer, std::vector<double>& end) {
    CtlOptions options;
    options.link = CtlLink::Usb;
    options.command = CtlCommand::Status;
    StampedBuf buf;
    std::ostream out(&buf);
    std::ostringstream err;
    const auto start = Clock::now();
    int code = 0;
    {
        CCtlRunner runner(options, CtlEnvironment{}, out, err, nullptr, &hid);
        code = runner.Run();
    }
    const auto ended = Clock::now();
    if (code != 0 || !buf.seen)
        return false;
    answer.push_back(MsSince(start, buf.firstLine));
    end.push_back(MsSince(buf.firstLine, ended));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int trials = argc > 1 ? std::atoi(argv[1]) : 10;
    if (trials <= 0) {
        std::fprintf(stderr, "usage: bench_ctl [TRIALS]\n");
        return 2;
    }
    kxsim::KxDevice device;
    kxsim::TcpServer tcp(device);
    kxsim::PtyServer pty(device);
    if (!tcp.Start("127.77.1.1", 0) || !pty.Start()) {
        std::fprintf(stderr, "bench_ctl: simulator: %s %s\n", tcp.Error().c_str(),
                     pty.Error().c_str());
        return 1;
    }
    const std::vector<std::string> env = {"KX507_NET_PORT=" + std::to_string(tcp.Port())};
    struct Link {
        const char* name;
        std::vector<std::string> args;
    };
    const Link links[] = {{"net", {"--net", "127.77.1.1", "status"}},
                          {"serial", {"--serial", pty.SlavePath(), "status"}}};
    for (const Link& link : links) {
        std::vector<double> answer, end;
        for (int i = 0; i < trials; ++i) {
            if (!RunProcess(link.args, env, answer, end)) {
                std::fprintf(stderr, "bench_ctl: %s run failed\n", link.name);
                return 1;
            }
        }
        PrintRow(link.name, "status: process start to answer", answer, 0);
        PrintRow(link.name, "status: answer to process end", end, kGoalAfterAnswerMs);
    }

    kxsim::SimHidBackend hid;
    hid.AddDevice({"/dev/hidraw-bench", 0x0483, 0x5750, 0x0200}, &device);
    std::vector<double> answer, end;
    for (int i = 0; i < trials; ++i) {
        if (!RunUsb(hid, answer, end)) {
            std::fprintf(stderr, "bench_ctl: usb run failed\n");
            return 1;
        }
    }
    PrintRow("usb", "status: runner start to answer (in process)", answer, 0);
    PrintRow("usb", "status: answer to runner end (in process)", end, kGoalAfterAnswerMs);
    tcp.Stop();
    pty.Stop();
    return 0;
}
