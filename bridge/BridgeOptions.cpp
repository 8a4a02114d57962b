#include "BridgeOptions.h"

#include "BridgeTopics.h"

#include <arpa/inet.h>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool ParsePort(const std::string& text, int& port) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

bool ParseBool(const std::string& text, bool& value) {
    if (text == "true" || text == "yes" || text == "on" || text == "1") {
        value = true;
        return true;
    }
    if (text == "false" || text == "no" || text == "off" || text == "0") {
        value = false;
        return true;
    }
    return false;
}

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A '#' at the start or after white space begins a comment, which runs to
// the end of the line; commented: whether one was cut off.
std::string WithoutComment(const std::string& line, bool& commented) {
    commented = false;
    for (std::size_t i = 0; i < line.size(); ++i)
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            commented = true;
            return Trim(line.substr(0, i));
        }
    return line;
}

// Group or others may read it: a secret in it is no secret.
bool OthersMayRead(unsigned mode) {
    return (mode & (S_IRGRP | S_IROTH)) != 0;
}

// The first line of a secret file that only its owner may read; false with error set.
// check: the settings are only checked, which needs no secret: the file may be
// root's, handed to the service only when it starts, so one it cannot read is
// left to the start (line stays empty); one it can read must still be private.
bool ReadSecretLine(const FileAccess& files, const std::string& path, bool check, std::string& line,
                    std::string& error) {
    std::string text;
    unsigned mode = 0;
    if (!files.Read(path, text, mode, error))
        return check;
    if (OthersMayRead(mode)) {
        error = path + ": group or others may read it; chmod 600 it (owned by the bridge's user)";
        return false;
    }
    line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

class CRealFiles final : public FileAccess {
public:
    bool Read(const std::string& path, std::string& text, unsigned& mode,
              std::string& error) const override {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            error = std::string("cannot read '") + path +
                    "': " + (fd < 0 ? std::strerror(errno) : "not a regular file");
            if (fd >= 0)
                close(fd);
            return false;
        }
        mode = static_cast<unsigned>(st.st_mode);
        text.clear();
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() > (1u << 20))
                break; // no settings file is this long
        }
        close(fd);
        return true;
    }
};

// The link kinds' option names in the order of the alphabet: "--net,
// --serial or --usb".
std::string LinkNameList(const std::string& dashes, const std::string& separator,
                         const std::string& lastSeparator) {
    std::vector<std::string> names;
    for (const LinkKindRow& row : LinkKinds())
        names.push_back(dashes + row.name);
    std::sort(names.begin(), names.end());
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i)
        list += (i == 0 ? "" : i + 1 == names.size() ? lastSeparator : separator) + names[i];
    return list;
}

// Where a setting came from: the command line names it "--name", a file
// "name" with its line number.
struct Source {
    bool file = false;
    std::string path;
    int line = 0;
    std::string Name(const std::string& name) const {
        return file ? path + ":" + std::to_string(line) + ": " + name : "--" + name;
    }
};

// Settings seen in one source; a link given twice in the same source is an
// error, a link on the command line replaces the file's.
struct Layer {
    BridgeOptions options;
    int links = 0;
};

