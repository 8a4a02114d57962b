// kx507ctl's command line, environment aids and JSON lines.
#include "connection/LinkKinds.h"
#include "connection/OperatorTexts.h"
#include "ctl/CtlCommands.h"
#include "ctl/CtlOutput.h"
#include "ctl/CtlRunner.h"
#include "ctl/CtlTexts.h"
#include "ctl/Options.h"

#include "links/SerialPort.h"
#include "protocol/Session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>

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
        // Repeated options: the last one wins.
        {{"--serial", "ttyS9", "--serial=ttyUSB1", "--lang", "en", "--lang", "zh", "--timeout", "5",
          "--timeout", "7", "status"},
         CtlLink::Serial,
         "ttyUSB1",
         CtlCommand::Status,
         -1,
         false,
         false,
         7.0},
        {{"--lang=zh", "--lang=en", "--net", "127.0.0.1", "toggle"},
         CtlLink::Net,
         "127.0.0.1",
         CtlCommand::Toggle,
         -1,
         false,
         true,
         30.0},
        {{"--json", "doctor"}, CtlLink::None, "", CtlCommand::Doctor, -1, true, false, 30.0},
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
        {{"--lang", "en", "--json=yes", "status"}, "takes no value"},
        {{"--usb", "status", "--lang", "en", "--timeout"}, "missing value"},
        {{"--usb", "--serial", "ttyS1", "--lang", "en", "status"}, "only one"},
        {{"--lang", "en", "-x", "--usb", "status"}, "unknown option: -x"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const CtlParseResult r = ParseCtlOptions(c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << "one line";
    }
}

// Every link kind is an option of its own, with a value when the kind takes a
// target; the texts that list the links name every kind.
TEST(CtlOptions, EveryLinkKindIsAnOptionOfItsOwn) {
    const std::map<LinkTarget, std::string> sample = {{LinkTarget::PortName, "ttyUSB0"},
                                                      {LinkTarget::Address, "127.0.0.1"}};
    for (const LinkKindRow& row : LinkKinds()) {
        SCOPED_TRACE(row.name);
        const std::string option = std::string("--") + row.name;
        const bool takesValue = row.target != LinkTarget::None;
        const std::string target = takesValue ? sample.at(row.target) : "";
        std::vector<std::vector<std::string>> forms = {{"--lang", "en", option}};
        if (takesValue)
            forms = {{"--lang", "en", option, target}, {"--lang", "en", option + "=" + target}};
        for (std::vector<std::string> args : forms) {
            args.push_back("status");
            const CtlParseResult r = ParseCtlOptions(args);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.options.link, row.type);
            EXPECT_EQ(r.options.target, target);
            // The same link again: the last one wins.
            args.insert(args.end() - 1, args.begin() + 2, args.end() - 1);
            EXPECT_TRUE(ParseCtlOptions(args).ok);
        }
        const CtlParseResult wrong = ParseCtlOptions(
            takesValue ? std::vector<std::string>{"--lang", "en", "status", option}
                       : std::vector<std::string>{"--lang", "en", option + "=x", "status"});
        EXPECT_FALSE(wrong.ok);
        EXPECT_NE(wrong.error.find(takesValue ? "missing value" : "takes no value"),
                  std::string::npos)
            << wrong.error;
        for (const LinkKindRow& other : LinkKinds()) {
            if (&other == &row)
                continue;
            std::vector<std::string> two = {"--lang", "en", option};
            if (takesValue)
                two.push_back(target);
            two.push_back(std::string("--") + other.name);
            if (other.target != LinkTarget::None)
                two.push_back(sample.at(other.target));
            two.push_back("status");
            const CtlParseResult r = ParseCtlOptions(two);
            EXPECT_FALSE(r.ok) << other.name;
            EXPECT_EQ(r.error, "choose only one of --serial, --usb and --net");
        }
        for (bool english : {false, true})
            EXPECT_NE(CtlHelpText(english).find(option), std::string::npos) << english;
    }
    EXPECT_EQ(ParseCtlOptions({"--lang", "en", "status"}).error,
              "one of --serial NAME, --usb or --net ADDRESS is needed");
    EXPECT_EQ(ParseCtlOptions({"--serial", "a", "--net", "127.0.0.1", "status"}).error,
              "--serial、--usb 和 --net 只能选一个");
}

TEST(CtlOptions, ErrorsSpeakChineseByDefaultAndHelpWins) {
    const CtlParseResult zh = ParseCtlOptions({"--usb"});
    EXPECT_FALSE(zh.ok);
    EXPECT_EQ(zh.error, "缺少命令");

    const CtlParseResult help = ParseCtlOptions({"--bogus", "--help"});
    EXPECT_TRUE(help.ok);
    EXPECT_TRUE(help.options.help);
    EXPECT_FALSE(help.options.english);
    EXPECT_TRUE(ParseCtlOptions({"-h", "--lang", "en"}).options.english);
    // The help documents every command, option, exit code and testing aid, in
    // both languages.
    for (bool english : {false, true}) {
        const std::string text = CtlHelpText(english);
        for (const char* word :
             {"status", "switch a|b", "toggle", "version", "watch", "codes", "doctor", "--timeout",
              "--json", "--trace", "--lang", "/dev/serial/by-id", "SIGHUP", "KX507_TIME_SCALE",
              "KX507_NET_PORT", "  5  ", "  6  ", "  74  "})
            EXPECT_NE(text.find(word), std::string::npos) << word << " english " << english;
    }
    EXPECT_EQ(CtlHelpText(false).rfind("用法", 0), 0u);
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
        {"\x01\x1f", "\\u0001\\u001f"},
        {"不能打开USB", "不能打开USB"},
        {"“引号”", "“引号”"},
        {"\xff", "\xEF\xBF\xBD"},       // never a UTF-8 byte: U+FFFD
        {"a\xe4\xb8", "a\xEF\xBF\xBD"}, // cut sequence
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(JsonLine({{"m", in}}), "{\"m\":\"" + out + "\"}") << in;

    EXPECT_EQ(JsonLine({{"command", "status"}, {"path", "B<->C"}, {"host", true}, {"exit", 5}}),
              R"({"command":"status","path":"B<->C","host":true,"exit":5})")
        << "keys in the order given";
}

