#include "Options.h"

#include "ctl/CtlCommands.h"
#include "links/UsbPort.h"
#include "platform/ArgvCopy.h"
#include "platform/Language.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <getopt.h>
#include <iterator>
#include <span>

namespace {

// The longest --timeout taken: a day is plenty for a script, and keeps the
// deadline arithmetic far from overflow.
constexpr double kMaxTimeoutSeconds = 86400.0;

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

// A whole-text port number, 1 to 65535.
bool ParsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::stoi(text);
    if (value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

} // namespace

namespace {

enum OptionId : int {
    OPT_LANG = 256,
    OPT_JSON,
    OPT_TRACE,
    OPT_TIMEOUT,
    OPT_HELP,
    OPT_VERSION,
    OPT_LINK, // + the link kind's row
};

// The link kinds' options first, then the tool's own.
std::vector<option> LongOptions() {
    std::vector<option> options;
    int id = OPT_LINK;
    for (const LinkKindRow& row : LinkKinds())
        options.push_back({row.name,
                           row.target == LinkTarget::None ? no_argument : required_argument,
                           nullptr, id++});
    const option own[] = {
        {"lang", required_argument, nullptr, OPT_LANG},
        {"json", no_argument, nullptr, OPT_JSON},
        {"trace", no_argument, nullptr, OPT_TRACE},
        {"timeout", required_argument, nullptr, OPT_TIMEOUT},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    options.insert(options.end(), std::begin(own), std::end(own));
    return options;
}

// "--serial, --usb and --net"; withValue: "--serial NAME, ...". The
// separators are the language's.
std::string LinkOptionList(bool withValue, const std::string& separator,
                           const std::string& lastSeparator) {
    std::string list;
    const std::span<const LinkKindRow> rows = LinkKinds();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0)
            list += i + 1 == rows.size() ? lastSeparator : separator;
        list += std::string("--") + rows[i].name;
        if (withValue && *rows[i].targetName != '\0')
            list += std::string(" ") + rows[i].targetName;
    }
    return list;
}

// The first problem found; its text is made once the language is known, so
// that "--lang en" anywhere on the line (the last one) sets it.
struct Problem {
    enum Kind {
        None,
        MissingValue,
        NoValue,
        Unknown,
        BadLang,
        BadTimeout,
        TwoLinks,
        BadPort
    } kind = None;
    std::string what;
    void Set(Kind k, std::string w) {
        if (kind == None) {
            kind = k;
            what = std::move(w);
        }
    }
};

std::string ProblemText(const Problem& p, bool en) {
    switch (p.kind) {
    case Problem::MissingValue:
        return Tr(en, "选项缺少参数: ", "missing value for option: ") + p.what;
    case Problem::NoValue:
        return Tr(en, "选项不带参数: ", "option takes no value: ") + p.what;
    case Problem::Unknown:
        return Tr(en, "未知选项: ", "unknown option: ") + p.what;
    case Problem::BadLang:
        return Tr(en, "--lang 只能是 zh 或 en", "--lang must be zh or en");
    case Problem::BadTimeout:
        return Tr(en, "--timeout 需要 0 到 86400 之间的秒数",
                  "--timeout needs a number of seconds above 0, at most 86400");
    case Problem::BadPort:
        return Tr(en,
                  "端口必须是 1 到 65535 的数字: ", "the port must be a number from 1 to 65535: ") +
               p.what;
    case Problem::TwoLinks:
        return Tr(en, LinkOptionList(false, "、", " 和 ") + " 只能选一个",
                  "choose only one of " + LinkOptionList(false, ", ", " and "));
    case Problem::None:
        break;
    }
    return {};
}

// The window's start language, chosen when the program is built.
#if defined(KX507_ENGLISH_BUILD)
constexpr bool kDefaultEnglish = true;
#else
constexpr bool kDefaultEnglish = false;
#endif

} // namespace