bool Apply(const std::string& name, const std::string& value, const Source& source, Layer& layer,
           std::string& error) {
    BridgeOptions& o = layer.options;
    auto bad = [&](const std::string& why) {
        error = source.Name(name) + ": " + why;
        return false;
    };
    if (const LinkKindRow* row = FindLinkKind(name)) {
        std::string target = value;
        int netPort = 0;
        switch (row->target) {
        case LinkTarget::Address: {
            const std::size_t colon = value.find(':');
            if (colon != std::string::npos) {
                target = value.substr(0, colon);
                if (!ParsePort(value.substr(colon + 1), netPort))
                    return bad("bad port in '" + value + "'");
            }
            in_addr parsed{};
            if (inet_pton(AF_INET, target.c_str(), &parsed) != 1)
                return bad("expected an IPv4 address, optionally with :PORT, not '" + value + "'");
            break;
        }
        case LinkTarget::PortName:
            if (value.empty())
                return bad("a port name is needed");
            break;
        case LinkTarget::None: {
            bool on = false;
            if (!ParseBool(value, on))
                return bad("expected true or false, not '" + value + "'");
            if (!on)
                return true;
            target.clear();
            break;
        }
        }
        o.link = row->type;
        o.target = target;
        o.netPort = netPort;
        ++layer.links;
    } else if (name == "id" || name == "bridge-id") {
        if (!IsValidBridgeId(value))
            return bad("letters, digits, '-' and '_' only (1 to 64), not '" + value + "'");
        (name == "id" ? o.id : o.bridgeId) = value;
    } else if (name == "broker") {
        BrokerAddress address;
        if (!ParseBrokerAddress(value, address))
            return bad("expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '" + value + "'");
        o.broker = value;
    } else if (name == "prefix" || name == "discovery-prefix") {
        if (!IsValidTopicPrefix(value))
            return bad("a topic level path without '+', '#' or empty levels, not starting with "
                       "'$' (the broker's own topics), not '" +
                       value + "'");
        (name == "prefix" ? o.prefix : o.discoveryPrefix) = value;
    } else if (name == "discovery") {
        if (!ParseBool(value, o.discovery))
            return bad("expected true or false, not '" + value + "'");
    } else if (name == "user") {
        o.user = value;
    } else if (name == "password") {
        if (!source.file)
            return bad("not taken on the command line (visible in ps): put it in the config "
                       "file or name a --password-file");
        o.password = value;
    } else if (name == "password-file") {
        o.passwordFile = value;
    } else if (name == "ca-file") {
        o.caFile = value;
    } else if (name == "cert-file") {
        o.certFile = value;
    } else if (name == "key-file") {
        o.keyFile = value;
    } else if (name == "session-expiry") {
        int seconds = -1;
        const char* end = value.data() + value.size();
        const auto [ptr, ec] = std::from_chars(value.data(), end, seconds);
        if (value.empty() || ec != std::errc() || ptr != end || seconds < 0)
            return bad("expected a number of seconds (0 or more), not '" + value + "'");
        o.sessionExpirySeconds = seconds;
    } else if (name == "lang") {
        if (value != "zh" && value != "en")
            return bad("expected zh or en, not '" + value + "'");
        o.english = value == "en";
    } else if (name == "http") {
        const std::size_t colon = value.rfind(':');
        const std::string address =
            colon == std::string::npos ? "127.0.0.1" : value.substr(0, colon);
        in_addr parsed{};
        if (!ParsePort(colon == std::string::npos ? value : value.substr(colon + 1), o.httpPort) ||
            inet_pton(AF_INET, address.c_str(), &parsed) != 1)
            return bad("expected [ADDRESS:]PORT with an IPv4 address, not '" + value + "'");
        o.httpAddress = address;
    } else if (name == "http-token-file") {
        o.httpTokenFile = value;
    } else if (name == "trace") {
        if (!ParseBool(value, o.trace))
            return bad("expected true or false, not '" + value + "'");
    } else if (IsVideohubSetting(name)) {
        std::string why;
        if (!ApplyVideohubSetting(name, value, o.videohub, why))
            return bad(why);
    } else if (name == "state-dir") {
        if (value.empty() || value[0] != '/')
            return bad("an absolute folder, not '" + value + "'");
        o.stateDir = value;
    } else {
        error = source.file ? source.Name(name) + ": unknown setting"
                            : "unknown option '--" + name + "' (see --help)";
        return false;
    }
    return true;
}

// What a [device ID] section takes; everything else is the bridge's.
bool IsDeviceSetting(const std::string& name) {
    return FindLinkKind(name) != nullptr || name == "discovery" || IsVideohubSetting(name);
}

