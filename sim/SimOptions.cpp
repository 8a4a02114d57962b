#include "sim/SimOptions.h"

#include "sim/TcpServer.h"

#include <charconv>
#include <functional>
#include <map>

namespace kxsim {

namespace {

// Large enough for any demo, small enough that a typo cannot stall a reply for hours.
constexpr int kMaxCount = 1000000;
constexpr int kMaxDelayMs = 60000;

bool ToInt(const std::string& text, int low, int high, int& out) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
        return false;
    out = value;
    return true;
}

bool ParseTcp(const std::string& text, SimOptions& o, std::string& error) {
    const std::size_t colon = text.rfind(':');
    const std::string address = colon == std::string::npos ? text : text.substr(0, colon);
    if (!IsLoopbackAddress(address)) {
        error = "--tcp: only loopback addresses (127.0.0.0/8) are served, not '" + address + "'";
        return false;
    }
    if (colon != std::string::npos && !ToInt(text.substr(colon + 1), 0, 65535, o.tcpPort)) {
        error = "--tcp: bad port in '" + text + "'";
        return false;
    }
    o.tcpAddress = address;
    return true;
}

} // namespace

bool ParseSimOptions(const std::vector<std::string>& args, SimOptions& o, std::string& error) {
    using Flag = std::function<void(SimOptions&)>;
    const std::map<std::string, Flag> flags = {
        {"--pty", [](SimOptions& s) { s.pty = true; }},
        {"--no-tcp", [](SimOptions& s) { s.tcp = false; }},
        {"--verbose", [](SimOptions& s) { s.verbose = true; }},
        {"--help", [](SimOptions& s) { s.help = true; }},
        {"-h", [](SimOptions& s) { s.help = true; }},
        {"--silent", [](SimOptions& s) { s.faults.silent = true; }},
        {"--refuse-sets", [](SimOptions& s) { s.faults.refuseSets = true; }},
        {"--bad-check", [](SimOptions& s) { s.faults.badCheck = true; }},
        {"--wrong-link", [](SimOptions& s) { s.faults.wrongLink = true; }},
        {"--wrong-echo", [](SimOptions& s) { s.faults.wrongEcho = true; }},
        {"--oversize", [](SimOptions& s) { s.faults.oversizeLength = true; }},
        {"--slave", [](SimOptions& s) { s.host = false; }},
    };
    struct Counted {
        int high;
        int Faults::*field;
    };
    const std::map<std::string, Counted> counts = {
        {"--silent-next", {kMaxCount, &Faults::silentNext}},
        {"--noise", {4096, &Faults::noiseBytes}},
        {"--trailing", {4096, &Faults::trailingBytes}},
        {"--chunk", {4096, &Faults::chunkSize}},
        {"--chunk-delay", {kMaxDelayMs, &Faults::chunkDelayMs}},
        {"--close-after", {kMaxCount, &Faults::closeAfterReplies}},
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (const auto f = flags.find(arg); f != flags.end()) {
            f->second(o);
            continue;
        }
        const bool takesValue = counts.count(arg) || arg == "--tcp" || arg == "--pty-link" ||
                                arg == "--version" || arg == "--path";
        if (!takesValue) {
            error = "unknown option '" + arg + "' (see --help)";
            return false;
        }
        if (i + 1 >= args.size()) {
            error = arg + " needs a value";
            return false;
        }
        const std::string& value = args[++i];
        if (const auto c = counts.find(arg); c != counts.end()) {
            if (!ToInt(value, 0, c->second.high, o.faults.*(c->second.field))) {
                error = arg + ": expected a number from 0 to " + std::to_string(c->second.high) +
                        ", not '" + value + "'";
                return false;
            }
        } else if (arg == "--tcp") {
            o.tcp = true;
            if (!ParseTcp(value, o, error))
                return false;
        } else if (arg == "--pty-link") {
            o.pty = true;
            o.ptyLink = value;
        } else if (arg == "--version") {
            if (value.size() > kStateSize - 1) {
                error = "--version: at most 14 bytes fit before the host flag";
                return false;
            }
            o.version = value;
        } else if (value == "a" || value == "b") {
            o.path = value == "a" ? 0 : 1;
        } else {
            error = "--path: expected a or b, not '" + value + "'";
            return false;
        }
    }
    if (!o.tcp && !o.pty && !o.help) {
        error = "nothing to serve: --no-tcp needs --pty";
        return false;
    }
    return true;
}

std::string SimUsage() {
    return R"(Usage: kx507-sim [options]
Plays the KX507 switcher on TCP and/or a pseudo-terminal.

Serving:
  --tcp ADDRESS:PORT   listen there (default 127.0.0.1:8899; loopback only;
                       port 0 picks a free one, printed at start)
  --no-tcp             no TCP server (needs --pty)
  --pty                serve on a pseudo-terminal; its slave path is printed
  --pty-link PATH      also make a symlink to the slave at PATH (implies --pty)
  --verbose            print every frame taken and sent, in hex, with a decoding

Device:
  --path a|b           start at A<->C (default) or B<->C
  --slave              work as slave (host flag 0)
  --version TEXT       version text (default QZ-DV1.02, at most 14 bytes)

Faults:
  --silent             never answer
  --silent-next N      leave the next N requests unanswered
  --refuse-sets        answer set requests with 0x52
  --bad-check          corrupt the check byte of every reply
  --wrong-link         reply with another link byte
  --wrong-echo         reply with another echo byte (byte 8)
  --noise N            send N non-0x5A bytes before each reply
  --trailing N         send N non-0x5A bytes after each reply, in the same write
  --chunk K            send replies in chunks of K bytes
  --chunk-delay MS     pause between chunks
  --oversize           reply with Length 120
  --close-after N      drop the connection after N replies (pty: hang up and
                       serve on a new terminal)

While running, standard input takes one command a line: a, b, toggle
(device-side path change), slave, host, status, quit. SIGUSR1 toggles the
path. SIGINT or SIGTERM ends the program.
)";
}

} // namespace kxsim
