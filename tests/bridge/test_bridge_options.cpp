// kx507-bridge's settings, topics, payloads and log lines, without a broker.
#include "bridge/Bridge.h"
#include "bridge/BridgeLog.h"
#include "bridge/BridgeOptions.h"
#include "bridge/BridgeTopics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Files by name, with their modes; anything else cannot be read.
class CFakeFiles final : public FileAccess {
public:
    std::map<std::string, std::pair<std::string, unsigned>> files;
    bool Read(const std::string& path, std::string& text, unsigned& mode,
              std::string& error) const override {
        const auto it = files.find(path);
        if (it == files.end()) {
            error = "cannot read '" + path + "': No such file or directory";
            return false;
        }
        text = it->second.first;
        mode = it->second.second;
        return true;
    }
};

struct OptionsCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;     // -1: accepted
    const char* word; // in the error, or nullptr
};

class BridgeOptionsTable : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(BridgeOptionsTable, AcceptsOrRefusesWithItsExitCode) {
    const OptionsCase& row = GetParam();
    CFakeFiles files;
    files.files["/etc/kx507/open.conf"] = {"id = a\nnet = 127.14.0.1\npassword = pw\nuser = u\n",
                                           0100644};
    files.files["/etc/kx507/group.conf"] = {"id = a\nnet = 127.14.0.1\npassword = pw\nuser = u\n",
                                            0100640};
    files.files["/etc/kx507/plain.conf"] = {"# no secret here\nid = a\nnet = 127.14.0.1\n",
                                            0100644};
    files.files["/etc/kx507/safe.conf"] = {"id = a\nnet = 127.14.0.1\nuser = u\npassword = pw\n",
                                           0100600};
    files.files["/etc/kx507/pw"] = {"secret\n", 0100600};
    files.files["/etc/kx507/pw-open"] = {"secret\n", 0100644};
    files.files["/etc/kx507/two-links.conf"] = {"id = a\nnet = 127.14.0.1\nusb = true\n", 0100600};
    files.files["/etc/kx507/bad-line.conf"] = {"id = a\nnet 127.14.0.1\n", 0100600};
    files.files["/etc/kx507/unknown.conf"] = {"id = a\ncolour = red\n", 0100600};
    files.files["/etc/kx507/web.token"] = {"0123456789abcdef\n", 0100600};
    files.files["/etc/kx507/web-open.token"] = {"0123456789abcdef\n", 0100640};
    files.files["/etc/kx507/web-short.token"] = {"short\n", 0100600};

    const BridgeParseResult result = ParseBridgeOptions(row.args, files);
    if (row.exitCode < 0) {
        EXPECT_TRUE(result.ok) << result.error;
        return;
    }
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.exitCode, row.exitCode) << result.error;
    if (row.word != nullptr) {
        EXPECT_NE(result.error.find(row.word), std::string::npos) << result.error;
    }
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
}

const std::string kNet = "--net=127.14.0.1";

