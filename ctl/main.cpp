// kx507ctl: the KX507 switcher from the command line, on the same connection
// control as the window. See CtlHelpText() for the usage.
#include "connection/StopSignal.h"
#include "ctl/CtlOutput.h"
#include "ctl/CtlRunner.h"
#include "ctl/Options.h"
#include "platform/Language.h"
#include "platform/Version.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Process-wide: a signal handler can reach nothing else.
CStopSignal g_stopRequested;

// The first signal asks the command to end (the link is closed cleanly, the
// serial line's settings put back); a second one ends the process at once.
extern "C" void OnStopSignal(int signal) {
    if (g_stopRequested.Request())
        _exit(128 + signal);
}

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    // A closed output pipe shows as EPIPE on the write; the link is closed
    // before the process ends by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
}

// A usage or environment error: one JSON line on stdout with --json, one line
// on stderr otherwise.
int UsageError(const CtlOptions& options, const std::string& message, bool withHelpHint) {
    if (options.json) {
        int error = 0;
        const std::string line = JsonLine({{"command", CtlCommandName(options.command)},
                                           {"error", "usage"},
                                           {"exit", static_cast<int>(CTL_EXIT_USAGE)},
                                           {"message", message}}) +
                                 '\n';
        if (!WriteAll(std::cout, line, error))
            return OutputFailed(error, options.english, std::cerr);
        return CTL_EXIT_USAGE;
    }
    std::cerr << "kx507ctl: " << message;
    if (withHelpHint)
        std::cerr << Tr(options.english, "（参见 kx507ctl --help）", " (see kx507ctl --help)");
    std::cerr << '\n' << std::flush;
    return CTL_EXIT_USAGE;
}

} // namespace

int main(int argc, char** argv) {
    InstallSignalHandlers();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const CtlParseResult parsed = ParseCtlOptions(args);
    const CtlOptions& options = parsed.options;
    if (!parsed.ok)
        return UsageError(options, parsed.error, true);
    if (options.help || options.version) {
        const std::string text = options.help ? CtlHelpText(options.english)
                                              : std::string("kx507ctl ") + ProjectVersion() + '\n';
        int error = 0;
        if (!WriteAll(std::cout, text, error))
            return OutputFailed(error, options.english, std::cerr);
        return CTL_EXIT_DONE;
    }
    CtlEnvironment env;
    std::string envError;
    if (!ParseCtlEnvironment(std::getenv("KX507_TIME_SCALE"), std::getenv("KX507_NET_PORT"), env,
                             envError))
        return UsageError(options, envError, false);

    int code = 0;
    int outputError = 0;
    {
        CCtlRunner runner(options, env, std::cout, std::cerr, &g_stopRequested);
        code = runner.Run();
        outputError = runner.OutputError();
    } // the link is closed here
    if (outputError != 0)
        return OutputFailed(outputError, options.english, std::cerr);
    return code;
}
