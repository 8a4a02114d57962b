// kx507-bridge's settings, topics, payloads and log lines, without a broker.
#include "bridge/Bridge.h"
#include "bridge/BridgeLog.h"
#include "bridge/BridgeOptions.h"
#include "bridge/BridgeTopics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>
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
        OptionsCase{"ConfigUnknownSetting", {"--config", "/etc/kx507/unknown.conf"}, 1, "colour"}),
    [](const ::testing::TestParamInfo<OptionsCase>& row) { return std::string(row.param.name); });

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

TEST(BridgeOptions, PasswordFileGivesItsFirstLine) {
    CFakeFiles files;
    files.files["/pw"] = {"s3cret\r\nsecond line\n", 0100400};
    const BridgeParseResult result =
        ParseBridgeOptions({"--usb", "--id", "a", "--user", "u", "--password-file", "/pw"}, files);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.options.password, "s3cret");
    EXPECT_EQ(result.options.link, BridgeLink::Usb);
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
    EXPECT_EQ(topics.Discovery(), "homeassistant/select/kx507_room-1/config");

    const std::pair<std::string, int> payloads[] = {
        {"A", 0}, {"B", 1}, {"toggle", SET_TOGGLE}, {"a", -1}, {" A", -1}, {"", -1}, {"AB", -1}};
    for (const auto& [payload, command] : payloads)
        EXPECT_EQ(ParseSetPayload(payload), command) << payload;

    const nlohmann::json noVersion = nlohmann::json::parse(topics.DiscoveryConfig(""));
    EXPECT_FALSE(noVersion["device"].contains("sw_version"));
    EXPECT_EQ(noVersion["options"], nlohmann::json::array({"A", "B"}));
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

TEST(BridgeLog, OneLinePerEventPlainUnlessJournalOrTerminal) {
    const struct {
        const char* name;
        bool journal;
        bool colour;
        LogLevel level;
        const char* expected;
    } rows[] = {
        {"plain", false, false, LogLevel::Warning, "kx507-bridge[r1]: warning: a b"},
        {"journal", true, false, LogLevel::Error, "<3>kx507-bridge[r1]: error: a b"},
        {"terminal", false, true, LogLevel::Error, "kx507-bridge[r1]: \033[31merror\033[0m: a b"},
        {"terminal info", false, true, LogLevel::Info, "kx507-bridge[r1]: info: a b"},
    };
    for (const auto& row : rows) {
        const CBridgeLog log(stderr, "r1", row.journal, row.colour);
        EXPECT_EQ(log.Format(row.level, "a\nb"), row.expected) << row.name;
    }
}

} // namespace