INSTANTIATE_TEST_SUITE_P(
    Rows, BridgeOptionsTable,
    ::testing::Values(
        OptionsCase{"Minimal", {kNet, "--id", "room-1"}, -1, nullptr},
        OptionsCase{"SerialAndEverything",
                    {"--serial",
                     "ttyUSB0",
                     "--id",
                     "r_2",
                     "--broker",
                     "mqtts://broker.lan",
                     "--prefix",
                     "site/a",
                     "--no-discovery",
                     "--user",
                     "u",
                     "--password-file",
                     "/etc/kx507/pw",
                     "--ca-file",
                     "/ca.pem",
                     "--cert-file",
                     "c",
                     "--key-file",
                     "k",
                     "--trace",
                     "--lang",
                     "zh"},
                    -1,
                    nullptr},
        OptionsCase{"HelpWins", {"--bogus", "--help"}, -1, nullptr},
        OptionsCase{"NoLink", {"--id", "a"}, 1, "--net"}, OptionsCase{"NoId", {kNet}, 1, "--id"},
        OptionsCase{"TwoLinks", {kNet, "--usb", "--id", "a"}, 1, "more than one link"},
        OptionsCase{"IdWithSpace", {kNet, "--id", "room 1"}, 1, "letters"},
        OptionsCase{"IdWithSlash", {kNet, "--id", "a/b"}, 1, "letters"},
        OptionsCase{"IdWithWildcard", {kNet, "--id", "a+"}, 1, "letters"},
        OptionsCase{"NetNotAnAddress", {"--net", "switcher.lan", "--id", "a"}, 1, "IPv4"},
        OptionsCase{"NetBadPort", {"--net", "127.14.0.1:99999", "--id", "a"}, 1, "port"},
        OptionsCase{"BrokerScheme", {kNet, "--id", "a", "--broker", "tcp://h:1"}, 1, "mqtt://"},
        OptionsCase{"BrokerPort", {kNet, "--id", "a", "--broker", "mqtt://h:0"}, 1, "mqtt://"},
        OptionsCase{"PrefixWildcard", {kNet, "--id", "a", "--prefix", "a/#"}, 1, "prefix"},
        OptionsCase{"PrefixEmptyLevel", {kNet, "--id", "a", "--prefix", "a//b"}, 1, "prefix"},
        // The broker's own $SYS topics, never a bridge's.
        OptionsCase{"PrefixDollar", {kNet, "--id", "a", "--prefix", "$SYS/kx"}, 1, "'$'"},
        OptionsCase{"DiscoveryPrefixDollar",
                    {kNet, "--id", "a", "--discovery-prefix", "$share/ha"},
                    1,
                    "discovery-prefix"},
        OptionsCase{
            "DiscoveryPrefixOwn", {kNet, "--id", "a", "--discovery-prefix", "ha"}, -1, nullptr},
        OptionsCase{"Remove", {kNet, "--id", "a", "--remove"}, -1, nullptr},
        OptionsCase{"RemoveWithoutDiscovery",
                    {kNet, "--id", "a", "--remove", "--no-discovery"},
                    1,
                    "--remove"},
        OptionsCase{"PasswordOnCommandLine", {kNet, "--id", "a", "--password", "pw"}, 1, "ps"},
        OptionsCase{"PasswordWithoutUser",
                    {kNet, "--id", "a", "--password-file", "/etc/kx507/pw"},
                    1,
                    "user"},
        OptionsCase{"CertWithoutKey",
                    {kNet, "--id", "a", "--broker", "mqtts://h", "--cert-file", "c"},
                    1,
                    "key"},
        OptionsCase{"CaOnPlainMqtt", {kNet, "--id", "a", "--ca-file", "ca"}, 1, "mqtts://"},
        OptionsCase{
            "SessionKeptLonger", {kNet, "--id", "a", "--session-expiry", "3600"}, -1, nullptr},
        OptionsCase{"SessionNotKept", {kNet, "--id", "a", "--session-expiry", "0"}, -1, nullptr},
        OptionsCase{"SessionNegative", {kNet, "--id", "a", "--session-expiry", "-1"}, 1, "seconds"},
        OptionsCase{
            "SessionNotANumber", {kNet, "--id", "a", "--session-expiry", "1h"}, 1, "seconds"},
        OptionsCase{"MissingValue", {kNet, "--id"}, 1, "--id"},
        OptionsCase{"UnknownOption", {kNet, "--id", "a", "--colour"}, 1, "--colour"},
        OptionsCase{"FlagWithValue", {"--usb=yes", "--id", "a"}, 1, "--usb"},
        OptionsCase{"ConfigWithSecretOpenToAll", {"--config", "/etc/kx507/open.conf"}, 2, "chmod"},
        OptionsCase{
            "ConfigWithSecretOpenToGroup", {"--config", "/etc/kx507/group.conf"}, 2, "chmod"},
        OptionsCase{
            "ConfigWithoutSecretMayBeRead", {"--config", "/etc/kx507/plain.conf"}, -1, nullptr},
        OptionsCase{"ConfigWithSecretPrivate", {"--config", "/etc/kx507/safe.conf"}, -1, nullptr},
        OptionsCase{"PasswordFileOpen",
                    {kNet, "--id", "a", "--user", "u", "--password-file", "/etc/kx507/pw-open"},
                    2,
                    "chmod"},
        OptionsCase{"ConfigMissing", {"--config", "/etc/kx507/none.conf"}, 2, "none.conf"},
        OptionsCase{
            "ConfigTwoLinks", {"--config", "/etc/kx507/two-links.conf"}, 1, "more than one link"},
        OptionsCase{"ConfigBadLine", {"--config", "/etc/kx507/bad-line.conf"}, 1, ":2:"},
        OptionsCase{"ConfigUnknownSetting", {"--config", "/etc/kx507/unknown.conf"}, 1, "colour"},
        OptionsCase{
            "HttpPortAndToken",
            {kNet, "--id", "a", "--http", "8080", "--http-token-file", "/etc/kx507/web.token"},
            -1,
            nullptr},
        OptionsCase{"HttpAddress",
                    {kNet, "--id", "a", "--http", "0.0.0.0:8080", "--http-token-file",
                     "/etc/kx507/web.token"},
                    -1,
                    nullptr},
        OptionsCase{
            "HttpWithoutToken", {kNet, "--id", "a", "--http", "8080"}, 1, "http-token-file"},
        OptionsCase{
            "HttpBadPort",
            {kNet, "--id", "a", "--http", "80800", "--http-token-file", "/etc/kx507/web.token"},
            1,
            "[ADDRESS:]PORT"},
        OptionsCase{"HttpHostName",
                    {kNet, "--id", "a", "--http", "localhost:8080", "--http-token-file",
                     "/etc/kx507/web.token"},
                    1,
                    "IPv4"},
        OptionsCase{
            "HttpTokenOpen",
            {kNet, "--id", "a", "--http", "8080", "--http-token-file", "/etc/kx507/web-open.token"},
            2,
            "chmod"},
        OptionsCase{"HttpTokenShort",
                    {kNet, "--id", "a", "--http", "8080", "--http-token-file",
                     "/etc/kx507/web-short.token"},
                    2,
                    "16"},
        OptionsCase{"HttpTokenMissing",
                    {kNet, "--id", "a", "--http", "8080", "--http-token-file", "/etc/kx507/none"},
                    2,
                    "none"}),
    [](const ::testing::TestParamInfo<OptionsCase>& row) { return std::string(row.param.name); });

TEST(BridgeOptions, SessionExpiryDefaultsToAMinuteAndIsABridgeWideSetting) {
    CFakeFiles files;
    files.files["/b.conf"] = {"session-expiry = 600\n[device a]\nnet = 127.14.0.1\n", 0100644};
    const BridgeParseResult plain = ParseBridgeOptions({kNet, "--id", "a"}, files);
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(plain.options.sessionExpirySeconds, 60);
    const BridgeParseResult file = ParseBridgeOptions({"--config", "/b.conf"}, files);
    ASSERT_TRUE(file.ok) << file.error;
    EXPECT_EQ(file.options.sessionExpirySeconds, 600);
    // Changed in the file, it waits for the next start like the broker's address.
    EXPECT_FALSE(file.options.SameBridgeSettings(
        ParseBridgeOptions({"--config", "/b.conf", "--session-expiry", "60"}, files).options));
}

TEST(BridgeOptions, CommandLineReplacesTheConfigFile) {
    CFakeFiles files;
    files.files["/c"] = {"id = from-file\nserial = ttyUSB0\nprefix = site\nbroker = "
                         "mqtt://127.14.0.99\nuser = u\npassword = file-pw\ndiscovery = false\n",
                         0100600};
    const BridgeParseResult result =
        ParseBridgeOptions({"--config", "/c", "--net", "127.14.0.2:9000", "--id", "cli"}, files);
    ASSERT_TRUE(result.ok) << result.error;
    const BridgeOptions& o = result.options;
    EXPECT_EQ(o.link, BridgeLink::Net);
    EXPECT_EQ(o.target, "127.14.0.2");
    EXPECT_EQ(o.netPort, 9000);
    EXPECT_EQ(o.id, "cli");
    EXPECT_EQ(o.prefix, "site");
    EXPECT_EQ(o.broker, "mqtt://127.14.0.99");
    EXPECT_EQ(o.password, "file-pw");
    EXPECT_FALSE(o.discovery);
}

