#include "CtlTexts.h"

#include "connection/OperatorTexts.h"
#include "platform/Language.h"

const char* PathName(int path) {
    return path == 0 ? "A<->C" : "B<->C";
}

std::string StateLine(int path, bool host) {
    // Built from the window's own item and legend words.
    return PathName(path) + Tr(std::string("状态，") + (host ? "主机状态" : "从机状态"),
                               std::string(" status, ") + (host ? "Host status" : "Slave status"));
}

std::string VerdictName(int verdict) {
    switch (verdict) {
    case 0:
        return Tr("兼容", "compatible");
    case 1:
        return Tr("机器版本过低", "device too old");
    case 2:
        return Tr("机器版本过高", "device too new");
    default:
        return Tr("无法识别", "unrecognised");
    }
}

std::string VersionLine(const std::string& version, int verdict) {
    return Tr("机器版本: ", "Device version: ") + version + Tr("，", ", ") + VerdictName(verdict);
}

std::string LinkLostText() {
    return Tr("与机器的连接已断开", "The link to the device was lost");
}

std::string NoAnswerText() {
    return Tr("：连接打开后机器没有任何应答", ": no answer came since the link opened");
}

std::string TimeoutText() {
    return Tr("等待机器超时", "The time-out ran out waiting for the device");
}

std::string InterruptedText() {
    return Tr("已中断", "Interrupted");
}

std::string SwitchedText() {
    return Tr("（已切换）", " (switched)");
}

std::string AlreadySetText() {
    return Tr("（原已如此，未切换）", " (already set, not switched)");
}

std::string BoxLine(const std::string& caption, const std::string& text) {
    return caption.empty() ? text : caption + ": " + text;
}

std::string CodeLabel() {
    return Tr("中控代码：", "Central control code: ");
}

std::string ReturnLabel() {
    return Tr("返回代码：", "Return code: ");
}