CtlParseResult ParseCtlOptions(const std::vector<std::string>& args) {
    CtlParseResult result;
    CtlOptions& o = result.options;
    o.english = kDefaultEnglish;

    const std::vector<option> longOptions = LongOptions();
    CArgvCopy copy("kx507ctl", args);
    char** argv = copy.Argv();
    const int argc = copy.Argc();

    Problem problem;
    std::vector<CtlLink> links;
    opterr = 0;
    optind = 0; // 0: a fresh scan, also of the GNU extensions
    for (;;) {
        const int previous = optind;
        const int id = getopt_long(argc, argv, ":h", longOptions.data(), nullptr);
        if (id == -1)
            break;
        // The argument as typed, for the error texts.
        const std::string typed = previous < argc
                                      ? argv[static_cast<std::size_t>(previous > 0 ? previous : 1)]
                                      : std::string();
        switch (id) {
        case OPT_LANG:
            if (std::string(optarg) == "en")
                o.english = true;
            else if (std::string(optarg) == "zh")
                o.english = false;
            else
                problem.Set(Problem::BadLang, optarg);
            break;
        case OPT_JSON:
            o.json = true;
            break;
        case OPT_TRACE:
            o.trace = true;
            break;
        case OPT_TIMEOUT: {
            double seconds = 0;
            if (!ParseNumber(optarg, seconds) || seconds <= 0 || seconds > kMaxTimeoutSeconds)
                problem.Set(Problem::BadTimeout, optarg);
            else
                o.timeoutSeconds = seconds;
            break;
        }
        case 'h':
        case OPT_HELP:
            o.help = true;
            break;
        case OPT_VERSION:
            o.version = true;
            break;
        case ':':
            problem.Set(Problem::MissingValue, typed.substr(0, typed.find('=')));
            break;
        default: { // a link kind's option: getopt_long gives nothing else
            const LinkKindRow& row = LinkKinds()[static_cast<std::size_t>(id - OPT_LINK)];
            links.push_back(row.type);
            o.target = row.target == LinkTarget::None ? std::string() : std::string(optarg);
            o.netPort = 0;
            // ADDRESS:PORT, as the simulator prints it and the bridge takes it.
            const std::size_t colon = o.target.rfind(':');
            if (row.target == LinkTarget::Address && colon != std::string::npos) {
                if (!ParsePort(o.target.substr(colon + 1), o.netPort))
                    problem.Set(Problem::BadPort, o.target);
                o.target.resize(colon);
            }
            break;
        }
        case '?':
            if (optopt >= OPT_LANG)
                problem.Set(Problem::NoValue, typed.substr(0, typed.find('=')));
            else
                problem.Set(Problem::Unknown, typed);
            break;
        }
    }
    const bool en = o.english;
    if (o.help || o.version) {
        result.ok = true;
        return result;
    }
    auto fail = [&](const std::string& message) {
        result.ok = false;
        result.error = message;
        return result;
    };
    if (problem.kind != Problem::None)
        return fail(ProblemText(problem, en));
    // The same link twice: the last one wins; two different links are a mistake.
    for (CtlLink link : links) {
        if (link != links.back())
            return fail(ProblemText({Problem::TwoLinks, {}}, en));
    }
    o.link = links.empty() ? CtlLink::None : links.back();

    // getopt_long moved the operands behind the options.
    const std::vector<std::string> positional(argv + optind, argv + argc);
    if (positional.empty())
        return fail(Tr(en, "缺少命令", "missing command"));
    const CtlCommandSpec* spec = FindCtlCommand(positional[0]);
    if (spec == nullptr)
        return fail(Tr(en, "未知命令: ", "unknown command: ") + positional[0]);
    o.command = spec->command;
    const std::vector<std::string> operands(positional.begin() + 1, positional.end());
    std::string error;
    if (spec->parse != nullptr && !spec->parse(operands, o, en, error))
        return fail(error);
    if (operands.size() > spec->maxOperands)
        return fail(Tr(en, "多余的参数: ", "unexpected argument: ") + operands[spec->maxOperands]);

    if (links.empty() && spec->needsLink)
        return fail(Tr(en, "需要 " + LinkOptionList(true, "、", " 或 "),
                       "one of " + LinkOptionList(true, ", ", " or ") + " is needed"));
    result.ok = true;
    return result;
}

std::string CtlHelpText(bool english) {
    if (!english)
        return R"(用法: kx507ctl (--serial 名称 | --usb | --net 地址[:端口]) [--lang zh|en] [--json]
                [--trace] [--timeout 秒] 命令
      kx507ctl [--lang zh|en] [--json] doctor
      kx507ctl [--lang zh|en] [--json] codes

在脚本中控制 KX507 两路切换器（输出 C 接到输入 A 或输入 B），
使用与桌面程序相同的连接和检查。

连接（只选一个；codes 和 doctor 不需要）：
  --serial 名称      串口：/dev 下的名称 (ttyUSB0) 或 /dev 下的绝对路径
                     (/dev/ttyUSB0、/dev/serial/by-id/...)；9600 波特，8N1
  --usb              USB HID 设备 )" +
               UsbIdText() + "，版本 " + UsbVersionText() + R"(
  --net 地址[:端口]  机器的网络模块：点分 IPv4 地址（不查询名称），
                     TCP 端口默认 8899，如 127.0.0.1:8899

