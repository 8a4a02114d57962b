// kx507ctl: the KX507 switcher from the command line, on the same connection
// control as the window. See CtlHelpText() for the usage.
#include "ctl/CtlRunner.h"
#include "ctl/Options.h"
#include "protocol/FrameBuffers.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnStopSignal(int) {
    g_stopRequested.store(true);
}

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const CtlParseResult parsed = ParseCtlOptions(args);
    if (!parsed.ok) {
        std::cerr << "kx507ctl: " << parsed.error
                  << (parsed.options.english ? " (see kx507ctl --help)"
                                             : "（参见 kx507ctl --help）")
                  << '\n';
        return CTL_EXIT_USAGE;
    }
    if (parsed.options.help) {
        std::cout << CtlHelpText();
        return CTL_EXIT_DONE;
    }
    CtlEnvironment env;
    std::string envError;
    if (!ParseCtlEnvironment(std::getenv("KX507_TIME_SCALE"), std::getenv("KX507_NET_PORT"), env,
                             envError)) {
        std::cerr << "kx507ctl: " << envError << '\n';
        return CTL_EXIT_USAGE;
    }

    InstallStopHandlers();
    InitProtocolState();
    CCtlRunner runner(parsed.options, env, std::cout, std::cerr, &g_stopRequested);
    return runner.Run();
}
