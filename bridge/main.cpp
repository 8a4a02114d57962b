// kx507-bridge: one KX507 switcher on an MQTT broker. See BridgeHelpText().
#include "bridge/Bridge.h"
#include "bridge/BridgeLog.h"
#include "bridge/BridgeOptions.h"
#include "bridge/MqttClient.h"
#include "connection/LinkEnvironment.h"
#include "connection/StopSignal.h"
#include "platform/Version.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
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

} // namespace

int main(int argc, char** argv) {
    const BridgeParseResult parsed =
        ParseBridgeOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.ok) {
        CBridgeLog::ForStderr("").Line(LogLevel::Error, parsed.error);
        return parsed.exitCode;
    }
    if (parsed.options.help) {
        std::cout << BridgeHelpText();
        return BRIDGE_EXIT_STOPPED;
    }
    if (parsed.options.version) {
        std::cout << "kx507-bridge " << ProjectVersion() << '\n';
        return BRIDGE_EXIT_STOPPED;
    }
    CBridgeLog log = CBridgeLog::ForStderr(parsed.options.id);
    LinkEnvironment env;
    std::string envError;
    if (!ParseLinkEnvironment(std::getenv("KX507_TIME_SCALE"), std::getenv("KX507_NET_PORT"), env,
                              envError)) {
        log.Line(LogLevel::Error, envError);
        return BRIDGE_EXIT_USAGE;
    }

    InstallSignalHandlers();
    int exitCode = BRIDGE_EXIT_STOPPED;
    {
        CBridge bridge(parsed.options, env, log, &g_stopRequested);
        exitCode = bridge.Run();
    }
    MqttLibraryCleanup();
    return exitCode;
}