// The id of a "[device ID]" line; false with error set for any other [...] line.
bool ParseSectionHeader(const std::string& line, const std::string& where, std::string& id,
                        std::string& error) {
    const std::string inner =
        line.back() == ']' ? Trim(line.substr(1, line.size() - 2)) : std::string();
    const std::string word = "device";
    if (inner.compare(0, word.size(), word) != 0 || inner.size() <= word.size() ||
        (inner[word.size()] != ' ' && inner[word.size()] != '\t')) {
        error = where + ": expected a [device ID] section, not '" + line + "'";
        return false;
    }
    id = Trim(inner.substr(word.size()));
    if (!IsValidBridgeId(id)) {
        error =
            where + ": device id: letters, digits, '-' and '_' only (1 to 64), not '" + id + "'";
        return false;
    }
    return true;
}

// The settings before the first section are the bridge's; each [device ID]
// section after them is one switcher.
bool ParseConfigText(const std::string& text, const std::string& path, Layer& layer,
                     std::string& error) {
    Source source{true, path, 0};
    Layer device;     // the section being read
    int topLevel = 0; // the first line with an id or a link outside any section
    auto endSection = [&]() {
        if (layer.options.devices.empty())
            return true;
        DeviceOptions& d = layer.options.devices.back();
        if (device.links != 1) {
            error =
                d.where + ": device '" + d.id + "': " +
                (device.links == 0 ? "no link (" + LinkNameList("", ", ", " or ") + ")"
                                   : "more than one link (" + LinkNameList("", ", ", ", ") + ")");
            return false;
        }
        d.link = device.options.link;
        d.target = device.options.target;
        d.netPort = device.options.netPort;
        d.discovery = device.options.discovery;
        d.videohub = device.options.videohub;
        return true;
    };
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t eol = text.find('\n', from);
        if (eol == std::string::npos)
            eol = text.size();
        bool commented = false;
        const std::string line = WithoutComment(Trim(text.substr(from, eol - from)), commented);
        from = eol + 1;
        ++source.line;
        if (line.empty())
            continue;
        const std::string where = path + ":" + std::to_string(source.line);
        if (line[0] == '[') {
            std::string id;
            if (!endSection() || !ParseSectionHeader(line, where, id, error))
                return false;
            if (topLevel > 0) {
                error = path + ":" + std::to_string(topLevel) +
                        ": the switchers' ids and links go into their [device ID] sections";
                return false;
            }
            for (const DeviceOptions& other : layer.options.devices) {
                if (other.id == id) {
                    error = "device '" + id + "' listed twice: " + other.where + " and " + where;
                    return false;
                }
                if (HomeAssistantSlug(other.id) == HomeAssistantSlug(id)) {
                    error = "devices '" + other.id + "' and '" + id +
                            "' would be one entity in Home Assistant, whose ids are lower case "
                            "with '_' for '-': " +
                            other.where + " and " + where + "; rename one";
                    return false;
                }
            }
            DeviceOptions d;
            d.id = id;
            d.where = where;
            layer.options.devices.push_back(d);
            layer.options.sections = true;
            Layer fresh;
            std::swap(device, fresh);
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            error = where + ": expected name = value";
            return false;
        }
        const std::string name = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        if (commented && name == "password") {
            // Cut short, it would fail the login with no word of why.
            error = source.Name(name) + ": ' #' starts a comment; a password that holds it goes "
                                        "into a password-file";
            return false;
        }
        if (layer.options.devices.empty()) {
            if (topLevel == 0 && (name == "id" || FindLinkKind(name) != nullptr ||
                                  (IsVideohubSetting(name) && name != "videohub-allow")))
                topLevel = source.line;
            if (!Apply(name, value, source, layer, error))
                return false;
            continue;
        }
        if (!IsDeviceSetting(name)) {
            error = source.Name(name) + ": not a setting of a [device] section (bridge-wide "
                                        "settings go before the first section)";
            return false;
        }
        if (!Apply(name, value, source, device, error))
            return false;
    }
    return endSection();
}

} // namespace

const FileAccess& RealFiles() {
    static const CRealFiles files;
    return files;
}

