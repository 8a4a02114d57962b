#include "FailureCause.h"

#include "links/NetPort.h"
#include "platform/Language.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {

std::string ErrorText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string UserName(uid_t uid) {
    if (const passwd* pw = getpwuid(uid))
        return pw->pw_name;
    return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    if (const group* gr = getgrgid(gid))
        return gr->gr_name;
    return std::to_string(gid);
}

// Where access is the cause, the checker that tells the whole story.
std::string DoctorPointer() {
    return Tr("；kx507ctl doctor 会列出详情", "; kx507ctl doctor tells more");
}

// Who may use the node, and what would let this user in.
std::string PermissionCause(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return Tr("权限不足: ", "permission denied: ") + path + DoctorPointer();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777u));
    const std::string owner = UserName(st.st_uid) + ':' + GroupName(st.st_gid) + ' ' + mode;
    const std::string group = GroupName(st.st_gid);
    std::string fix;
    // Joining root's group is no fix: it would open every root-group file.
    if ((st.st_mode & 060u) == 060u && st.st_gid != 0)
        fix = Tr("把用户加入 " + group + " 组，然后重新登录",
                 "add the user to " + group + " and log in again");
    else if (path.find("hidraw") != std::string::npos)
        fix = Tr("安装 udev 规则 70-kx507.rules，然后重新插入设备",
                 "install the udev rule 70-kx507.rules, then plug the device in again");
    else
        fix = Tr("让用户所在的一个组可以读写它（udev 规则中的 MODE=\"0660\"）",
                 "let a group of the user read and write it (MODE=\"0660\" in a udev rule)");
    return Tr("权限不足: " + path + " 属于 " + owner + "；",
              "permission denied: " + path + " is " + owner + "; ") +
           fix + DoctorPointer();
}

// "kx507-sim (pid 4242)" for each holder, or nothing when none is seen.
std::string HolderList(const std::vector<PortHolder>& holders) {
    std::string list;
    for (const PortHolder& h : holders) {
        if (!list.empty())
            list += Tr("、", ", ");
        list += h.name + Tr("（进程 ", " (pid ") + std::to_string(h.pid) + Tr("）", ")");
    }
    return list;
}

// The port is in use: by whom, and how to free it.
std::string HeldCause(const std::string& path) {
    const std::vector<PortHolder> holders = PortHolders(path);
    if (holders.empty())
        return Tr("占用: " + path + " 正被另一个程序使用；关闭它 (fuser -v " + path + ")",
                  "busy: " + path + " is held by another program; close it (fuser -v " + path +
                      ")");
    const std::string pid = std::to_string(holders.front().pid);
    return Tr("占用: " + path + " 正被 " + HolderList(holders) +
                  " 使用；在该程序中关闭串口，或结束它 (kill " + pid + ")",
              "busy: " + path + " is held by " + HolderList(holders) +
                  "; close the port in that program, or end it (kill " + pid + ")");
}

// What a node that is no character device is instead.
std::string FileKind(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode))
            return Tr("普通文件", "a regular file");
        if (S_ISDIR(st.st_mode))
            return Tr("文件夹", "a folder");
    }
    return Tr("不是字符设备", "not a character device");
}

std::string RefusalCause(const std::string& path, DeviceRefusal refusal) {
    const std::string refused = Tr("拒绝: ", "refused: ") + path;
    switch (refusal) {
    case DeviceRefusal::NotCharDevice:
        return refused + Tr("是" + FileKind(path) + "，不是终端（串口）",
                            " is " + FileKind(path) + ", not a terminal (serial port)");
    case DeviceRefusal::NotSerial:
        return refused + Tr(" 不是串行终端", " is not a serial terminal");
    case DeviceRefusal::Console:
        return refused + Tr(" 是系统控制台", " is the system console");
    case DeviceRefusal::Replaced:
        return refused +
               Tr(" 在打开时已指向另一个设备", " named another device when it was opened");
    case DeviceRefusal::Held: {
        const std::vector<PortHolder> holders = PortHolders(path);
        if (holders.empty())
            return refused + Tr(" 被另一个程序独占", " is held exclusively by another program");
        return refused +
               Tr(" 被 " + HolderList(holders) + " 独占；在该程序中关闭串口，或结束它 (kill ",
                  " is held exclusively by " + HolderList(holders) +
                      "; close the port in that program, or end it (kill ") +
               std::to_string(holders.front().pid) + ")";
    }
    case DeviceRefusal::None:
        break;
    }
    return refused;
}

