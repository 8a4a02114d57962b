// kx507-bridge: KX507 switchers on an MQTT broker. See BridgeHelpText().
#include "bridge/Bridge.h"
#include "bridge/BridgeLog.h"
#include "bridge/BridgeOptions.h"
#include "bridge/MqttClient.h"
#include "connection/LinkEnvironment.h"
#include "connection/StopSignal.h"
#include "platform/Version.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

// Process-wide: a signal handler can reach nothing else.
CStopSignal g_stopRequested;

extern "C" void OnStopSignal(int) {
    g_stopRequested.Request();
}

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A broker that goes away mid-write must not end the bridge.
    std::signal(SIGPIPE, SIG_IGN);
}

// SIGHUP (reread the config) as a descriptor the bridge's loop waits on. It
// is blocked before any thread starts, so every thread inherits the mask and
// none is interrupted by it.
int ReloadSignalFd() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const BridgeParseResult parsed = ParseBridgeOptions(args);
    if (!parsed.ok && parsed.options.checkOnly) {
        std::cerr << parsed.error << '\n'; // FILE:LINE: why, for an editor or systemctl
        return parsed.exitCode;
    }
    if (!parsed.ok) {
        CBridgeLog::ForStderr("").Line(LogLevel::Error, parsed.error);
        return parsed.exitCode;
    }
    if (parsed.options.checkOnly)
        return BRIDGE_EXIT_STOPPED;
    if (parsed.options.help) {
        std::cout << BridgeHelpText();
        return BRIDGE_EXIT_STOPPED;
    }
    if (parsed.options.version) {
        std::cout << "kx507-bridge " << ProjectVersion() << '\n';
        return BRIDGE_EXIT_STOPPED;
    }
    CBridgeLog log = CBridgeLog::ForStderr(parsed.options.sections ? parsed.options.bridgeId
                                                                   : parsed.options.id);
    LinkEnvironment env;
    std::string envError;
    if (!ParseLinkEnvironment(std::getenv("KX507_TIME_SCALE"), std::getenv("KX507_NET_PORT"), env,
                              envError)) {
        log.Line(LogLevel::Error, envError);
        return BRIDGE_EXIT_USAGE;
    }

    InstallSignalHandlers();
    const int reloadFd = ReloadSignalFd();
    int exitCode = BRIDGE_EXIT_STOPPED;
    try {
        CBridge bridge(parsed.options, args, env, &g_stopRequested, reloadFd);
        exitCode = bridge.Run();
    } catch (const std::exception& e) {
        // The bridge's own descriptors, not a switcher's: nothing can run.
        log.Line(LogLevel::Error, std::string("cannot run: ") + e.what());
        exitCode = BRIDGE_EXIT_BROKER;
    }
    if (reloadFd >= 0)
        close(reloadFd);
    MqttLibraryCleanup();
    return exitCode;
}