// Every link kind is a setting of its own on the command line and in the
// config file; the log and the errors that list the links name every kind.
TEST(BridgeOptions, EveryLinkKindIsASettingOnTheCommandLineAndInTheFile) {
    const std::map<LinkTarget, std::string> sample = {{LinkTarget::PortName, "ttyUSB0"},
                                                      {LinkTarget::Address, "127.14.0.3"}};
    for (const LinkKindRow& row : LinkKinds()) {
        SCOPED_TRACE(row.name);
        const bool takesValue = row.target != LinkTarget::None;
        const std::string target = takesValue ? sample.at(row.target) : "";
        CFakeFiles files;
        files.files["/on"] = {"id = a\n" + std::string(row.name) + " = " +
                                  (takesValue ? target : "true") + "\n",
                              0100600};
        std::vector<std::string> line = {"--" + std::string(row.name)};
        if (takesValue)
            line.push_back(target);
        line.insert(line.end(), {"--id", "a"});
        for (const auto& args : {line, std::vector<std::string>{"--config", "/on"}}) {
            const BridgeParseResult r = ParseBridgeOptions(args, files);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.options.link, row.type);
            EXPECT_EQ(r.options.target, target);
        }
        if (!takesValue) {
            files.files["/off"] = {"id = a\n" + std::string(row.name) + " = false\n", 0100600};
            EXPECT_EQ(ParseBridgeOptions({"--config", "/off"}, files).error,
                      "no link given: --net, --serial or --usb, or [device ID] sections in the "
                      "config file (see --help)");
            EXPECT_EQ(
                ParseBridgeOptions({"--" + std::string(row.name) + "=true", "--id", "a"}).error,
                "--" + std::string(row.name) + " takes no value");
        }
        for (const LinkKindRow& other : LinkKinds()) {
            if (&other == &row)
                continue;
            const std::string value =
                other.target == LinkTarget::None ? "true" : sample.at(other.target);
            files.files["/two"] = {files.files["/on"].first + other.name + " = " + value + "\n",
                                   0100600};
            EXPECT_EQ(ParseBridgeOptions({"--config", "/two"}, files).error,
                      "/two: more than one link (net, serial, usb)");
            std::vector<std::string> two = line;
            two.push_back("--" + std::string(other.name));
            if (other.target != LinkTarget::None)
                two.push_back(value);
            EXPECT_EQ(ParseBridgeOptions(two, files).error,
                      "more than one link given (--net, --serial, --usb)");
        }
        EXPECT_NE(BridgeHelpText().find("--" + std::string(row.name)), std::string::npos);
    }
    EXPECT_EQ(BridgeLinkName(BridgeLink::Serial, "ttyUSB0"), "serial ttyUSB0");
    EXPECT_EQ(BridgeLinkName(BridgeLink::Usb, ""), "USB");
    EXPECT_EQ(BridgeLinkName(BridgeLink::Net, "127.0.0.5"), "network 127.0.0.5");
    EXPECT_EQ(BridgeLinkName(BridgeLink::None, ""), "none");
}

TEST(BridgeOptions, PasswordFileGivesItsFirstLine) {
    CFakeFiles files;
    files.files["/pw"] = {"s3cret\r\nsecond line\n", 0100400};
    const BridgeParseResult result =
        ParseBridgeOptions({"--usb", "--id", "a", "--user", "u", "--password-file", "/pw"}, files);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.options.password, "s3cret");
    EXPECT_EQ(result.options.link, BridgeLink::Usb);
}

TEST(BridgeOptions, HttpTakesAnAddressAndThePortAndTheTokensFirstLine) {
    CFakeFiles files;
    files.files["/t"] = {"  0123456789abcdef-token \r\nsecond\n", 0100600};
    const BridgeParseResult plain = ParseBridgeOptions(
        {"--usb", "--id", "a", "--http", "8080", "--http-token-file", "/t"}, files);
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(plain.options.httpAddress, "127.0.0.1");
    EXPECT_EQ(plain.options.httpPort, 8080);
    EXPECT_EQ(plain.options.httpToken, "0123456789abcdef-token");
    const BridgeParseResult wide = ParseBridgeOptions(
        {"--usb", "--id", "a", "--http", "0.0.0.0:9", "--http-token-file", "/t"}, files);
    ASSERT_TRUE(wide.ok) << wide.error;
    EXPECT_EQ(wide.options.httpAddress, "0.0.0.0");
    EXPECT_EQ(wide.options.httpPort, 9);
    const BridgeParseResult off = ParseBridgeOptions({"--usb", "--id", "a"}, files);
    EXPECT_EQ(off.options.httpPort, 0) << "off unless asked";
}

TEST(BridgeOptions, BrokerAddresses) {
    const struct {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        int port;
    } rows[] = {
        {"mqtt://127.0.0.1", true, false, "127.0.0.1", 1883},
        {"mqtt://broker.lan:1884/", true, false, "broker.lan", 1884},
        {"mqtts://broker.lan", true, true, "broker.lan", 8883},
        {"mqtts://broker.lan:9883", true, true, "broker.lan", 9883},
        {"mqtt://", false, false, "", 0},
        {"mqtt://user@host", false, false, "", 0},
        {"mqtt://host:port", false, false, "", 0},
        {"http://host", false, false, "", 0},
    };
    for (const auto& row : rows) {
        BrokerAddress address;
        EXPECT_EQ(ParseBrokerAddress(row.url, address), row.ok) << row.url;
        if (!row.ok)
            continue;
        EXPECT_EQ(address.tls, row.tls) << row.url;
        EXPECT_EQ(address.host, row.host) << row.url;
        EXPECT_EQ(address.port, row.port) << row.url;
    }
}

TEST(BridgeTimingsTable, DefaultsAreTheRealWaitsAndScaleTogether) {
    const BridgeTimings real;
    const BridgeTimings scaled = real.Scaled(0.1);
    const struct {
        const char* name;
        int real;
        int scaled;
        int expected;
    } rows[] = {
        {"first reopen", real.reopenFirstMs, scaled.reopenFirstMs, 1000},
        {"reopen cap", real.reopenMaxMs, scaled.reopenMaxMs, 30000},
        {"refused retry", real.refusedRetryMs, scaled.refusedRetryMs, 60000},
        {"acknowledgements at the stop", real.stopAckMs, scaled.stopAckMs, 5000},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.real, row.expected) << row.name;
        EXPECT_EQ(row.scaled, row.expected / 10) << row.name;
    }
}

