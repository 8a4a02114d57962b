#include "CtlCommands.h"

#include "ctl/CtlRunner.h"
#include "platform/Language.h"

namespace {

bool ParsePath(const std::vector<std::string>& operands, CtlOptions& o, bool english,
               std::string& error) {
    const std::string path = operands.empty() ? std::string() : operands[0];
    if (path == "a" || path == "A") {
        o.switchPath = 0;
    } else if (path == "b" || path == "B") {
        o.switchPath = 1;
    } else {
        error = Tr(english, "switch 需要 a 或 b", "switch needs a or b");
        return false;
    }
    return true;
}

// Where the help lines start: two spaces, then the name and operands padded.
constexpr std::size_t kHelpColumn = 21;

} // namespace

const std::vector<CtlCommandSpec>& CtlCommands() {
    static const std::vector<CtlCommandSpec> commands = {
        {CtlCommand::Status, "status", "", nullptr, 0, true,
         "连接、检查版本，打印通道 (A<->C 或 B<->C) 以及主机或从机",
         "connect, check the version, print the path (A<->C or\n"
         "B<->C) and whether the unit is host or slave",
         &CCtlRunner::RunStatus},
        {CtlCommand::Switch, "switch", "a|b", ParsePath, 1, true,
         "连接、检查版本、设置通道，等待机器确认并报告新通道后打印；\n"
         "说明是否已切换（通道原已如此时不发送任何设置）",
         "connect, check the version, set the path, wait for the\n"
         "device's acknowledgement and its report of the new path,\n"
         "print it and whether it changed (nothing is sent when the\n"
         "path is already set)",
         &CCtlRunner::RunSwitch},
        {CtlCommand::Toggle, "toggle", "", nullptr, 0, true, "同上，切换到另一通道",
         "the same towards the other path", &CCtlRunner::RunToggle},
        {CtlCommand::Version, "version", "", nullptr, 0, true,
         "打印机器的版本文字和判定结果\n"
         "（兼容、机器版本过低、机器版本过高、无法识别）",
         "print the device's version text and the verdict\n"
         "(compatible, device too old, device too new, unrecognised)",
         &CCtlRunner::RunVersion},
        {CtlCommand::Watch, "watch", "", nullptr, 0, true,
         "保持连接，打印每次状态变化，直到被中断；Ctrl+C (SIGINT)、\n"
         "SIGTERM 或 SIGHUP 关闭连接并以退出码 0 结束；\n"
         "第二次 Ctrl+C 立即结束",
         "stay connected and print every state change until\n"
         "interrupted; Ctrl+C (SIGINT), SIGTERM or SIGHUP closes the\n"
         "link and ends with exit code 0; a second Ctrl+C ends at once",
         &CCtlRunner::RunWatch},
        {CtlCommand::Codes, "codes", "", nullptr, 0, false, "打印中控命令表（不需要机器）",
         "print the central-control command table (no device needed)", &CCtlRunner::RunCodes},
        {CtlCommand::Doctor, "doctor", "", nullptr, 0, false,
         "检查本机和当前用户为何可能无法打开连接，并给出解决办法",
         "explain why a link may not open on this machine for this\n"
         "user, with the fix for each finding",
         &CCtlRunner::RunDoctor},
    };
    return commands;
}

const CtlCommandSpec* FindCtlCommand(const std::string& name) {
    for (const CtlCommandSpec& spec : CtlCommands()) {
        if (name == spec.name)
            return &spec;
    }
    return nullptr;
}

const CtlCommandSpec* FindCtlCommand(CtlCommand command) {
    for (const CtlCommandSpec& spec : CtlCommands()) {
        if (command == spec.command)
            return &spec;
    }
    return nullptr;
}

const char* CtlCommandName(CtlCommand command) {
    const CtlCommandSpec* spec = FindCtlCommand(command);
    return spec != nullptr ? spec->name : "";
}

std::string CtlCommandsHelp(bool english) {
    std::string text;
    for (const CtlCommandSpec& spec : CtlCommands()) {
        std::string head = std::string("  ") + spec.name;
        if (*spec.operands != '\0')
            head += std::string(" ") + spec.operands;
        head.resize(std::max(head.size() + 1, kHelpColumn), ' ');
        const std::string lines = english ? spec.helpEn : spec.helpZh;
        std::size_t from = 0;
        while (from <= lines.size()) {
            std::size_t end = lines.find('\n', from);
            if (end == std::string::npos)
                end = lines.size();
            text += (from == 0 ? head : std::string(kHelpColumn, ' ')) +
                    lines.substr(from, end - from) + '\n';
            from = end + 1;
        }
    }
    return text;
}