bool BridgeOptions::SameBridgeSettings(const BridgeOptions& other) const {
    const bool sameDevice = sections || (devices.size() == 1 && other.devices.size() == 1 &&
                                         devices[0].SameSettings(other.devices[0]));
    return sameDevice && sections == other.sections && bridgeId == other.bridgeId &&
           broker == other.broker && prefix == other.prefix && discovery == other.discovery &&
           discoveryPrefix == other.discoveryPrefix && user == other.user &&
           password == other.password && caFile == other.caFile && certFile == other.certFile &&
           keyFile == other.keyFile && english == other.english && trace == other.trace &&
           httpAddress == other.httpAddress && httpPort == other.httpPort &&
           httpToken == other.httpToken && sessionExpirySeconds == other.sessionExpirySeconds;
}

std::string BridgeIdFromHost(const std::string& host) {
    std::string id;
    for (const char c : host.substr(0, host.find('.'))) {
        if (id.size() == 64)
            break;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        id += ok ? c : '-';
    }
    return id.empty() ? "bridge" : id;
}

bool IsValidBridgeId(const std::string& id) {
    if (id.empty() || id.size() > 64)
        return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::string CredentialPath(const std::string& path, const char* credentialsDirectory) {
    if (path.empty() || credentialsDirectory == nullptr || *credentialsDirectory == '\0')
        return path;
    const std::size_t slash = path.rfind('/');
    const std::string candidate = std::string(credentialsDirectory) + "/" +
                                  (slash == std::string::npos ? path : path.substr(slash + 1));
    struct stat st {};
    // An empty one is the unit's stand-in for a file that is not there.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return candidate;
    return path;
}

bool IsValidTopicPrefix(const std::string& prefix) {
    return !prefix.empty() && prefix.find_first_of("+#") == std::string::npos &&
           prefix.front() != '/' && prefix.front() != '$' && prefix.back() != '/' &&
           prefix.find("//") == std::string::npos;
}

bool ParseBrokerAddress(const std::string& url, BrokerAddress& address) {
    std::string rest;
    BrokerAddress a;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
        a.port = 1883;
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        a.tls = true;
        a.port = 8883;
    } else {
        return false;
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    const std::size_t colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(']') == std::string::npos) {
        if (!ParsePort(rest.substr(colon + 1), a.port))
            return false;
        rest.resize(colon);
    }
    if (rest.empty() || rest.find_first_of("/@ ") != std::string::npos)
        return false;
    a.host = rest;
    address = a;
    return true;
}