// The process has used up what the limits allow: say which limit to raise.
bool OutOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

std::string DescriptorFix(int error) {
    return error == EMFILE ? Tr("；提高打开文件数的限制（服务的 LimitNOFILE=，ulimit -n），"
                                "或在这个进程中运行较少的切换器",
                                "; raise the limit of open files (LimitNOFILE= of the service, "
                                "ulimit -n) or run fewer switchers in this process")
                           : Tr("；系统的打开文件表已满 (fs.file-max)",
                                "; the system's table of open files is full (fs.file-max)");
}

} // namespace

std::string WorkerStartCause(int error) {
    if (OutOfDescriptors(error))
        return ErrorText(error) +
               Tr(": 连接的工作线程没有可用的描述符",
                  ": no descriptor left for the link's worker") +
               DescriptorFix(error);
    return ErrorText(error) + Tr(": 连接的工作线程无法启动；提高任务数的限制（服务的 "
                                 "TasksMax=，ulimit -u）",
                                 ": no thread left for the link's worker; raise the limit of "
                                 "tasks (TasksMax= of the service, ulimit -u)");
}

std::string DeviceCause(const std::string& path, int error, DeviceRefusal refusal) {
    if (refusal != DeviceRefusal::None)
        return RefusalCause(path, refusal);
    switch (error) {
    case EACCES:
    case EPERM:
        return PermissionCause(path);
    case ENOENT:
        return Tr("没有该设备: " + path + "；检查名称，或插上适配器",
                  "no such device: " + path + "; check the name, or plug the adapter in");
    case ENXIO:
    case ENODEV:
        return Tr(path + " 后面没有设备；请重新插入",
                  "no device behind " + path + "; plug it in again");
    case EBUSY:
    case EWOULDBLOCK:
        return HeldCause(path);
    case EMFILE:
    case ENFILE:
        return ErrorText(error) + ": " + path + DescriptorFix(error);
    default:
        return ErrorText(error) + ": " + path;
    }
}

std::string NetCause(const std::string& address, int port, int error, int timeoutMs) {
    const std::string where = address + ":" + std::to_string(port);
    const std::string check = Tr("；检查地址和网络", "; check the address and the network");
    switch (error) {
    case ECONNREFUSED:
        return Tr("连接被拒绝: " + where + "；检查地址，以及机器的网络模块是否开启",
                  "connection refused: " + where +
                      "; check the address and that the device's network module is on");
    case ETIMEDOUT:
    case EAGAIN:
    case EINPROGRESS: {
        const std::string within = std::to_string(timeoutMs) + " ms";
        return Tr("无应答: " + where + (timeoutMs > 0 ? "，等待 " + within : std::string()),
                  "no answer: " + where + (timeoutMs > 0 ? " within " + within : std::string())) +
               check;
    }
    case EHOSTUNREACH:
    case ENETUNREACH:
        return Tr("无法到达: ", "unreachable: ") + where + check;
    case EMFILE:
    case ENFILE:
        return ErrorText(error) + ": " + where + DescriptorFix(error);
    default:
        return ErrorText(error) + ": " + where;
    }
}