命令：
)" + CtlCommandsHelp(false) +
               R"(
选项：
  --lang zh|en       所有信息和本说明的语言（默认与窗口启动时的语言相同）
  --json             在标准输出上每行打印一个 JSON 对象，包括所有错误
                     （字段：command、path、host、changed、version、verdict、
                     error、exit、message 等）；此时标准输出上没有别的内容
  --trace            在标准错误上逐帧打印收发的每一帧：时间、连接、方向
                     (-> 发送，<- 接收)、十六进制字节和解码（含校验结果）
  --timeout 秒       限制整个命令的时间（默认 30）；对 watch 只限制建立连接
  -h, --help         本说明
  --version          打印程序名和版本
同一选项出现多次时以最后一次为准。

退出码：
  0   完成（doctor：没有妨碍连接的问题）
  1   用法错误
  2   无法打开连接（包括无效的端口名称或地址）
  3   机器版本不兼容或无法识别
  4   机器是从机
  5   连接断开、超时或命令被中断（watch 被中断时为 0）
  6   doctor：发现妨碍连接的问题
  74  无法写出输出（例如磁盘已满）；输出管道关闭时由 SIGPIPE 静默结束

文本模式下结果写到标准输出，错误写到标准错误。

测试辅助（环境变量；默认值即真实值）：
  KX507_TIME_SCALE=F   将连接的所有等待、暂停和超时乘以 F (0 < F <= 1)
  KX507_NET_PORT=N     --net 没有给出端口时使用 TCP 端口 N 而不是 8899
  KX507_TRACE=1        将连接的跟踪信息写到标准错误

与模拟器一起使用的例子：
  kx507-sim ...                   （参见 kx507-sim --help）
  kx507ctl --net 127.0.0.1:8899 status
  kx507ctl --net 127.0.0.1 switch b
)";
    return R"(Usage: kx507ctl (--serial NAME | --usb | --net ADDRESS[:PORT]) [--lang zh|en] [--json]
                [--trace] [--timeout SECONDS] COMMAND
       kx507ctl [--lang zh|en] [--json] doctor
       kx507ctl [--lang zh|en] [--json] codes

Controls a KX507 two-way switcher (output C joined to input A or input B)
from scripts, over the same links and checks as the desktop program.

Links (exactly one; not needed for "codes" and "doctor"):
  --serial NAME      serial port: a name under /dev (ttyUSB0) or an absolute
                     path under /dev (/dev/ttyUSB0, /dev/serial/by-id/...);
                     9600 baud, 8N1
  --usb              the USB HID device )" +
           UsbIdText() + ", version " + UsbVersionText() + R"(
  --net ADDRESS[:PORT]
                     the device's network module: dotted IPv4 address (names
                     are not looked up), TCP port 8899 unless given, e.g.
                     127.0.0.1:8899

Commands:
)" + CtlCommandsHelp(true) +
           R"(
Options:
  --lang zh|en       language of every message and of this text (default: the
                     language the window starts in)
  --json             print one JSON object per result line on standard output,
                     errors included (fields: command, path, host, changed,
                     version, verdict, error, exit, message, ...); nothing else
                     goes to standard output then
  --trace            write every frame sent and received to standard error,
                     one line each: time, link, direction (-> sent, <- received),
                     hex bytes and a decoding with the check byte's verdict
  --timeout SECONDS  bounds the whole command (default 30); for watch it
                     bounds getting connected
  -h, --help         this text
  --version          print the program's name and version
A repeated option: the last one wins.

Exit codes:
  0   done (doctor: nothing found that keeps a link from opening)
  1   usage error
  2   the link cannot be opened (also: a port name or address that is not
      valid)
  3   the device's version is incompatible or unrecognised
  4   the unit is a slave
  5   the link was lost, the time-out ran out, or the command was interrupted
      (watch: an interruption is exit 0)
  6   doctor: something keeps a link from opening
  74  the output could not be written (a full disk, ...); a closed output pipe
      ends the program quietly through SIGPIPE

Messages are the program's own texts in the chosen language; in text mode
results go to standard output and errors to standard error.

Testing aids (environment; the defaults are the real values):
  KX507_TIME_SCALE=F   multiply every wait, pause and time-out of the links by
                       F (0 < F <= 1), e.g. 0.05 against a simulator
  KX507_NET_PORT=N     use TCP port N instead of 8899 for a --net without :PORT
  KX507_TRACE=1        write the links' trace lines to standard error

Example with the simulator:
  kx507-sim ...                   (see kx507-sim --help)
  kx507ctl --net 127.0.0.1:8899 status
  kx507ctl --net 127.0.0.1 switch b
)";
}
