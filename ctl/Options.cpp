#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// The longest --timeout taken: a day is plenty for a script, and keeps the
// deadline arithmetic far from overflow.
constexpr double kMaxTimeoutSeconds = 86400.0;

std::string Tr(bool english, const char* zh, const char* en) {
    return english ? en : zh;
}

// A whole-text decimal number, finite; false for anything else.
bool ParseNumber(const std::string& text, double& value) {
    if (text.empty() || text.find_first_of(" \t\n") != std::string::npos)
        return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v))
        return false;
    // strtod also reads hex floats and "inf"; only plain decimals are meant.
    if (text.find_first_not_of("0123456789.+-eE") != std::string::npos)
        return false;
    value = v;
    return true;
}

bool ParseInt(const std::string& text, long& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 9)
        return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return true;
}

} // namespace

CtlParseResult ParseCtlOptions(const std::vector<std::string>& args) {
    CtlParseResult result;
    CtlOptions& o = result.options;

    // The language comes first, so that every error speaks it; help wins.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            o.help = true;
            result.ok = true;
            return result;
        }
        if (args[i] == "--lang=en" ||
            (args[i] == "--lang" && i + 1 < args.size() && args[i + 1] == "en"))
            o.english = true;
    }
    const bool en = o.english;
    auto fail = [&](const std::string& message) {
        result.ok = false;
        result.error = message;
        return result;
    };

    std::vector<std::string> positional;
    int links = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string value;
        bool hasValue = false;
        if (arg.rfind("--", 0) == 0) {
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                hasValue = true;
            }
        }
        auto needValue = [&]() -> bool {
            if (hasValue)
                return true;
            if (i + 1 >= args.size())
                return false;
            value = args[++i];
            return true;
        };
        if (arg == "--serial" || arg == "--net") {
            if (!needValue())
                return fail(Tr(en, "选项缺少参数: ", "missing value for option: ") + arg);
            o.link = arg == "--serial" ? CtlLink::Serial : CtlLink::Net;
            o.target = value;
            ++links;
        } else if (arg == "--usb") {
            if (hasValue)
                return fail(Tr(en, "选项不带参数: ", "option takes no value: ") + arg);
            o.link = CtlLink::Usb;
            ++links;
        } else if (arg == "--lang") {
            if (!needValue())
                return fail(Tr(en, "选项缺少参数: ", "missing value for option: ") + arg);
            if (value != "zh" && value != "en")
                return fail(Tr(en, "--lang 只能是 zh 或 en", "--lang must be zh or en"));
        } else if (arg == "--json") {
            if (hasValue)
                return fail(Tr(en, "选项不带参数: ", "option takes no value: ") + arg);
            o.json = true;
        } else if (arg == "--trace") {
            if (hasValue)
                return fail(Tr(en, "选项不带参数: ", "option takes no value: ") + arg);
            o.trace = true;
        } else if (arg == "--timeout") {
            if (!needValue())
                return fail(Tr(en, "选项缺少参数: ", "missing value for option: ") + arg);
            double seconds = 0;
            if (!ParseNumber(value, seconds) || seconds <= 0 || seconds > kMaxTimeoutSeconds)
                return fail(Tr(en, "--timeout 需要 0 到 86400 之间的秒数",
                               "--timeout needs a number of seconds above 0, at most 86400"));
            o.timeoutSeconds = seconds;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return fail(Tr(en, "未知选项: ", "unknown option: ") + args[i]);
        } else {
            positional.push_back(arg);
        }
    }

    if (positional.empty())
        return fail(Tr(en, "缺少命令", "missing command"));
    const std::string& command = positional[0];
    std::size_t expected = 1;
    if (command == "status") {
        o.command = CtlCommand::Status;
    } else if (command == "switch") {
        o.command = CtlCommand::Switch;
        expected = 2;
        if (positional.size() < 2)
            return fail(Tr(en, "switch 需要 a 或 b", "switch needs a or b"));
        if (positional[1] == "a" || positional[1] == "A")
            o.switchPath = 0;
        else if (positional[1] == "b" || positional[1] == "B")
            o.switchPath = 1;
        else
            return fail(Tr(en, "switch 需要 a 或 b", "switch needs a or b"));
    } else if (command == "toggle") {
        o.command = CtlCommand::Toggle;
    } else if (command == "version") {
        o.command = CtlCommand::Version;
    } else if (command == "watch") {
        o.command = CtlCommand::Watch;
    } else if (command == "codes") {
        o.command = CtlCommand::Codes;
    } else {
        return fail(Tr(en, "未知命令: ", "unknown command: ") + command);
    }
    if (positional.size() > expected)
        return fail(Tr(en, "多余的参数: ", "unexpected argument: ") + positional[expected]);

    if (links > 1)
        return fail(Tr(en, "--serial、--usb 和 --net 只能选一个",
                       "choose only one of --serial, --usb and --net"));
    if (links == 0 && o.command != CtlCommand::Codes)
        return fail(Tr(en, "需要 --serial NAME、--usb 或 --net ADDRESS",
                       "one of --serial NAME, --usb or --net ADDRESS is needed"));
    result.ok = true;
    return result;
}

