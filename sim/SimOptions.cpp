/*
 * Turns the simulator's command-line words into a SimOptions by running getopt_long over a char**
 * copy of the arguments. Counted options go through one table that maps each option id to an upper
 * bound and a pointer to an int member of Faults, so a single ToInt call both checks the range and
 * stores the value. Every other option sets a flag or value in a switch. Parsing stops at the
 * first error, with a message that names the option as it was typed. After the loop, leftover
 * positional words are refused, and so is a setup that serves neither TCP nor a pty.
 */
#include "sim/SimOptions.h"

#include "platform/ArgvCopy.h"
#include "sim/TcpServer.h"

#include <charconv>
#include <getopt.h>
#include <map>

namespace kxsim {

namespace {

// Large enough for any demo, small enough that a typo cannot stall a reply for hours.
constexpr int kMaxCount = 1000000;
// 60000 ms caps each --chunk-delay pause at one minute.
constexpr int kMaxDelayMs = 60000;

// Empty text is refused explicitly, and ptr != end refuses trailing text such as "12x". A leading
// '+' or space is refused too, because from_chars does not accept it. "-1" parses but fails low =
// 0. out is written only on success, so a refused value leaves the default in place. Example:
// "4096" with high 4096 passes, and "4097" fails.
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

// Fields not named on the command line keep the values the caller put in o. A repeated option
// overwrites the earlier value, so the last one wins.
bool ParseSimOptions(const std::vector<std::string>& args, SimOptions& o, std::string& error) {
    // One id a long option; the counted ones name their Faults field.
    enum Id : int {
        // Ids start at 256 so none collides with the characters getopt_long can return ('h', ':',
        // '?'). Because OPT_PTY is the lowest id, the '?' branch can test optopt >= OPT_PTY to
        // tell a known long option from an unknown one.
        OPT_PTY = 256,
        OPT_NO_TCP,
        OPT_VERBOSE,
        OPT_HELP,
        OPT_VERSION,
        OPT_SILENT,
        OPT_REFUSE_SETS,
        OPT_BAD_CHECK,
        OPT_WRONG_LINK,
        OPT_WRONG_ECHO,
        OPT_OVERSIZE,
        OPT_SLAVE,
        OPT_TCP,
        OPT_PTY_LINK,
        OPT_DEVICE_VERSION,
        OPT_PATH,
        OPT_SILENT_NEXT,
        OPT_NOISE,
        OPT_TRAILING,
        OPT_CHUNK,
        OPT_CHUNK_DELAY,
        OPT_CLOSE_AFTER,
    };
    // With flag set to nullptr, getopt_long returns each option's val. The all-zero entry ends the
    // table.
    static const option kLongOptions[] = {
        {"pty", no_argument, nullptr, OPT_PTY},
        {"no-tcp", no_argument, nullptr, OPT_NO_TCP},
        {"verbose", no_argument, nullptr, OPT_VERBOSE},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"silent", no_argument, nullptr, OPT_SILENT},
        {"refuse-sets", no_argument, nullptr, OPT_REFUSE_SETS},
        {"bad-check", no_argument, nullptr, OPT_BAD_CHECK},
        {"wrong-link", no_argument, nullptr, OPT_WRONG_LINK},
        {"wrong-echo", no_argument, nullptr, OPT_WRONG_ECHO},
        {"oversize", no_argument, nullptr, OPT_OVERSIZE},
        {"slave", no_argument, nullptr, OPT_SLAVE},
        {"tcp", required_argument, nullptr, OPT_TCP},
        {"pty-link", required_argument, nullptr, OPT_PTY_LINK},
        {"device-version", required_argument, nullptr, OPT_DEVICE_VERSION},
        {"path", required_argument, nullptr, OPT_PATH},
        {"silent-next", required_argument, nullptr, OPT_SILENT_NEXT},
        {"noise", required_argument, nullptr, OPT_NOISE},
        {"trailing", required_argument, nullptr, OPT_TRAILING},
        {"chunk", required_argument, nullptr, OPT_CHUNK},
        {"chunk-delay", required_argument, nullptr, OPT_CHUNK_DELAY},
        {"close-after", required_argument, nullptr, OPT_CLOSE_AFTER},
        {nullptr, 0, nullptr, 0},
    };
    // high is the largest value accepted, and field is the Faults member that receives it.
    struct Counted {
        int high;
        int Faults::*field;
    };
    // Example: --chunk 64 passes ToInt(…, 0, 4096, …) and stores 64 into o.faults.chunkSize.
    const std::map<int, Counted> counts = {
        {OPT_SILENT_NEXT, {kMaxCount, &Faults::silentNext}},
        {OPT_NOISE, {4096, &Faults::noiseBytes}},
        {OPT_TRAILING, {4096, &Faults::trailingBytes}},
        {OPT_CHUNK, {4096, &Faults::chunkSize}},
        {OPT_CHUNK_DELAY, {kMaxDelayMs, &Faults::chunkDelayMs}},
        {OPT_CLOSE_AFTER, {kMaxCount, &Faults::closeAfterReplies}},
    };

