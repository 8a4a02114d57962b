#include "CommandLine.h"

#include <arpa/inet.h>

#include <cctype>

namespace {

bool EqualsNoCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

} // namespace

std::string JoinCommandLine(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty())
            line += ' ';
        line += arg;
    }
    return line;
}

RegSwitch ScanRegistrationSwitch(const std::string& commandLine) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t mark = commandLine.find_first_of("-/", from);
        if (mark == std::string::npos)
            return RegSwitch::None;
        const std::string token = commandLine.substr(mark + 1);
        if (EqualsNoCase(token, "UnregServer"))
            return RegSwitch::Unregister;
        if (EqualsNoCase(token, "RegServer"))
            return RegSwitch::Register;
        // The next search includes the token's first character, so "--RegServer"
        // is found through its second dash.
        from = mark + 1;
    }
}

bool IsDottedIpv4(const std::string& text) {
    // inet_pton accepts exactly four dotted decimal fields, no leading zeros
    // beyond a single 0 on glibc, no blanks.
    in_addr addr{};
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

RunOptions ParseRunOptions(const std::vector<std::string>& args) {
    RunOptions options;
    // args[0] is the program path.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (StartsWith(arg, "--lang=")) {
            const std::string value = arg.substr(7);
            if (value == "en")
                options.english = 1;
            else if (value == "zh")
                options.english = 0;
            else
                options.problems.push_back("unknown language '" + value + "' (use en or zh)");
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (StartsWith(arg, "--ip=")) {
            const std::string value = arg.substr(5);
            if (IsDottedIpv4(value))
                options.ipAddress = value;
            else
                options.problems.push_back("not a dotted IPv4 address: '" + value + "'");
        }
    }
    return options;
}

std::string UsageText(bool english, const std::string& defaultIp) {
    if (english)
        return "Usage: kx507 [--lang=zh|en] [--ip=ADDRESS]\n"
               "       kx507 --help | --version\n"
               "Opens the control window of the KX507 switcher (serial, USB or network).\n"
               "\n"
               "Options:\n"
               "  --lang=zh|en   language of the window (Chinese or English)\n"
               "  --ip=ADDRESS   the device's IPv4 address in the network box (default " +
               defaultIp +
               ")\n"
               "  -h, --help     print this usage and exit\n"
               "  --version      print the version and exit\n"
               "  -RegServer, -UnregServer\n"
               "                 end at once without a window (either may start with /)\n"
               "\n"
               "The window needs a display (DISPLAY or WAYLAND_DISPLAY); kx507ctl works\n"
               "without one. See kx507(1), kx507ctl(1), kx507-bridge(1), kx507-sim(1).\n";
    return "用法: kx507 [--lang=zh|en] [--ip=地址]\n"
           "      kx507 --help | --version\n"
           "打开 KX507 切换器的控制窗口（串口、USB 或网络）。\n"
           "\n"
           "选项:\n"
           "  --lang=zh|en   窗口的语言（中文或英文）\n"
           "  --ip=地址      网络连接框中机器的 IPv4 地址（默认 " +
           defaultIp +
           "）\n"
           "  -h, --help     显示本用法后退出\n"
           "  --version      显示版本后退出\n"
           "  -RegServer, -UnregServer\n"
           "                 不打开窗口，立即退出（也可用 / 开头）\n"
           "\n"
           "窗口需要图形显示（DISPLAY 或 WAYLAND_DISPLAY）；kx507ctl 不需要。\n"
           "参见 kx507(1)、kx507ctl(1)、kx507-bridge(1)、kx507-sim(1)。\n";
}

bool DisplayAvailable(const char* platform, const char* display, const char* waylandDisplay) {
    const bool x11 = display != nullptr && *display != '\0';
    const bool wayland = waylandDisplay != nullptr && *waylandDisplay != '\0';
    const std::string list = platform != nullptr ? platform : "";
    if (list.empty())
        return x11 || wayland;
    std::size_t from = 0;
    for (;;) {
        const std::size_t end = list.find(';', from);
        std::string entry = list.substr(from, end == std::string::npos ? end : end - from);
        entry = entry.substr(0, entry.find(':'));
        if (entry == "xcb" ? x11 : StartsWith(entry, "wayland") ? wayland : !entry.empty())
            return true;
        if (end == std::string::npos)
            return false;
        from = end + 1;
    }
}

std::string NoDisplayText(bool english) {
    if (english)
        return "kx507: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not "
               "set); kx507ctl controls the switcher without one\n";
    return "kx507: 没有可以打开窗口的图形显示（DISPLAY 和 WAYLAND_DISPLAY 都没有设置）；"
           "kx507ctl 不需要图形显示也能控制切换器\n";
}
