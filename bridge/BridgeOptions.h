// Settings of kx507-bridge: the command line, the config file (the same
// names, one "name = value" a line, then one [device ID] section per
// switcher) and the secrets kept out of `ps`.
#pragma once

#include "bridge/videohub/VideohubOptions.h"
#include "connection/LinkKinds.h"

#include <string>
#include <vector>

using BridgeLink = LinkType;

// Exit codes, also listed in --help and the README.
enum BridgeExitCode : int {
    BRIDGE_EXIT_STOPPED = 0, // ended by SIGTERM or SIGINT
    BRIDGE_EXIT_USAGE = 1,   // bad option or config setting
    BRIDGE_EXIT_FILE = 2,    // config or password file unreadable, or readable by others
    BRIDGE_EXIT_LOGIN = 3,   // the broker refused the user name or password
    BRIDGE_EXIT_BROKER = 4,  // the broker connection cannot be set up (TLS files, host)
    BRIDGE_EXIT_TAKEN = 5,   // another bridge connected with the same id and took over
    BRIDGE_EXIT_DENIED = 6,  // the broker refused a subscription the bridge needs (ACL)
};

struct BrokerAddress {
    bool tls = false;
    std::string host;
    int port = 0;
};

// One switcher of the bridge: its id, its link and its own settings.
struct DeviceOptions {
    std::string id;
    BridgeLink link = BridgeLink::None;
    std::string target; // serial port name or path, or IPv4 address
    int netPort = 0;    // 0: the link's own port
    bool discovery = true;
    std::string where; // "FILE:LINE" of its section; empty from the command line
    VideohubSettings videohub;

    // The same switcher driven the same way (where it is written does not count).
    bool SameSettings(const DeviceOptions& other) const {
        return id == other.id && link == other.link && target == other.target &&
               netPort == other.netPort && discovery == other.discovery &&
               videohub == other.videohub;
    }
};

struct BridgeOptions {
    BridgeLink link = BridgeLink::None;
    std::string target; // serial port name or path, or IPv4 address
    int netPort = 0;    // 0: the link's own port
    std::string id;
    std::string broker = "mqtt://127.0.0.1:1883";
    std::string prefix = "kx507";
    bool discovery = true;
    std::string discoveryPrefix = "homeassistant";
    bool remove = false; // withdraw the discovery entry and end
    std::string user;
    std::string password; // from the config file or the password file only
    std::string passwordFile;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    // The web server (operator page, REST API, metrics): off while httpPort is 0.
    std::string httpAddress = "127.0.0.1";
    int httpPort = 0;
    std::string httpTokenFile;
    std::string httpToken; // from the token file only
    // How long the broker keeps the bridge's session (its subscriptions and
    // the QoS 1 commands for them) while the bridge is cut off; 0: not at all.
    int sessionExpirySeconds = 60;
    bool english = true;
    bool trace = false;
    // The one switcher's Videohub settings; with sections, videohub-allow
    // for every switcher that names none.
    VideohubSettings videohub;
    std::string stateDir; // renamed labels; $STATE_DIRECTORY wins
    bool help = false;
    bool version = false;   // --version
    bool checkOnly = false; // --check-config: the settings are checked, nothing runs
    std::string configFile;
    // The switchers. The one-device form (--id and a link, or a file without
    // sections) gives one, named after --id; [device ID] sections give many.
    std::vector<DeviceOptions> devices;
    bool sections = false; // the devices come from [device ID] sections
    // With sections: the process's name on the broker (client id
    // kx507-bridge-NAME, availability PREFIX/bridge/NAME/availability).
    std::string bridgeId;

    // Whether the settings shared by every switcher are the same: the broker
    // connection, the topics, the language, the form of the file.
    bool SameBridgeSettings(const BridgeOptions& other) const;
};

struct BridgeParseResult {
    bool ok = false;
    int exitCode = BRIDGE_EXIT_USAGE; // when !ok
    BridgeOptions options;
    std::string error; // one line
};

// Reads an existing file's contents for the settings; tests replace it.
struct FileAccess {
    virtual ~FileAccess() = default;
    // False with error set when the file cannot be read. mode: st_mode bits.
    virtual bool Read(const std::string& path, std::string& text, unsigned& mode,
                      std::string& error) const = 0;
};
const FileAccess& RealFiles();

// args without the program name. A --config file is read first; options on
// the command line replace its settings. --help (or --version) wins over every
// error.
BridgeParseResult ParseBridgeOptions(const std::vector<std::string>& args,
                                     const FileAccess& files = RealFiles());

// "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]"; false for anything else.
bool ParseBrokerAddress(const std::string& url, BrokerAddress& address);

// A secret file (password, key) as the service reads it: the credential of
// the same file name in credentialsDirectory ($CREDENTIALS_DIRECTORY) when
// there is a non-empty one, else the path itself.
std::string CredentialPath(const std::string& path, const char* credentialsDirectory);

// A topic prefix: no wildcards, no empty level, not a '$' topic of the broker.
bool IsValidTopicPrefix(const std::string& prefix);

// Letters, digits, '-' and '_', 1 to 64 of them.
bool IsValidBridgeId(const std::string& id);
// A bridge name made of a host name: what IsValidBridgeId takes ("bridge"
// when nothing of it is left).
std::string BridgeIdFromHost(const std::string& host);

std::string BridgeHelpText();

// The link as the log names it: "serial ttyUSB0", "USB", "network 10.0.0.5";
// "none" for no link.
std::string BridgeLinkName(BridgeLink link, const std::string& target);
