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