BridgeParseResult ParseBridgeOptions(const std::vector<std::string>& args,
                                     const FileAccess& files) {
    BridgeParseResult result;
    auto fail = [&](int code, const std::string& message) {
        result.ok = false;
        result.exitCode = code;
        result.error = message;
        // A check names the file in every message, as a compiler would.
        const std::string& file = result.options.configFile;
        if (result.options.checkOnly && !file.empty() && message.rfind(file + ":", 0) != 0 &&
            message.rfind("cannot read '", 0) != 0)
            result.error = file + ": " + message;
        return result;
    };
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            result.options.help = arg != "--version";
            result.options.version = arg == "--version";
            result.ok = true;
            return result;
        }
    }

    // The command line, in order; --config is only remembered here.
    Layer line;
    std::vector<std::pair<std::string, std::string>> given;
    bool removeGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg.rfind("--", 0) != 0)
            return fail(BRIDGE_EXIT_USAGE, "unexpected argument '" + arg + "' (see --help)");
        arg.erase(0, 2);
        std::string value;
        bool hasValue = false;
        const std::size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasValue = true;
        }
        const LinkKindRow* link = FindLinkKind(arg);
        if ((link != nullptr && link->target == LinkTarget::None) || arg == "trace" ||
            arg == "no-discovery" || arg == "remove") {
            if (hasValue)
                return fail(BRIDGE_EXIT_USAGE, "--" + arg + " takes no value");
            if (arg == "remove")
                removeGiven = true;
            else
                given.emplace_back(arg == "no-discovery" ? "discovery" : arg,
                                   arg == "no-discovery" ? "false" : "true");
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size())
                return fail(BRIDGE_EXIT_USAGE, "--" + arg + " needs a value");
            value = args[++i];
        }
        if (arg == "check-config") {
            result.options.checkOnly = true;
            arg = "config";
        }
        given.emplace_back(arg, value);
    }

    Layer merged;
    for (const auto& [name, value] : given) {
        if (name != "config")
            continue;
        std::string text;
        unsigned mode = 0;
        std::string error;
        if (!files.Read(value, text, mode, error))
            return fail(BRIDGE_EXIT_FILE, error);
        merged.options.configFile = value;
        result.options.configFile = value;
        if (!ParseConfigText(text, value, merged, error))
            return fail(BRIDGE_EXIT_USAGE, error);
        if (merged.links > 1)
            return fail(BRIDGE_EXIT_USAGE,
                        value + ": more than one link (" + LinkNameList("", ", ", ", ") + ")");
        if (!merged.options.password.empty() && OthersMayRead(mode))
            return fail(BRIDGE_EXIT_FILE, value + ": holds a password but group or others may read "
                                                  "it; chmod 600 it (owned by the bridge's user)");
    }

    // Every command-line setting applied on top of the file's.
    const Source cmd;
    line.options = merged.options;
    bool idGiven = false;
    for (const auto& [name, value] : given) {
        if (name == "config")
            continue;
        std::string error;
        if (!Apply(name, value, cmd, line, error))
            return fail(BRIDGE_EXIT_USAGE, error);
        idGiven = idGiven || name == "id";
    }
    if (line.links > 1)
        return fail(BRIDGE_EXIT_USAGE,
                    "more than one link given (" + LinkNameList("--", ", ", ", ") + ")");

    BridgeOptions& o = line.options;
    o.checkOnly = result.options.checkOnly;
    // A file that names neither a switcher nor sections (the shipped one):
    // a bridge of many that has none yet and waits for a reload.
    if (!o.sections && o.link == BridgeLink::None && o.id.empty() && !o.configFile.empty())
        o.sections = true;
    if (o.sections) {
        if (idGiven || line.links > 0)
            return fail(BRIDGE_EXIT_USAGE, "--id and the link options name one switcher; " +
                                               o.configFile +
                                               " lists the switchers in [device ID] sections");
        if (o.bridgeId.empty()) {
            char host[256] = {};
            gethostname(host, sizeof host - 1);
            o.bridgeId = BridgeIdFromHost(host);
        }
    } else {
        if (o.link == BridgeLink::None)
            return fail(BRIDGE_EXIT_USAGE, "no link given: " + LinkNameList("--", ", ", " or ") +
                                               ", or [device ID] sections in the config file "
                                               "(see --help)");
        if (o.id.empty())
            return fail(BRIDGE_EXIT_USAGE, "no switcher id given: --id ID (see --help)");
        if (!o.bridgeId.empty())
            return fail(BRIDGE_EXIT_USAGE, "bridge-id names a bridge of many switchers (a config "
                                           "file with [device ID] sections)");
        DeviceOptions d;
        d.id = o.id;
        d.link = o.link;
        d.target = o.target;
        d.netPort = o.netPort;
        d.videohub = o.videohub;
        o.devices = {d};
    }
    // A switcher that names no allow-list takes the bridge's.
    for (DeviceOptions& d : o.devices)
        if (!d.videohub.allowGiven) {
            d.videohub.allow = o.videohub.allow;
            d.videohub.allowText = o.videohub.allowText;
        }
    for (std::size_t i = 0; i < o.devices.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
            const VideohubListen& a = o.devices[i].videohub.listen;
            const VideohubListen& b = o.devices[j].videohub.listen;
            if (a.port != 0 && a.port == b.port && a.address == b.address)
                return fail(BRIDGE_EXIT_USAGE,
                            "devices '" + o.devices[j].id + "' and '" + o.devices[i].id +
                                "' both want the Videohub port " + a.address + ":" +
                                std::to_string(a.port) + "; one port per switcher");
        }
    if (o.certFile.empty() != o.keyFile.empty())
        return fail(BRIDGE_EXIT_USAGE, "--cert-file and --key-file go together");
    BrokerAddress broker;
    ParseBrokerAddress(o.broker, broker);
    if (!broker.tls && (!o.caFile.empty() || !o.certFile.empty()))
        return fail(BRIDGE_EXIT_USAGE, "--ca-file and --cert-file need an mqtts:// broker");

    // Under systemd the service's user cannot read root's files: the unit
    // hands them over as credentials, found by their file name.
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    o.passwordFile = CredentialPath(o.passwordFile, credentials);
    o.keyFile = CredentialPath(o.keyFile, credentials);
    if (!o.passwordFile.empty()) {
        std::string error;
        if (!ReadSecretLine(files, o.passwordFile, o.checkOnly, o.password, error))
            return fail(BRIDGE_EXIT_FILE, error);
    }
    if ((!o.password.empty() || (o.checkOnly && !o.passwordFile.empty())) && o.user.empty())
        return fail(BRIDGE_EXIT_USAGE, "a password without a user name");

    o.httpTokenFile = CredentialPath(o.httpTokenFile, credentials);
    if (o.httpPort != 0 && o.httpTokenFile.empty())
        return fail(BRIDGE_EXIT_USAGE, "http needs an http-token-file: the page, the API and "
                                       "the metrics are never served without a token");
    if (!o.httpTokenFile.empty()) {
        std::string error;
        if (!ReadSecretLine(files, o.httpTokenFile, o.checkOnly, o.httpToken, error))
            return fail(BRIDGE_EXIT_FILE, error);
        o.httpToken = Trim(o.httpToken);
        // error is set when a check could not read the file: nothing to measure.
        if (error.empty() && o.httpToken.size() < 16)
            return fail(BRIDGE_EXIT_FILE,
                        o.httpTokenFile + ": the token (its first line) is shorter than 16 "
                                          "characters; make one with: head -c 24 /dev/urandom | "
                                          "base64");
    }

    o.remove = removeGiven;
    if (o.remove && !o.discovery)
        return fail(BRIDGE_EXIT_USAGE, "--remove withdraws the discovery entry: not with "
                                       "--no-discovery");

    result.ok = true;
    result.options = o;
    return result;
}