bool ParseCtlEnvironment(const char* timeScale, const char* netPort, CtlEnvironment& env,
                         std::string& error) {
    if (timeScale != nullptr) {
        double scale = 0;
        if (!ParseNumber(timeScale, scale) || scale <= 0 || scale > 1) {
            error = "KX507_TIME_SCALE must be a number above 0, at most 1";
            return false;
        }
        env.timeScale = scale;
    }
    if (netPort != nullptr) {
        long port = 0;
        if (!ParseInt(netPort, port) || port < 1 || port > 65535) {
            error = "KX507_NET_PORT must be a port number from 1 to 65535";
            return false;
        }
        env.netPort = static_cast<int>(port);
    }
    return true;
}

std::string CtlHelpText() {
    return R"(Usage: kx507ctl (--serial NAME | --usb | --net ADDRESS) [--lang zh|en] [--json]
                [--trace] [--timeout SECONDS] COMMAND

Controls a KX507 two-way switcher (output C joined to input A or input B)
from scripts, over the same links and checks as the desktop program.

Links (exactly one; not needed for "codes"):
  --serial NAME      serial port: a name under /dev (ttyUSB0) or an absolute
                     path under /dev (/dev/ttyUSB0); 9600 baud, 8N1
  --usb              the USB HID device 0483:5750, version 0200
  --net ADDRESS      the device's network module: dotted IPv4 address, TCP
                     port 8899

Commands:
  status             connect, check the version, print the path (A<->C or
                     B<->C) and whether the unit is host or slave
  switch a|b         connect, check the version, set the path, wait for the
                     device's acknowledgement and its report of the new path,
                     print it (nothing is sent when the path is already set)
  toggle             the same towards the other path
  version            print the device's version text and the verdict
                     (compatible, device too old, device too new, unrecognised)
  watch              stay connected and print every state change until
                     interrupted; Ctrl+C (SIGINT) or SIGTERM closes the link
                     cleanly and ends with exit code 0
  codes              print the central-control command table (no device needed)

Options:
  --lang zh|en       language of every message (default zh, like the window)
  --json             print one JSON object per result line on standard output,
                     errors included (fields: command, path, host, changed,
                     version, verdict, error, exit, message, ...)
  --trace            write every frame sent and received to standard error,
                     one line each: time, link, direction (-> sent, <- received),
                     hex bytes and a decoding with the check byte's verdict
  --timeout SECONDS  bounds the whole command (default 30); for watch it
                     bounds getting connected. Opening and closing a link take
                     the link's own bounded times on top (the network link
                     closes in about 3 s).
  -h, --help         this text

Exit codes:
  0  done
  1  usage error
  2  the link cannot be opened (also: a port name or address that is not
     valid)
  3  the device's version is incompatible or unrecognised
  4  the unit is a slave
  5  the link was lost, the time-out ran out, or the command was interrupted
     (watch: an interruption is exit 0)

Messages are the program's own texts in the chosen language; in text mode
results go to standard output and errors to standard error.

Testing aids (environment; the defaults are the real values):
  KX507_TIME_SCALE=F   multiply every wait, pause and time-out of the links by
                       F (0 < F <= 1), e.g. 0.05 against a simulator
  KX507_NET_PORT=N     use TCP port N instead of 8899 for --net
  KX507_TRACE=1        write the links' trace lines to standard error

Example with the simulator:
  kx507-sim ...                   (see kx507-sim --help)
  kx507ctl --net 127.0.0.1 status
  kx507ctl --net 127.0.0.1 switch b
)";
}