std::string AddressCause(const std::string& text) {
    if (IsDottedIPv4(text))
        return {};
    const bool letters = std::any_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (letters)
        return Tr("不查询名称: " + text + "；请输入机器的 IPv4 地址（如 127.0.0.1）",
                  "names are not looked up: " + text +
                      "; give the device's IPv4 address (such as 127.0.0.1)");
    // Four numbers, one of them too big.
    if (text.find_first_not_of("0123456789.") == std::string::npos &&
        std::count(text.begin(), text.end(), '.') == 3) {
        std::size_t start = 0;
        for (std::size_t dot = 0; dot != std::string::npos; start = dot + 1) {
            dot = text.find('.', start);
            const std::string number = text.substr(start, dot - start);
            if (!number.empty() && number.size() <= 9 && std::stoi(number) > 255)
                return Tr("不是 IPv4 地址: " + text + "；四个数字都在 0 到 255 之间",
                          "not an IPv4 address: " + text +
                              "; each of the four numbers is 0 to 255");
        }
    }
    return Tr("不是点分 IPv4 地址: " + text + "；请输入以点分隔的四个 0 到 255 的数字",
              "not a dotted IPv4 address: " + text +
                  "; give four numbers of 0 to 255 separated by dots");
}

std::string PortNumberCause(int port) {
    return Tr("没有端口号: ", "no port number: ") + std::to_string(port);
}

std::string SerialPortNameHint(bool english) {
    return Tr(english, "；串口是 /dev 下的设备，如 ttyUSB0 或 /dev/ttyUSB0",
              "; a serial port is a device under /dev, such as ttyUSB0 or /dev/ttyUSB0");
}

std::string PortNameCause(const std::string& name, const std::string& devicePath) {
    if (!devicePath.empty())
        return {};
    if (name.empty())
        return Tr("没有串口名", "no port name");
    const std::string example = SerialPortNameHint(g_bEnglish != 0);
    struct stat st {};
    if (name.front() == '/' && stat(name.c_str(), &st) == 0 && !S_ISCHR(st.st_mode))
        return Tr("不是终端: " + name + " 是" + FileKind(name),
                  "not a terminal: " + name + " is " + FileKind(name)) +
               example;
    return Tr("没有该串口: ", "no such port: ") + name + example;
}

std::string UsbMissingCause(const std::string& identity) {
    return Tr("没有找到 USB 设备 " + identity + "；请插上切换器",
              "no USB device " + identity + " found; plug the switcher in");
}

std::string UsbReleaseCause(const std::string& path, const std::string& release,
                            const std::string& identity) {
    return Tr(path + " 的版本是 " + release + "，本程序需要 " + identity,
              path + " has release " + release + ", this program needs " + identity);
}

std::string UsbOpenCause(const std::string& path) {
    return Tr("不能打开 ", "cannot open ") + path;
}

std::string HidLibraryCause(const std::string& path) {
    return Tr("不能打开 " + path + ": HID 库没有启动",
              "cannot open " + path + ": the HID library did not start");
}

std::string TransferCause(bool write, const std::string& error) {
    return (write ? Tr("写入失败: ", "write failed: ") : Tr("读取失败: ", "read failed: ")) + error;
}

std::vector<PortHolder> PortHolders(const std::string& path, const std::string& procRoot) {
    std::vector<PortHolder> holders;
    struct stat wanted {};
    if (stat(path.c_str(), &wanted) != 0)
        return holders;
    DIR* proc = opendir(procRoot.c_str());
    if (proc == nullptr)
        return holders;
    while (const dirent* entry = readdir(proc)) {
        const std::string pidText = entry->d_name;
        if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string fdDir = procRoot + '/' + pidText + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr)
            continue;
        bool holds = false;
        while (const dirent* fd = readdir(fds)) {
            struct stat st {};
            if (fd->d_name[0] == '.' || stat((fdDir + '/' + fd->d_name).c_str(), &st) != 0)
                continue;
            // The same node, or the same device through another node.
            const bool sameDevice =
                S_ISCHR(st.st_mode) && S_ISCHR(wanted.st_mode) && st.st_rdev == wanted.st_rdev;
            if (sameDevice || (st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino)) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (!holds)
            continue;
        std::string name;
        std::getline(std::ifstream(procRoot + '/' + pidText + "/comm"), name);
        holders.push_back({static_cast<pid_t>(std::stol(pidText)), name.empty() ? "?" : name});
    }
    closedir(proc);
    std::sort(holders.begin(), holders.end(),
              [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
}