    // getopt_long takes a mutable char** and may rearrange its entries, so it runs on the copy's
    // argv rather than on args.
    CArgvCopy copy("kx507-sim", args);
    char** argv = copy.Argv();
    const int argc = copy.Argc();

    // Leaving opterr at 0 keeps getopt_long from printing anything itself; every problem is
    // reported through error instead. optind persists across calls, so without the reset below a
    // second parse would resume where the previous one stopped.
    opterr = 0;
    optind = 0; // 0: a fresh scan, also of the GNU extensions
    for (;;) {
        // optind points at the word getopt_long is about to read (0 on a fresh scan counts as 1),
        // so argv[previous] is the word of this option. Example: for "--chunk 8", previous is 1
        // and typed becomes "--chunk".
        const int previous = optind > 0 ? optind : 1;
        // The leading ':' makes a missing value come back as ':' instead of '?'. 'h' is the only
        // short option.
        const int id = getopt_long(argc, argv, ":h", kLongOptions, nullptr);
        if (id == -1)
            break;
        // The option as typed, for the error texts.
        std::string typed = previous < argc ? argv[static_cast<std::size_t>(previous)] : "";
        // Cuts at '=' so that "--chunk=abc" is reported as "--chunk".
        typed = typed.substr(0, typed.find('='));
        // optarg is null for options that take no value; value is then empty.
        const std::string value = optarg != nullptr ? optarg : "";
        // Counted options are handled here and skip the switch through continue.
        if (const auto c = counts.find(id); c != counts.end()) {
            if (!ToInt(value, 0, c->second.high, o.faults.*(c->second.field))) {
                error = typed + ": expected a number from 0 to " + std::to_string(c->second.high) +
                        ", not '" + value + "'";
                return false;
            }
            continue;
        }
        switch (id) {
        case OPT_PTY:
            o.pty = true;
            break;
        case OPT_NO_TCP:
            o.tcp = false;
            break;
        case OPT_VERBOSE:
            o.verbose = true;
            break;
        case 'h':
        case OPT_HELP:
            o.help = true;
            break;
        case OPT_VERSION:
            o.showVersion = true;
            break;
        case OPT_SILENT:
            o.faults.silent = true;
            break;
        case OPT_REFUSE_SETS:
            o.faults.refuseSets = true;
            break;
        case OPT_BAD_CHECK:
            o.faults.badCheck = true;
            break;
        case OPT_WRONG_LINK:
            o.faults.wrongLink = true;
            break;
        case OPT_WRONG_ECHO:
            o.faults.wrongEcho = true;
            break;
        case OPT_OVERSIZE:
            o.faults.oversizeLength = true;
            break;
        case OPT_SLAVE:
            o.host = false;
            break;
        // Setting tcp here lets a later --tcp undo an earlier --no-tcp; a later --no-tcp wins in
        // turn.
        case OPT_TCP:
            o.tcp = true;
            if (!ParseTcp(value, o, error))
                return false;
            break;
        // --pty-link turns on --pty as well, so a link is never asked for without a terminal.
        case OPT_PTY_LINK:
            o.pty = true;
            o.ptyLink = value;
            break;
        case OPT_DEVICE_VERSION:
            // kStateSize is 15, so at most 14 bytes are accepted. The default "QZ-DV1.02" is 9
            // bytes.
            if (value.size() > kStateSize - 1) {
                error = "--device-version: at most 14 bytes fit before the host flag";
                return false;
            }
            o.version = value;
            break;
        case OPT_PATH:
            if (value != "a" && value != "b") {
                error = "--path: expected a or b, not '" + value + "'";
                return false;
            }
            // "a" maps to 0 and "b" maps to 1.
            o.path = value == "a" ? 0 : 1;
            break;
        // Reached only because the optstring starts with ':'.
        case ':':
            error = typed + " needs a value";
            return false;
        // When optopt is at or above OPT_PTY, a known long option was given "=value" although it
        // takes none. Otherwise the word was unknown: either optopt is 0 for a long option, or it
        // is a character below 256.
        default: // '?'
            error =
                (optopt >= OPT_PTY ? typed + " takes no value" : "unknown option '" + typed + "'") +
                " (see --help)";
            return false;
        }
    }
    // After -1, optind is the first word that is not an option (GNU getopt moves such words to the
    // end), so any word still left is an error.
    if (optind < argc) {
        error = "unexpected argument '" + std::string(argv[static_cast<std::size_t>(optind)]) +
                "' (see --help)";
        return false;
    }
    // --help and --version need nothing to serve, so "--no-tcp --help" still parses.
    if (!o.tcp && !o.pty && !o.help && !o.showVersion) {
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
  --device-version TEXT
                       version text (default QZ-DV1.02, at most 14 bytes)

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

Also: -h, --help this text; --version the program's name and version.

While running, standard input takes one command a line: a, b, toggle
(device-side path change), slave, host, status, quit. SIGUSR1 toggles the
path. SIGINT or SIGTERM ends the program.
)";
}

} // namespace kxsim