TEST(BridgeTopics, NamesAndPayloads) {
    const CBridgeTopics topics("site/a", "room-1");
    EXPECT_EQ(topics.State(), "site/a/room-1/state");
    EXPECT_EQ(topics.Set(), "site/a/room-1/set");
    EXPECT_EQ(topics.Subscription(), "site/a/room-1/+");
    // The prefix is part of Home Assistant's names: two installations with
    // the same id on one Home Assistant keep their own entries.
    EXPECT_EQ(topics.Discovery(DiscoverySettings{}), "homeassistant/device/site_a_room_1/config");
    EXPECT_EQ(topics.LegacyDiscovery(DiscoverySettings{}),
              "homeassistant/select/site_a_room_1/config");
    DiscoverySettings ha;
    ha.prefix = "ha";
    EXPECT_EQ(CBridgeTopics("kx507", "room1").Discovery(ha), "ha/device/kx507_room1/config");
    // The bridge's device: never a switcher's, whatever the switcher's id.
    EXPECT_EQ(BridgeDiscovery(ha, BridgeDeviceId("kx507", "Bldg-7")),
              "ha/device/kx507-bridge-bldg_7/config");
    EXPECT_NE(BridgeDeviceId("kx507", "x"), CBridgeTopics("kx507", "bridge_x").UniqueId());
    EXPECT_NE(CBridgeTopics("kx507", "room1").UniqueId(),
              CBridgeTopics("other", "room1").UniqueId());

    // Every own topic is found from its full name and from nothing else.
    for (const OwnTopicRow& row : kOwnTopics) {
        const OwnTopicRow* found = topics.FindOwn("site/a/room-1/" + std::string(row.leaf));
        ASSERT_NE(found, nullptr) << row.leaf;
        EXPECT_EQ(found->topic, row.topic);
        EXPECT_EQ(topics.Own(row.topic), "site/a/room-1/" + std::string(row.leaf));
    }
    for (const char* other : {"site/a/room-1/set", "site/a/room-1/states", "site/a/room-2/state",
                              "site/a/room-1/state/x", "site/a/room-1state"})
        EXPECT_EQ(topics.FindOwn(other), nullptr) << other;

    const std::pair<std::string, int> payloads[] = {
        {"A", 0}, {"B", 1}, {"toggle", SET_TOGGLE}, {"a", -1}, {" A", -1}, {"", -1}, {"AB", -1}};
    for (const auto& [payload, command] : payloads)
        EXPECT_EQ(ParseSetPayload(payload), command) << payload;

    const nlohmann::json noVersion =
        nlohmann::json::parse(topics.DiscoveryConfig(DiscoverySettings{}, ""));
    EXPECT_FALSE(noVersion["dev"].contains("sw_version"));
    EXPECT_FALSE(noVersion["dev"].contains("via_device"));
    EXPECT_EQ(noVersion["cmps"]["path"]["options"], nlohmann::json::array({"A", "B"}));
    EXPECT_EQ(TimestampText({}), "");
    EXPECT_EQ(TimestampText(std::chrono::system_clock::from_time_t(1'800'000'000)),
              "2027-01-15T08:00:00+00:00");
}

TEST(BridgeTopics, ErrorReportsStayValidJsonWhateverThePayload) {
    BridgeError error;
    error.kind = "payload";
    error.message = "expected A, B or toggle";
    error.topic = "kx507/a/set";
    error.payload = std::string("\"q\"\\\n\xff\xfe", 7);
    const nlohmann::json json = nlohmann::json::parse(ErrorJson("a", error));
    EXPECT_EQ(json["error"], "payload");
    EXPECT_EQ(json["id"], "a");
    EXPECT_EQ(json["topic"], "kx507/a/set");
    EXPECT_EQ(json["payload"].get<std::string>().substr(0, 5), "\"q\"\\\n");

    BridgeError version;
    version.kind = "version";
    version.verdict = 2;
    version.version = "QZ-DV4.01";
    version.message = "m";
    const nlohmann::json v = nlohmann::json::parse(ErrorJson("a", version));
    EXPECT_EQ(v["verdict"], 2);
    EXPECT_EQ(v["version"], "QZ-DV4.01");
    EXPECT_FALSE(v.contains("topic"));
}

TEST(BridgeTopics, RefusedPayloadIsEchoedAtMostSixtyFourBytes) {
    struct Row {
        const char* name;
        std::string payload;
        std::string echo; // what the report carries
        bool cut;         // payload_bytes given
    };
    const Row rows[] = {
        {"short", "C", "C", false},
        {"exactly 64", std::string(64, 'x'), std::string(64, 'x'), false},
        {"ten megabytes", std::string(10 << 20, 'x'), std::string(64, 'x'), true},
        {"stray bytes", std::string(100, '\xff'), std::string(64, '?'), true},
        // A three-byte character that does not fit whole is left out.
        {"character at the end", std::string(63, 'x') + "\xe4\xb8\xad", std::string(63, 'x'), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const BridgeError error{.kind = "payload",
                                .message = "m",
                                .topic = "kx507/a/set",
                                .payload = row.payload,
                                .version = {},
                                .verdict = 0,
                                .command = {}};
        const std::string text = ErrorJson("a", error);
        EXPECT_LT(text.size(), 300u);
        const nlohmann::json json = nlohmann::json::parse(text);
        EXPECT_EQ(json["payload"], row.echo);
        EXPECT_LE(json["payload"].get<std::string>().size(), ERROR_ECHO_BYTES);
        EXPECT_EQ(json.contains("payload_bytes"), row.cut);
        if (row.cut) {
            EXPECT_EQ(json["payload_bytes"], row.payload.size());
        }
    }
}

// The discovery entry as Home Assistant reads it, field by field: one
// switcher alone, and one of many under the bridge's availability.
TEST(BridgeTopics, DiscoveryEntryFieldByField) {
    struct Field {
        const char* path; // JSON pointer
        nlohmann::json single;
        nlohmann::json many;
    };
    const nlohmann::json availabilitySingle = {{{"topic", "kx507/room1/availability"}}};
    const nlohmann::json availabilityMany = {{{"topic", "kx507/bridge/hall/availability"}},
                                             {{"topic", "kx507/room1/availability"}}};
    const Field fields[] = {
        {"/cmps/path/name", "Path", "Path"},
        {"/cmps/path/unique_id", "kx507_room1", "kx507_room1"},
        {"/cmps/path/default_entity_id", "select.kx507_room1", "select.kx507_room1"},
        {"/cmps/path/options", {"A", "B"}, {"A", "B"}},
        {"/cmps/path/state_topic", "kx507/room1/state", "kx507/room1/state"},
        {"/cmps/path/command_topic", "kx507/room1/set", "kx507/room1/set"},
        {"/cmps/path/json_attributes_topic", "kx507/room1/attributes", "kx507/room1/attributes"},
        {"/cmps/path/availability", availabilitySingle, availabilityMany},
        {"/cmps/path/availability_mode", "all", "all"},
        {"/cmps/path/payload_available", "online", "online"},
        {"/cmps/path/payload_not_available", "offline", "offline"},
        // What the bridge subscribes with; a retained command would be refused.
        {"/cmps/path/qos", 1, 1},
        {"/cmps/path/retain", false, false},
        {"/dev/identifiers", {"kx507_room1"}, {"kx507_room1"}},
        {"/dev/name", "KX507 room1", "KX507 room1"},
        {"/dev/model", "KX507", "KX507"},
        {"/dev/sw_version", "QZ-DV1.02", "QZ-DV1.02"},
        {"/o/name", "kx507-bridge", "kx507-bridge"},
        {"/dev/via_device", "kx507-bridge-room1", "kx507-bridge-hall"},
        // The diagnostics: their own topics, and with many switchers the
        // bridge's availability alone, so they stay readable while the link is down.
        {"/cmps/link/p", "binary_sensor", "binary_sensor"},
        {"/cmps/link/state_topic", "kx507/room1/availability", "kx507/room1/availability"},
        {"/cmps/link/availability", nullptr, {{{"topic", "kx507/bridge/hall/availability"}}}},
        {"/cmps/last_error/value_template", "{{ value_json.last_error }}",
         "{{ value_json.last_error }}"},
        {"/cmps/last_seen/device_class", "timestamp", "timestamp"},
        {"/cmps/last_seen/state_topic", "kx507/room1/attributes", "kx507/room1/attributes"},
    };
    const CBridgeTopics topics("kx507", "room1");
    DiscoverySettings many;
    // The bridge's own availability first: a bridge of many switchers named "hall".
    many.extraAvailability = {BridgeAvailabilityTopic("kx507", "hall")};
    many.bridgeDevice = BridgeDeviceId("kx507", "hall");
    DiscoverySettings alone;
    alone.bridgeDevice = BridgeDeviceId("kx507", "room1");
    const nlohmann::json single = nlohmann::json::parse(topics.DiscoveryConfig(alone, "QZ-DV1.02"));
    const nlohmann::json ofMany = nlohmann::json::parse(topics.DiscoveryConfig(many, "QZ-DV1.02"));
    for (const Field& field : fields) {
        SCOPED_TRACE(field.path);
        const nlohmann::json::json_pointer pointer(field.path);
        EXPECT_EQ(single.value(pointer, nlohmann::json()), field.single);
        EXPECT_EQ(ofMany.value(pointer, nlohmann::json()), field.many);
    }
    EXPECT_FALSE(single["o"].value("sw_version", "").empty());
    // Deprecated by Home Assistant, and one availability form only.
    for (const char* gone : {"object_id", "availability_topic"}) {
        for (const auto& [name, entity] : single["cmps"].items())
            EXPECT_FALSE(entity.contains(gone)) << name << " " << gone;
        for (const auto& [name, entity] : ofMany["cmps"].items())
            EXPECT_FALSE(entity.contains(gone)) << name << " " << gone;
    }
}

TEST(BridgeLog, OneLinePerEventStampedUnlessJournalColouredOnATerminal) {
    // 2026-12-01 09:05:07.045 local time, whatever the zone.
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 1;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    const auto when =
        CBridgeLog::Clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(45);
    const struct {
        const char* name;
        bool journal;
        bool colour;
        LogLevel level;
        const char* expected;
    } rows[] = {
        {"plain", false, false, LogLevel::Warning,
         "2026-12-01T09:05:07.045 kx507-bridge[r1]: warning: a b"},
        {"journal", true, false, LogLevel::Error, "<3>kx507-bridge[r1]: error: a b"},
        {"terminal", false, true, LogLevel::Error,
         "2026-12-01T09:05:07.045 kx507-bridge[r1]: \033[31merror\033[0m: a b"},
        {"terminal info", false, true, LogLevel::Info,
         "2026-12-01T09:05:07.045 kx507-bridge[r1]: info: a b"},
    };
    for (const auto& row : rows) {
        const CBridgeLog log(stderr, "r1", row.journal, row.colour);
        EXPECT_EQ(log.Format(row.level, "a\nb", when), row.expected) << row.name;
    }
}

// systemd's JOURNAL_STREAM names the journal's socket; an inherited one that
// names another file is not it.
TEST(BridgeLog, JournalOnlyWhenStderrIsTheStreamJournalStreamNames) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    struct stat st {};
    ASSERT_EQ(fstat(fileno(file), &st), 0);
    const std::string dev = std::to_string(st.st_dev);
    const std::string ino = std::to_string(st.st_ino);
    const char* const before = std::getenv("JOURNAL_STREAM");
    const std::string saved = before != nullptr ? before : "";
    const struct {
        const char* name;
        std::string env; // empty: unset
        bool journal;
    } rows[] = {
        {"this file", dev + ":" + ino, true},
        {"another inode", dev + ":" + std::to_string(st.st_ino + 1), false},
        {"another device", std::to_string(st.st_dev + 1) + ":" + ino, false},
        {"garbage after it", dev + ":" + ino + "x", false},
        {"not numbers", "journal", false},
        {"unset", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.env.empty())
            unsetenv("JOURNAL_STREAM");
        else
            setenv("JOURNAL_STREAM", row.env.c_str(), 1);
        EXPECT_EQ(IsJournalStream(std::getenv("JOURNAL_STREAM"), fileno(file)), row.journal);
        // What the log writes: the priority, or the time.
        ASSERT_EQ(ftruncate(fileno(file), 0), 0);
        std::rewind(file);
        CBridgeLog::ForStream(file, "r1").Line(LogLevel::Warning, "x");
        std::rewind(file);
        char line[200] = {};
        ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
        const std::string text = line;
        if (row.journal) {
            EXPECT_EQ(text, "<4>kx507-bridge[r1]: warning: x\n");
        } else {
            ASSERT_EQ(text.size(), 24u + std::strlen("kx507-bridge[r1]: warning: x\n")) << text;
            EXPECT_EQ(text.substr(24), "kx507-bridge[r1]: warning: x\n");
            EXPECT_EQ(text[4], '-');
            EXPECT_EQ(text[10], 'T');
            EXPECT_EQ(text[19], '.');
        }
    }
    if (before != nullptr)
        setenv("JOURNAL_STREAM", saved.c_str(), 1);
    else
        unsetenv("JOURNAL_STREAM");
    std::fclose(file);
}

} // namespace

namespace {

TEST(BridgeTopics, ClaimsAreOrderedByTimeThenText) {
    struct Row {
        const char* name;
        std::string claim;
        std::string than;
        bool newer;
    };
    const std::string ours = MakeClaim("site-a", 100, 1'700'000'000'000);
    const Row rows[] = {
        {"later start elsewhere", MakeClaim("site-b", 7, 1'700'000'000'001), ours, true},
        {"earlier start elsewhere", MakeClaim("site-b", 7, 1'699'999'999'999), ours, false},
        {"same millisecond, larger text", MakeClaim("site-b", 100, 1'700'000'000'000), ours, true},
        {"same millisecond, smaller text", MakeClaim("site-0", 100, 1'700'000'000'000), ours,
         false},
        {"itself", ours, ours, false},
        {"unreadable", "nonsense", ours, false},
        {"empty", "", ours, false},
        {"host with a space", MakeClaim("my host", 1, 1'700'000'000'001), ours, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsNewerClaim(row.claim, row.than), row.newer) << row.claim;
        if (row.newer) {
            EXPECT_FALSE(IsNewerClaim(row.than, row.claim));
        }
    }
}

} // namespace

namespace {

TEST(BridgeOptions, SecretFilesComeFromTheServicesCredentialsByName) {
    const std::string dir = testing::TempDir() + "kx507-credentials";
    std::filesystem::create_directories(dir);
    std::FILE* f = std::fopen((dir + "/bridge-a.password").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("pw\n", f);
    std::fclose(f);
    f = std::fopen((dir + "/bridge-a.key").c_str(), "w"); // the unit's empty stand-in
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct Row {
        const char* name;
        std::string path;
        const char* credentials;
        std::string expected;
    };
    const Row rows[] = {
        {"credential by file name", "/etc/kx507/bridge-a.password", dir.c_str(),
         dir + "/bridge-a.password"},
        {"empty credential: the path", "/etc/kx507/bridge-a.key", dir.c_str(),
         "/etc/kx507/bridge-a.key"},
        {"no such credential", "/etc/kx507/other.password", dir.c_str(),
         "/etc/kx507/other.password"},
        {"not under systemd", "/etc/kx507/bridge-a.password", nullptr,
         "/etc/kx507/bridge-a.password"},
        {"nothing named", "", dir.c_str(), ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(CredentialPath(row.path, row.credentials), row.expected) << row.name;
    std::filesystem::remove_all(dir);
}

} // namespace

namespace {

// A config file of many switchers: the bridge's settings, then one section each.
const char* const kFleetConf = "# the building\n"
                               "broker = mqtt://127.14.0.99\n"
                               "bridge-id = building-7\n"
                               "\n"
                               "[device room1]\n"
                               "net = 127.14.0.10\n"
                               "\n"
                               "[ device hall ]\n"
                               "serial = ttyUSB0\n"
                               "discovery = false\n"
                               "[device desk]\n"
                               "usb = true\n"
                               "[device lab]\n"
                               "net = 127.14.0.11:9000\n";

TEST(BridgeFleetConfig, SectionsListTheSwitchersWithTheirLinesAndSettings) {
    CFakeFiles files;
    files.files["/etc/kx507/bridge.conf"] = {kFleetConf, 0100640};
    const BridgeParseResult result =
        ParseBridgeOptions({"--config", "/etc/kx507/bridge.conf", "--prefix", "site"}, files);
    ASSERT_TRUE(result.ok) << result.error;
    const BridgeOptions& o = result.options;
    EXPECT_TRUE(o.sections);
    EXPECT_EQ(o.bridgeId, "building-7");
    EXPECT_EQ(o.broker, "mqtt://127.14.0.99");
    EXPECT_EQ(o.prefix, "site"); // the command line still replaces the file's settings
    struct Expected {
        const char* id;
        BridgeLink link;
        const char* target;
        int netPort;
        bool discovery;
        const char* where;
    };
    const Expected expected[] = {
        {"room1", BridgeLink::Net, "127.14.0.10", 0, true, "/etc/kx507/bridge.conf:5"},
        {"hall", BridgeLink::Serial, "ttyUSB0", 0, false, "/etc/kx507/bridge.conf:8"},
        {"desk", BridgeLink::Usb, "", 0, true, "/etc/kx507/bridge.conf:11"},
        {"lab", BridgeLink::Net, "127.14.0.11", 9000, true, "/etc/kx507/bridge.conf:13"},
    };
    ASSERT_EQ(o.devices.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const DeviceOptions& d = o.devices[i];
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(d.id, expected[i].id);
        EXPECT_EQ(d.link, expected[i].link);
        EXPECT_EQ(d.target, expected[i].target);
        EXPECT_EQ(d.netPort, expected[i].netPort);
        EXPECT_EQ(d.discovery, expected[i].discovery);
        EXPECT_EQ(d.where, expected[i].where);
    }

    // The one-device forms give one switcher named after --id, not sections.
    files.files["/one.conf"] = {"id = a\nnet = 127.14.0.1:7000\n", 0100600};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--config", "/one.conf"},
          std::vector<std::string>{"--net", "127.14.0.1:7000", "--id", "a"}}) {
        const BridgeParseResult one = ParseBridgeOptions(args, files);
        ASSERT_TRUE(one.ok) << one.error;
        EXPECT_FALSE(one.options.sections);
        EXPECT_TRUE(one.options.bridgeId.empty());
        ASSERT_EQ(one.options.devices.size(), 1u);
        EXPECT_EQ(one.options.devices[0].id, "a");
        EXPECT_EQ(one.options.devices[0].target, "127.14.0.1");
        EXPECT_EQ(one.options.devices[0].netPort, 7000);
    }
}

TEST(BridgeFleetConfig, BridgeNameDefaultsToTheHostName) {
    CFakeFiles files;
    files.files["/f.conf"] = {"[device a]\nusb = true\n", 0100600};
    const BridgeParseResult result = ParseBridgeOptions({"--config", "/f.conf"}, files);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(IsValidBridgeId(result.options.bridgeId)) << result.options.bridgeId;

    const std::pair<const char*, const char*> rows[] = {
        {"build-07.example.net", "build-07"},
        {"my host", "my-host"},
        {"", "bridge"},
        {".local", "bridge"},
    };
    for (const auto& [host, id] : rows)
        EXPECT_EQ(BridgeIdFromHost(host), id) << host;
    EXPECT_EQ(BridgeIdFromHost(std::string(100, 'h')), std::string(64, 'h'));
}

TEST(BridgeFleetConfig, CommentsAfterValuesAreDroppedAndAHashInsideAValueIsKept) {
    CFakeFiles files;
    files.files["/c.conf"] = {"bridge-id = building-7   # default: the host name\n"
                              "prefix = site\t# a tab before it\n"
                              "user = u#1\n"
                              "[device room1]  # the hall\n"
                              "serial = /dev/serial/by-id/usb-x#if00   # kept whole\n"
                              "discovery = false #no blank after it\n",
                              0100644};
    const BridgeParseResult result = ParseBridgeOptions({"--config", "/c.conf"}, files);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.options.bridgeId, "building-7");
    EXPECT_EQ(result.options.prefix, "site");
    EXPECT_EQ(result.options.user, "u#1");
    ASSERT_EQ(result.options.devices.size(), 1u);
    EXPECT_EQ(result.options.devices[0].id, "room1");
    EXPECT_EQ(result.options.devices[0].target, "/dev/serial/by-id/usb-x#if00");
    EXPECT_FALSE(result.options.devices[0].discovery);
}

TEST(BridgeFleetConfig, AFileThatNamesNoSwitcherIsABridgeOfNone) {
    CFakeFiles files;
    files.files["/none.conf"] = {"# nothing yet\nbroker = mqtt://127.43.0.1\n", 0100644};
    files.files["/id-only.conf"] = {"id = a\n", 0100644};
    const BridgeParseResult none = ParseBridgeOptions({"--config", "/none.conf"}, files);
    ASSERT_TRUE(none.ok) << none.error;
    EXPECT_TRUE(none.options.sections);
    EXPECT_TRUE(none.options.devices.empty());
    EXPECT_TRUE(IsValidBridgeId(none.options.bridgeId)) << none.options.bridgeId;
    // An id without its link is still a mistake, and so is no setting at all.
    EXPECT_FALSE(ParseBridgeOptions({"--config", "/id-only.conf"}, files).ok);
    EXPECT_FALSE(ParseBridgeOptions({}, files).ok);
}

TEST(BridgeFleetConfig, ACheckReadsNoSecretFileAndNamesTheFileInEveryMessage) {
    CFakeFiles files;
    files.files["/s.conf"] = {"user = u\npassword-file = /root-only\n[device a]\nusb = true\n",
                              0100644};
    files.files["/t.conf"] = {"password-file = /root-only\n[device a]\nusb = true\n", 0100644};
    const BridgeParseResult started = ParseBridgeOptions({"--config", "/s.conf"}, files);
    EXPECT_EQ(started.exitCode, BRIDGE_EXIT_FILE) << started.error;
    const BridgeParseResult checked = ParseBridgeOptions({"--check-config", "/s.conf"}, files);
    EXPECT_TRUE(checked.ok) << checked.error;
    EXPECT_TRUE(checked.options.checkOnly);
    const BridgeParseResult noUser = ParseBridgeOptions({"--check-config", "/t.conf"}, files);
    EXPECT_EQ(noUser.error, "/t.conf: a password without a user name");
    // One it can read must be private all the same.
    files.files["/root-only"] = {"secret\n", 0100644};
    const BridgeParseResult open = ParseBridgeOptions({"--check-config", "/s.conf"}, files);
    EXPECT_EQ(open.exitCode, BRIDGE_EXIT_FILE) << open.error;
    EXPECT_EQ(open.error,
              "/s.conf: /root-only: group or others may read it; chmod 600 it (owned by the "
              "bridge's user)");
    files.files["/root-only"] = {"secret\n", 0100600};
    EXPECT_TRUE(ParseBridgeOptions({"--check-config", "/s.conf"}, files).ok);
}

TEST(BridgeFleetConfig, ACheckTakesTheWebTokenFileAsThePasswordFile) {
    CFakeFiles files;
    files.files["/w.conf"] = {"http = 8080\nhttp-token-file = /token\n[device a]\nusb = true\n",
                              0100644};
    const struct {
        const char* name;
        bool present;
        std::string text;
        unsigned mode;
        bool ok;
        const char* word; // in the error
    } cases[] = {
        {"UnreadableLeftToTheStart", false, "", 0, true, ""},
        {"PrivateAndLongEnough", true, "0123456789abcdef\n", 0100600, true, ""},
        {"ReadableByOthers", true, "0123456789abcdef\n", 0100644, false, "group or others"},
        {"TooShort", true, "short\n", 0100600, false, "shorter than 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files.files.erase("/token");
        if (c.present)
            files.files["/token"] = {c.text, c.mode};
        const BridgeParseResult r = ParseBridgeOptions({"--check-config", "/w.conf"}, files);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        if (!c.ok) {
            EXPECT_EQ(r.exitCode, BRIDGE_EXIT_FILE);
            EXPECT_NE(r.error.find(c.word), std::string::npos) << r.error;
        }
    }
}

struct FleetCase {
    const char* name;
    std::string text;
    std::vector<std::string> extraArgs;
    const char* word; // in the error, with the exit code of a bad setting
};

TEST(BridgeFleetConfig, VideohubSettingsPerSectionWithTheBridgesAllowList) {
    CFakeFiles files;
    files.files["/k.conf"] = {"videohub-allow = 192.0.2.0/24\n"
                              "[device a]\nusb = true\nvideohub = 9990\nname = Studio 1\n"
                              "input-a = Camera\noutput = Stream\n"
                              "[device b]\nnet = 127.46.0.2\nvideohub = 192.0.2.7:9991\n"
                              "videohub-allow = 198.51.100.0/24,127.0.0.1\n"
                              "[device c]\nnet = 127.46.0.3\n",
                              0100600};
    const BridgeParseResult result = ParseBridgeOptions({"--config", "/k.conf"}, files);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.options.devices.size(), 3u);
    const VideohubSettings& a = result.options.devices[0].videohub;
    EXPECT_EQ(a.listen.address, "127.0.0.1");
    EXPECT_EQ(a.listen.port, 9990);
    EXPECT_EQ(a.name, "Studio 1");
    EXPECT_EQ(a.labels, (VideohubLabelArray{"Camera", "B", "Stream"}));
    ASSERT_EQ(a.allow.size(), 1u); // the bridge's
    EXPECT_EQ(a.allow[0].address, 0xC0000200u);
    EXPECT_EQ(a.allow[0].mask, 0xFFFFFF00u);
    const VideohubSettings& b = result.options.devices[1].videohub;
    EXPECT_EQ(b.listen.address, "192.0.2.7");
    EXPECT_EQ(b.listen.port, 9991);
    EXPECT_EQ(b.name, "");
    ASSERT_EQ(b.allow.size(), 2u); // its own
    EXPECT_EQ(b.allow[1].mask, 0xFFFFFFFFu);
    EXPECT_EQ(result.options.devices[2].videohub.listen.port, 0); // no server

    // A changed label restarts that switcher at a reload; the others stay.
    files.files["/k.conf"].first += "";
    DeviceOptions renamed = result.options.devices[0];
    renamed.videohub.labels[1] = "Laptop";
    EXPECT_FALSE(renamed.SameSettings(result.options.devices[0]));
}

TEST(BridgeOptions, OneSwitcherTakesVideohubFromTheCommandLine) {
    const BridgeParseResult result =
        ParseBridgeOptions({"--net", "127.46.0.9", "--id", "a", "--videohub", "127.46.0.8:9990",
                            "--videohub-allow", "127.46.0.0/16", "--state-dir", "/var/lib/x"});
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.options.devices.size(), 1u);
    EXPECT_EQ(result.options.devices[0].videohub.listen.address, "127.46.0.8");
    EXPECT_EQ(result.options.devices[0].videohub.listen.port, 9990);
    EXPECT_EQ(result.options.devices[0].videohub.allow.size(), 1u);
    EXPECT_EQ(result.options.stateDir, "/var/lib/x");
    EXPECT_FALSE(ParseBridgeOptions({"--net", "127.46.0.9", "--id", "a", "--state-dir", "rel"}).ok);
}

class BridgeFleetConfigRefused : public ::testing::TestWithParam<FleetCase> {};

TEST_P(BridgeFleetConfigRefused, NamesTheLineAndWhy) {
    const FleetCase& row = GetParam();
    CFakeFiles files;
    files.files["/k.conf"] = {row.text, 0100600};
    std::vector<std::string> args = {"--config", "/k.conf"};
    args.insert(args.end(), row.extraArgs.begin(), row.extraArgs.end());
    const BridgeParseResult result = ParseBridgeOptions(args, files);
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.exitCode, BRIDGE_EXIT_USAGE);
    EXPECT_NE(result.error.find(row.word), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BridgeFleetConfigRefused,
    ::testing::Values(
        // Both places, so that the reader finds the one to delete.
        FleetCase{"DuplicateIdNamesBothLines",
                  "[device a]\nnet = 127.14.0.1\n[device b]\nusb = true\n[device a]\n"
                  "net = 127.14.0.2\n",
                  {},
                  "device 'a' listed twice: /k.conf:1 and /k.conf:5"},
        // One entity in Home Assistant, which takes ids in lower case.
        FleetCase{"IdsThatDifferOnlyInCase",
                  "[device D1]\nnet = 127.46.0.1\n[device b]\nusb = true\n[device d1]\n"
                  "net = 127.46.0.2\n",
                  {},
                  "devices 'D1' and 'd1' would be one entity in Home Assistant, whose ids are "
                  "lower case with '_' for '-': /k.conf:1 and /k.conf:5; rename one"},
        FleetCase{"IdsThatDifferOnlyInDashAndUnderscore",
                  "[device room-1]\nnet = 127.46.0.1\n[device room_1]\nnet = 127.46.0.2\n",
                  {},
                  "devices 'room-1' and 'room_1' would be one entity in Home Assistant"},
        FleetCase{"VideohubWithoutPort",
                  "[device a]\nusb = true\nvideohub = 127.0.0.1\n",
                  {},
                  "/k.conf:3: videohub: expected [ADDRESS:]PORT with a port from 1 to 65535"},
        FleetCase{"VideohubOnAHostName",
                  "[device a]\nusb = true\nvideohub = studio:9990\n",
                  {},
                  "/k.conf:3: videohub: expected [ADDRESS:]PORT with an IPv4 address"},
        FleetCase{"VideohubAllowNotANetwork",
                  "videohub-allow = 192.0.2.0/33\n[device a]\nusb = true\n",
                  {},
                  "/k.conf:1: videohub-allow: expected IPv4 networks as ADDRESS[/BITS]"},
        FleetCase{"LabelWithAControlByte",
                  "[device a]\nusb = true\ninput-a = \x01x\n",
                  {},
                  "/k.conf:3: input-a: 1 to 255 characters without control characters"},
        FleetCase{"VideohubOutsideTheSections",
                  "videohub = 9990\n[device a]\nusb = true\n",
                  {},
                  "/k.conf:1: the switchers' ids and links go into their [device ID] sections"},
        FleetCase{"TwoSwitchersOnOneVideohubPort",
                  "[device a]\nusb = true\nvideohub = 9990\n[device b]\nnet = 127.46.0.2\n"
                  "videohub = 127.0.0.1:9990\n",
                  {},
                  "devices 'a' and 'b' both want the Videohub port 127.0.0.1:9990"},
        FleetCase{"DeviceWithoutLink",
                  "[device a]\ndiscovery = false\n[device b]\nusb = true\n",
                  {},
                  "/k.conf:1: device 'a': no link"},
        FleetCase{"DeviceWithTwoLinks",
                  "[device a]\nusb = true\nnet = 127.14.0.1\n",
                  {},
                  "/k.conf:1: device 'a': more than one link"},
        FleetCase{"LastDeviceWithoutLink",
                  "[device a]\nusb = true\n[device b]\n",
                  {},
                  "/k.conf:3: device 'b': no link"},
        FleetCase{"BridgeSettingInsideASection",
                  "[device a]\nusb = true\nbroker = mqtt://127.14.0.9\n",
                  {},
                  "/k.conf:3: broker: not a setting of a [device] section"},
        FleetCase{"TopLevelLinkBesideSections",
                  "broker = mqtt://127.14.0.9\nnet = 127.14.0.1\n[device a]\nusb = true\n",
                  {},
                  "/k.conf:2: the switchers' ids and links go into"},
        FleetCase{"TopLevelIdBesideSections", "id = a\n[device b]\nusb = true\n", {}, "/k.conf:1:"},
        FleetCase{"SectionOfAnotherKind",
                  "[room1]\nusb = true\n",
                  {},
                  "/k.conf:1: expected a [device ID]"},
        FleetCase{
            "SectionWithoutId", "[device]\nusb = true\n", {}, "/k.conf:1: expected a [device ID]"},
        FleetCase{"SectionNotClosed", "[device a\nusb = true\n", {}, "/k.conf:1:"},
        FleetCase{
            "DeviceIdWithSlash", "[device a/b]\nusb = true\n", {}, "/k.conf:1: device id: letters"},
        FleetCase{"BadLinkInASection",
                  "[device a]\nnet = switcher.lan\n",
                  {},
                  "/k.conf:2: net: expected an IPv4 address"},
        FleetCase{"CommandLineIdWithSections",
                  "[device a]\nusb = true\n",
                  {"--id", "b"},
                  "[device ID] sections"},
        FleetCase{"CommandLineLinkWithSections",
                  "[device a]\nusb = true\n",
                  {"--net", "127.14.0.1"},
                  "[device ID] sections"},
        FleetCase{"BridgeIdWithOneDevice", "id = a\nusb = true\nbridge-id = b\n", {}, "bridge-id"},
        FleetCase{"BadBridgeId",
                  "bridge-id = a b\n[device a]\nusb = true\n",
                  {},
                  "/k.conf:1: bridge-id"}),
    [](const ::testing::TestParamInfo<FleetCase>& row) { return std::string(row.param.name); });

} // namespace