std::string BridgeHelpText() {
    return R"(Usage: kx507-bridge [--config FILE] (--net ADDRESS[:PORT] | --serial NAME | --usb)
                    --id ID [--broker URL] [--prefix PREFIX] [options]
       kx507-bridge --config FILE [options]   (a file with [device ID] sections)

Puts KX507 switchers on an MQTT broker: each one's path, role, version and
availability as retained topics under PREFIX/ID/, commands on PREFIX/ID/set,
and a Home Assistant discovery entry. One switcher from the command line, or
every switcher of a config file in one process with one broker connection.

Switcher:
  --net ADDRESS[:PORT]  network link (IPv4 address; the port defaults to 8899)
  --serial NAME         serial link: a name under /dev (ttyUSB0) or a path there
  --usb                 USB HID link
  --id ID               the switcher's id: letters, digits, '-', '_'

Broker:
  --broker URL          mqtt://HOST[:PORT] (default mqtt://127.0.0.1:1883) or
                        mqtts://HOST[:PORT] (TLS, port 8883 by default)
  --prefix PREFIX       topic prefix (default kx507)
  --no-discovery        no Home Assistant discovery entry
  --discovery-prefix P  Home Assistant's discovery prefix (default homeassistant)
  --remove              withdraw the switchers' discovery entries and end
  --user NAME           broker user name
  --password-file FILE  the broker password: the file's first line; the file
                        must not be readable by group or others
  --ca-file FILE        CA certificates for mqtts:// (default: the system's)
  --cert-file FILE      client certificate for mqtts:// (with --key-file)
  --key-file FILE       the client certificate's key
  --session-expiry SECONDS  how long the broker keeps the bridge's session
                        (subscriptions, QoS 1 commands) while the bridge is
                        cut off, e.g. across a broker restart (default 60;
                        0: not kept)

Videohub (control systems and router panels, TCP):
  --videohub [ADDRESS:]PORT
                        serve the switcher as a Videohub router (2 inputs,
                        1 output) on PORT; the address defaults to 127.0.0.1,
                        another one is the operator's choice (logged)
  --videohub-allow CIDR,...
                        clients taken, e.g. 192.0.2.0/24,127.0.0.1; default:
                        loopback only on a loopback address, else anyone
  --state-dir DIR       where renamed Videohub labels are kept
                        ($STATE_DIRECTORY under systemd wins)
  In a config file also: name = (the Friendly name, default the id),
  input-a =, input-b =, output = (labels, default A, B, C); with [device ID]
  sections these and videohub go into each section, videohub-allow before
  them applies to every switcher that names none.

Web server (off unless --http is given):
  --http [ADDRESS:]PORT serve the operator page at /, the REST API at
                        /api/v1 and Prometheus metrics at /metrics on this
                        address (default 127.0.0.1); put a reverse proxy in
                        front for TLS
  --http-token-file FILE the token the page's login, the API and the metrics
                        ask for (Authorization: Bearer TOKEN): the file's
                        first line, 16 characters or more; the file must not
                        be readable by group or others

Other:
  --config FILE         settings, one "name = value" a line, the names of the
                        options above without "--" (usb = true, discovery =
                        false, trace = true); also "password = ...", which is
                        taken only from a file that group and others cannot read.
                        Options on the command line replace the file's settings.
                        '#' at the start of a line or after a blank begins a
                        comment (a password holding " #" goes into a
                        --password-file).
                        After the bridge's settings, one section per switcher:
                          [device room1]
                          net = 192.0.2.10
                        with its link (net, serial or usb) and discovery =
                        false if wanted; then the file names every switcher
                        and --id and the link options are not taken. SIGHUP
                        reads the file again: added switchers start, removed
                        ones stop and withdraw their discovery entries, the
                        others keep their links. A file that names no
                        switcher (no sections, no id, no link) starts a
                        bridge with none, which waits for a reload.
  --check-config FILE   check FILE (and the options given with it) as
                        --config reads it, and start nothing: each fault as
                        FILE:LINE: why on stderr, nothing when it is good;
                        exit 0 good, 1 a bad setting, 2 FILE unreadable or
                        holding a password others may read. A password
                        or token file it cannot read is left to the start
                        (it may be root's); one it can read must be private
                        too.
  --bridge-id NAME      with [device ID] sections: the bridge's name on the
                        broker (client id kx507-bridge-NAME, availability
                        PREFIX/bridge/NAME/availability, the last will);
                        default: the host name
  --lang zh|en          language of the device's messages (default en)
  --trace               log every frame exchanged with the switchers
  --help                this text
  --version             the program's name and version

Topics (PREFIX/ID/...):
  state         A or B, retained          role      host or slave, retained
  version       device version, retained  availability  online or offline,
  set           A, B or toggle (QoS 1)                  retained, last will
  error         JSON, not retained: refused payloads and commands, an
                incompatible version, a slave unit
  attributes    JSON, retained: why the switcher is unavailable
Alone, a switcher's availability is the last will; with [device ID] sections
PREFIX/bridge/NAME/availability is, and Home Assistant needs both online.

Under systemd (Type=notify) the bridge says READY=1, keeps the watchdog
(WatchdogSec=) and reports how many switchers are online as its status.

Exit codes: 0 stopped by SIGTERM or SIGINT, 1 bad option or setting, 2 config,
password or token file unreadable or readable by others, 3 the broker refused the
user name or password, 4 the broker connection cannot be set up (TLS files,
host name), 5 another bridge connected with the same id (with [device ID]
sections a switcher claimed by a newer bridge only stops that switcher), 6 the
broker refused a subscription (ACL). Link and broker faults are retried, never
an exit.
)";
}

std::string BridgeLinkName(BridgeLink link, const std::string& target) {
    const LinkKindRow* row = FindLinkKind(LinkKindOf(link));
    if (row == nullptr)
        return "none";
    return row->target == LinkTarget::None ? row->logName
                                           : std::string(row->logName) + " " + target;
}