TEST(CtlTexts, ABoxWithoutACaptionIsItsTextAlone) {
    EXPECT_EQ(BoxLine("Application Error", "WARNING: SetCommState Failed"),
              "Application Error: WARNING: SetCommState Failed");
    EXPECT_EQ(BoxLine("", "USB report length"), "USB report length");
}

// The link times of the tool and the bridge: the program's own pacing, minus
// the close pauses.
TEST(HeadlessLinkTimings, KeepThePacingAndDropTheClosePauses) {
    const LinkTimings program;
    const LinkTimings tool = HeadlessLinkTimings(CtlEnvironment{});
    EXPECT_EQ(tool.net.closeResetPauseMs, 0);
    EXPECT_EQ(tool.usb.eventResetPauseMs, 0);
    struct Row {
        const char* name;
        int programMs;
        int toolMs;
    };
    const Row kept[] = {
        {"net wait", program.net.waitTimeoutMs, tool.net.waitTimeoutMs},
        {"net receive", program.net.recvTimeoutMs, tool.net.recvTimeoutMs},
        {"net pass", program.net.passPauseMs, tool.net.passPauseMs},
        {"net reconnect", program.net.reconnectPauseMs, tool.net.reconnectPauseMs},
        {"usb wait", program.usb.waitTimeoutMs, tool.usb.waitTimeoutMs},
        {"usb pass", program.usb.passPauseMs, tool.usb.passPauseMs},
        {"serial cycle", program.serial.cyclePauseMs, tool.serial.cyclePauseMs},
        {"serial poll", program.serial.pollWaitMs, tool.serial.pollWaitMs},
        {"serial queued", program.serial.queuedWaitMs, tool.serial.queuedWaitMs},
    };
    for (const Row& r : kept)
        EXPECT_EQ(r.toolMs, r.programMs) << r.name;
    EXPECT_EQ(tool.net.port, 8899);
    const LinkTimings scaled = HeadlessLinkTimings(CtlEnvironment{0.05, 18899});
    EXPECT_EQ(scaled.net.port, 18899);
    EXPECT_EQ(scaled.serial.cyclePauseMs, program.serial.Scaled(0.05).cyclePauseMs);
    EXPECT_EQ(scaled.net.closeResetPauseMs, 0);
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

// --serial takes the stable /dev/serial/by-id names of an adapter: a path
// under /dev that is a symlink to the tty.
TEST(CtlSerialNames, ByIdNamesAreTakenAndTheirSymlinkOpens) {
    const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    EXPECT_EQ(SerialDevicePath(byId), byId);
    EXPECT_EQ(SerialDevicePath("/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"),
              "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");

    // The link opens a symlink to a terminal as it opens the terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const auto link =
        std::filesystem::temp_directory_path() / ("kx507-by-id-" + std::to_string(getpid()));
    std::filesystem::remove(link);
    std::filesystem::create_symlink(slave, link);
    {
        CSession session;
        CSerialPort port(session);
        EXPECT_EQ(port.Open(link.c_str(), 9600, 'N', 8, 1, EV_RXCHAR, 512), 1);
        port.Close();
    }
    std::filesystem::remove(link);
    close(master);
}

// Every command of the table is in the usage of both languages, is parsed by
// its name, and asks for a link exactly when its row says so.
TEST(CtlCommandTable, HelpAndParsingComeFromTheTable) {
    for (const bool english : {false, true}) {
        const std::string help = CtlHelpText(english);
        for (const CtlCommandSpec& c : CtlCommands()) {
            SCOPED_TRACE(std::string(c.name) + (english ? " en" : " zh"));
            const std::string head =
                std::string("\n  ") + c.name + (*c.operands ? std::string(" ") + c.operands : "");
            EXPECT_NE(help.find(head + "  "), std::string::npos);
            EXPECT_EQ(CtlCommandName(c.command), std::string(c.name));

            std::vector<std::string> args = {c.name};
            if (c.parse != nullptr)
                args.push_back("b");
            const CtlParseResult bare = ParseCtlOptions(args);
            EXPECT_EQ(bare.ok, !c.needsLink) << bare.error;
            args.insert(args.begin(), {"--net", "127.0.0.1"});
            const CtlParseResult linked = ParseCtlOptions(args);
            ASSERT_TRUE(linked.ok) << linked.error;
            EXPECT_EQ(linked.options.command, c.command);
            args.push_back("extra");
            EXPECT_FALSE(ParseCtlOptions(args).ok);
        }
    }
    EXPECT_EQ(FindCtlCommand("stat"), nullptr);
    const CtlParseResult version = ParseCtlOptions({"--version", "--frobnicate"});
    EXPECT_TRUE(version.ok);
    EXPECT_TRUE(version.options.version);
}

} // namespace
