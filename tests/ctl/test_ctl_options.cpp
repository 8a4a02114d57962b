// kx507ctl's command line, environment aids and JSON lines.
#include "connection/OperatorTexts.h"
#include "ctl/CtlTexts.h"
#include "ctl/JsonLine.h"
#include "ctl/Options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct GoodCase {
    std::vector<std::string> args;
    CtlLink link;
    std::string target;
    CtlCommand command;
    int switchPath;
    bool json;
    bool english;
    double timeout;
};

TEST(CtlOptions, AcceptedCommandLines) {
    const GoodCase cases[] = {
        {{"--net", "127.0.0.1", "status"},
         CtlLink::Net,
         "127.0.0.1",
         CtlCommand::Status,
         -1,
         false,
         false,
         30.0},
        {{"--net=127.0.0.2", "--json", "status"},
         CtlLink::Net,
         "127.0.0.2",
         CtlCommand::Status,
         -1,
         true,
         false,
         30.0},
        {{"--serial", "ttyUSB0", "switch", "b"},
         CtlLink::Serial,
         "ttyUSB0",
         CtlCommand::Switch,
         1,
         false,
         false,
         30.0},
        {{"switch", "A", "--serial", "/dev/pts/3"},
         CtlLink::Serial,
         "/dev/pts/3",
         CtlCommand::Switch,
         0,
         false,
         false,
         30.0},
        {{"--usb", "--lang", "en", "toggle"},
         CtlLink::Usb,
         "",
         CtlCommand::Toggle,
         -1,
         false,
         true,
         30.0},
        {{"--usb", "--lang=zh", "version", "--timeout", "2.5"},
         CtlLink::Usb,
         "",
         CtlCommand::Version,
         -1,
         false,
         false,
         2.5},
        {{"--net", "127.0.0.1", "--timeout=0.2", "watch"},
         CtlLink::Net,
         "127.0.0.1",
         CtlCommand::Watch,
         -1,
         false,
         false,
         0.2},
        {{"codes"}, CtlLink::None, "", CtlCommand::Codes, -1, false, false, 30.0},
        // A bad address is the link's to refuse (exit 2), not a usage error.
        {{"--net", "not-an-address", "status"},
         CtlLink::Net,
         "not-an-address",
         CtlCommand::Status,
         -1,
         false,
         false,
         30.0},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const CtlParseResult r = ParseCtlOptions(c.args);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_FALSE(r.options.help);
        EXPECT_EQ(r.options.link, c.link);
        EXPECT_EQ(r.options.target, c.target);
        EXPECT_EQ(r.options.command, c.command);
        EXPECT_EQ(r.options.switchPath, c.switchPath);
        EXPECT_EQ(r.options.json, c.json);
        EXPECT_EQ(r.options.english, c.english);
        EXPECT_DOUBLE_EQ(r.options.timeoutSeconds, c.timeout);
    }
}

struct BadCase {
    std::vector<std::string> args;
    std::string errorPart; // in the English error text
};

TEST(CtlOptions, UsageErrorsNameTheProblem) {
    const BadCase cases[] = {
        {{"--lang", "en"}, "missing command"},
        {{"--lang", "en", "--net", "127.0.0.1", "frobnicate"}, "unknown command"},
        {{"--lang", "en", "status"}, "--serial NAME"},
        {{"--lang", "en", "--usb", "--net", "127.0.0.1", "status"}, "only one"},
        {{"--lang", "en", "--usb", "switch"}, "a or b"},
        {{"--lang", "en", "--usb", "switch", "c"}, "a or b"},
        {{"--lang", "en", "--usb", "status", "extra"}, "unexpected argument"},
        {{"--lang", "en", "--net"}, "missing value"},
        {{"--lang", "fr", "--usb", "status"}, "--lang"},
        {{"--lang", "en", "--usb", "--timeout", "0", "status"}, "--timeout"},
        {{"--lang", "en", "--usb", "--timeout", "-3", "status"}, "--timeout"},
        {{"--lang", "en", "--usb", "--timeout", "abc", "status"}, "--timeout"},
        {{"--lang", "en", "--usb", "--timeout", "inf", "status"}, "--timeout"},
        {{"--lang", "en", "--usb", "--timeout", "0x10", "status"}, "--timeout"},
        {{"--lang", "en", "--usb", "--timeout", "1e9", "status"}, "--timeout"},
        {{"--lang", "en", "--usb", "--verbose", "status"}, "unknown option"},
        {{"--lang", "en", "--usb=1", "status"}, "takes no value"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const CtlParseResult r = ParseCtlOptions(c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << "one line";
    }
}

TEST(CtlOptions, ErrorsSpeakChineseByDefaultAndHelpWins) {
    const CtlParseResult zh = ParseCtlOptions({"--usb"});
    EXPECT_FALSE(zh.ok);
    EXPECT_EQ(zh.error, "缺少命令");

    const CtlParseResult help = ParseCtlOptions({"--bogus", "--help"});
    EXPECT_TRUE(help.ok);
    EXPECT_TRUE(help.options.help);
    // The help documents every command, exit code and testing aid.
    const std::string text = CtlHelpText();
    for (const char* word :
         {"status", "switch a|b", "toggle", "version", "watch", "codes", "--timeout", "--json",
          "--lang", "KX507_TIME_SCALE", "KX507_NET_PORT", "  5  "})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

TEST(CtlEnvironmentAids, DefaultsAreTheRealValuesAndBadValuesAreRefused) {
    CtlEnvironment env;
    std::string error;
    ASSERT_TRUE(ParseCtlEnvironment(nullptr, nullptr, env, error));
    EXPECT_DOUBLE_EQ(env.timeScale, 1.0);
    EXPECT_EQ(env.netPort, 8899);

    ASSERT_TRUE(ParseCtlEnvironment("0.05", "18899", env, error)) << error;
    EXPECT_DOUBLE_EQ(env.timeScale, 0.05);
    EXPECT_EQ(env.netPort, 18899);

    const std::pair<const char*, const char*> bad[] = {
        {"0", nullptr},  {"-1", nullptr},    {"2", nullptr},           {"x", nullptr},
        {nullptr, "0"},  {nullptr, "65536"}, {nullptr, "80a"},         {nullptr, ""},
        {nullptr, "-5"}, {"", nullptr},      {nullptr, "99999999999"},
    };
    for (const auto& [scale, port] : bad) {
        CtlEnvironment e;
        std::string message;
        EXPECT_FALSE(ParseCtlEnvironment(scale, port, e, message))
            << (scale ? scale : "-") << " " << (port ? port : "-");
        EXPECT_FALSE(message.empty());
    }
}

TEST(CtlJson, StringsAreEscapedIntoValidJson) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"line\nbreak\r\t", "line\\nbreak\\r\\t"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"\x01\x1f\x7f", "\\u0001\\u001f\\u007f"},
        {"不能打开USB", "不能打开USB"},
        {"“引号”", "“引号”"},
        {"\xff", "\\ufffd"},                       // never a UTF-8 byte
        {"a\xe4\xb8", "a\\ufffd\\ufffd"},          // cut sequence
        {"\xc0\xaf", "\\ufffd\\ufffd"},            // overlong
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"}, // surrogate
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(JsonEscape(in), out) << in;

    CJsonLine line;
    line.Add("command", "status").Add("path", "B<->C").Add("host", true).Add("exit", 5);
    EXPECT_EQ(line.Str(), R"({"command":"status","path":"B<->C","host":true,"exit":5})");
}

TEST(CtlTexts, StateLinesInBothLanguages) {
    struct Case {
        int english;
        int path;
        bool host;
        const char* line;
    };
    const Case cases[] = {
        {0, 0, true, "A<->C状态，主机状态"},       {0, 1, true, "B<->C状态，主机状态"},
        {0, 2, false, "B<->C状态，从机状态"}, // any path byte but 0 shows B<->C
        {1, 0, true, "A<->C status, Host status"}, {1, 1, false, "B<->C status, Slave status"},
    };
    const int saved = g_bEnglish;
    for (const Case& c : cases) {
        g_bEnglish = c.english;
        EXPECT_EQ(StateLine(c.path, c.host), c.line);
    }
    g_bEnglish = saved;
}

} // namespace
