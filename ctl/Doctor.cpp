#include "Doctor.h"

#include "connection/OperatorTexts.h"
#include "ctl/CtlOutput.h"
#include "ctl/CtlRunner.h"
#include "links/ComPortEnum.h"
#include "links/UsbPort.h"
#include "platform/Language.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

struct GroupEntry {
    std::string name;
    std::vector<std::string> members;
};

// The group file: name:password:gid:member,member
std::map<gid_t, GroupEntry> ReadGroups(const std::string& path) {
    std::map<gid_t, GroupEntry> groups;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::size_t pos = 0;
        for (int i = 0; i < 3; ++i) {
            const std::size_t colon = line.find(':', pos);
            if (colon == std::string::npos)
                break;
            f.push_back(line.substr(pos, colon - pos));
            pos = colon + 1;
        }
        if (f.size() < 3 || f[2].empty() ||
            f[2].find_first_not_of("0123456789") != std::string::npos || f[2].size() > 9)
            continue;
        GroupEntry entry{f[0], {}};
        std::string rest = Trimmed(line.substr(pos));
        std::size_t start = 0;
        while (start < rest.size()) {
            const std::size_t comma = std::min(rest.find(',', start), rest.size());
            if (comma > start)
                entry.members.push_back(rest.substr(start, comma - start));
            start = comma + 1;
        }
        groups[static_cast<gid_t>(std::stoul(f[2]))] = entry;
    }
    return groups;
}

DoctorUser CurrentUser() {
    DoctorUser user;
    user.uid = getuid();
    if (const passwd* pw = getpwuid(user.uid))
        user.name = pw->pw_name;
    else
        user.name = std::to_string(user.uid);
    const int n = getgroups(0, nullptr);
    if (n > 0) {
        user.groups.resize(static_cast<std::size_t>(n));
        if (getgroups(n, user.groups.data()) != n)
            user.groups.clear();
    }
    user.groups.push_back(getgid());
    return user;
}

std::string ModeText(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

// What the user may do with a node: both reading and writing are needed.
struct Access {
    bool exists = false;
    bool mayOpen = false;
    uid_t ownerUid = 0;
    gid_t gid = 0;
    unsigned mode = 0;
};

Access AccessOf(const fs::path& node, const DoctorUser& user) {
    Access a;
    struct stat st {};
    if (stat(node.c_str(), &st) != 0)
        return a;
    a.exists = true;
    a.ownerUid = st.st_uid;
    a.gid = st.st_gid;
    a.mode = st.st_mode & 07777u;
    unsigned bits = a.mode & 07u;
    if (user.uid == 0)
        bits = 06u;
    else if (user.uid == st.st_uid)
        bits = (a.mode >> 6) & 07u;
    else if (std::find(user.groups.begin(), user.groups.end(), st.st_gid) != user.groups.end())
        bits = (a.mode >> 3) & 07u;
    a.mayOpen = (bits & 06u) == 06u;
    return a;
}

std::string OwnerName(uid_t uid) {
    if (const passwd* pw = getpwuid(uid))
        return pw->pw_name;
    return std::to_string(uid);
}

std::string GroupName(gid_t gid, const std::map<gid_t, GroupEntry>& groups) {
    const auto it = groups.find(gid);
    return it != groups.end() ? it->second.name : std::to_string(gid);
}

bool ListedIn(const std::string& user, gid_t gid, const std::map<gid_t, GroupEntry>& groups) {
    const auto it = groups.find(gid);
    return it != groups.end() && std::find(it->second.members.begin(), it->second.members.end(),
                                           user) != it->second.members.end();
}

// The stable names under dev/serial/by-id that lead to dev/NAME.
std::vector<std::string> ByIdNames(const fs::path& dev, const std::string& name) {
    std::vector<std::string> names;
    const fs::path dir = dev / "serial" / "by-id";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        const fs::path target = fs::read_symlink(it->path(), linkError);
        if (linkError)
            continue;
        const fs::path resolved = (target.is_absolute() ? target : dir / target).lexically_normal();
        if (resolved.filename() == name)
            names.push_back("/dev/serial/by-id/" + it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The kernel's consoles: console= on its command line and the active list.
std::set<std::string> Consoles(const SystemRoots& roots) {
    std::set<std::string> consoles;
    for (const std::string& word : Words(ReadAll(fs::path(roots.proc) / "cmdline"))) {
        if (word.rfind("console=", 0) == 0) {
            std::string name = word.substr(8);
            name = name.substr(0, name.find(','));
            if (!name.empty())
                consoles.insert(name);
        }
    }
    for (const std::string& name :
         Words(ReadAll(fs::path(roots.sys) / "class" / "tty" / "console" / "active")))
        consoles.insert(name);
    return consoles;
}

// HID_ID=0003:0000VVVV:0000PPPP in a hidraw node's uevent.
bool IsTheDevice(const fs::path& hidrawEntry) {
    std::istringstream uevent(ReadAll(hidrawEntry / "device" / "uevent"));
    for (std::string line; std::getline(uevent, line);) {
        if (line.rfind("HID_ID=", 0) != 0)
            continue;
        unsigned bus = 0, vendor = 0, product = 0;
        if (std::sscanf(line.c_str() + 7, "%x:%x:%x", &bus, &vendor, &product) == 3)
            return vendor == USB_VENDOR_ID && product == USB_PRODUCT_ID;
    }
    return false;
}

// The group udev gives every serial port on Debian.
constexpr const char* kSerialGroup = "dialout";

std::string AccessFix(const std::string& user, const std::string& group) {
    return "sudo usermod -aG " + group + " " + user +
           Tr("，加入该组后请重新登录（新的登录会话才会生效）",
              ", then log in again after adding the group (a new login session picks it up)");
}

} // namespace

bool DoctorReport::Blocked() const {
    return std::any_of(findings.begin(), findings.end(),
                       [](const DoctorFinding& f) { return f.blocking; });
}

DoctorReport Diagnose(const SystemRoots& roots) {
    DoctorReport report;
    const DoctorUser user = roots.user ? *roots.user : CurrentUser();
    report.user = user.name;
    const auto groups = ReadGroups(roots.groupFile);
    const std::set<std::string> consoles = Consoles(roots);
    auto add = [&](const char* id, bool blocking, const std::string& subject,
                   const std::string& message, const std::string& fix) {
        report.findings.push_back({id, blocking, subject, message, fix});
    };

    // Serial ports, as the window lists them.
    ComPortList ports;
    try {
        EnumerateComPorts(ports, FALSE, roots.sys, roots.dev);
    } catch (const ComPortError& e) {
        add("no-sysfs", false, roots.sys, e.what(),
            Tr("在有 sysfs 的 Linux 系统上运行", "run on a Linux system with sysfs mounted"));
    }
    bool serialGroupTold = false; // a port finding already names the serial group
    for (const ComPortEntry& entry : ports) {
        DoctorPort port;
        port.path = entry.strDevicePath;
        port.byId = ByIdNames(roots.dev, entry.strDisplayName);
        port.onUsb = entry.bOnUsb != FALSE;
        port.description = entry.strDescription;
        port.console = consoles.count(entry.strDisplayName) != 0;
        const Access a = AccessOf(entry.strDevicePath, user);
        port.mode = a.mode;
        port.mayOpen = a.mayOpen;
        if (a.exists) {
            port.owner = OwnerName(a.ownerUid);
            port.group = GroupName(a.gid, groups);
        }
        if (port.console) {
            add("console", false, port.path,
                Tr("该串口是内核控制台：内核会向它写入信息，不要用它连接机器",
                   "this port is the kernel console: the kernel writes its messages to it; do "
                   "not connect the device there"),
                Tr("改用其他串口，或从内核命令行删除 console=" + entry.strDisplayName,
                   "use another port, or remove console=" + entry.strDisplayName +
                       " from the kernel command line"));
        }
        if (!a.exists) {
            add("port-missing", true, port.path,
                Tr("sysfs 中有该串口，但 /dev 中没有它的设备节点",
                   "the port is in sysfs but has no device node in /dev"),
                Tr("检查 udev 是否在运行 (systemctl status systemd-udevd)",
                   "check that udev runs (systemctl status systemd-udevd)"));
        } else if (!a.mayOpen && port.console) {
            // Only root may use the console, and nobody should.
        } else if (!a.mayOpen) {
            serialGroupTold = serialGroupTold || port.group == kSerialGroup;
            const bool listed = ListedIn(user.name, a.gid, groups);
            if (listed && (a.mode & 060u) == 060u) {
                add("group-session", true, port.path,
                    Tr(("用户 " + user.name + " 已在组 " + port.group +
                        " 中，但当前登录会话还没有该组"),
                       ("user " + user.name + " is in group " + port.group +
                        ", but this login session is not yet")),
                    Tr("请重新登录（或重新启动）", "log in again (or restart)"));
            } else {
                add("port-access", true, port.path,
                    Tr(("用户 " + user.name + " 不能打开该串口（所有者 " + port.owner + "，组 " +
                        port.group + "，权限 " + ModeText(a.mode) + "）"),
                       ("user " + user.name + " may not open the port (owner " + port.owner +
                        ", group " + port.group + ", mode " + ModeText(a.mode) + ")")),
                    (a.mode & 060u) == 060u
                        ? AccessFix(user.name, port.group)
                        : Tr(("让组 " + port.group +
                              " 可以读写该串口 (udev 规则中的 MODE=\"0660\")"),
                             ("let group " + port.group +
                              " read and write the port (MODE=\"0660\" in a udev rule)")));
            }
        }
        report.ports.push_back(port);
    }

    // Without a port to look at (an adapter not yet plugged in) the user is
    // still told about the group that every serial port will have.
    const auto serialGroup = std::find_if(
        groups.begin(), groups.end(), [](const auto& g) { return g.second.name == kSerialGroup; });
    if (!serialGroupTold && user.uid != 0 && serialGroup != groups.end() &&
        std::find(user.groups.begin(), user.groups.end(), serialGroup->first) ==
            user.groups.end()) {
        if (ListedIn(user.name, serialGroup->first, groups)) {
            add("serial-group", false, kSerialGroup,
                Tr(("用户 " + user.name + " 已在串口所属的组 " + kSerialGroup +
                    " 中，但当前登录会话还没有该组"),
                   ("user " + user.name + " is in group " + kSerialGroup +
                    ", which serial ports belong to, but this login session is not yet")),
                Tr("请重新登录（或重新启动）", "log in again (or restart)"));
        } else {
            add("serial-group", false, kSerialGroup,
                Tr(("用户 " + user.name + " 不在串口所属的组 " + kSerialGroup +
                    " 中：以后插入的 USB 串口适配器也不能打开"),
                   ("user " + user.name + " is not in group " + kSerialGroup +
                    ", which serial ports belong to: a USB serial adapter plugged in later "
                    "cannot be opened either")),
                AccessFix(user.name, kSerialGroup));
        }
    }

    // The device on USB: its hidraw nodes.
    std::error_code ec;
    const fs::path hidrawClass = fs::path(roots.sys) / "class" / "hidraw";
    std::vector<std::string> names;
    for (fs::directory_iterator it(hidrawClass, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!IsTheDevice(hidrawClass / name))
            continue;
        DoctorHid hid;
        hid.path = roots.dev + "/" + name;
        const Access a = AccessOf(hid.path, user);
        hid.exists = a.exists;
        hid.mayOpen = a.mayOpen;
        hid.mode = a.mode;
        if (a.exists) {
            hid.owner = OwnerName(a.ownerUid);
            hid.group = GroupName(a.gid, groups);
        }
        if (!a.exists || !a.mayOpen) {
            add("hid-access", true, hid.path,
                Tr(("用户 " + user.name + " 不能打开 USB 设备 " + UsbIdText() + " 的节点（所有者 " +
                    hid.owner + "，组 " + hid.group + "，权限 " + ModeText(a.mode) + "）"),
                   ("user " + user.name + " may not open the node of the USB device " +
                    UsbIdText() + " (owner " + hid.owner + ", group " + hid.group + ", mode " +
                    ModeText(a.mode) + ")")),
                Tr("安装本程序的 udev 规则 (70-kx507.rules)，然后重新插入设备",
                   "install the program's udev rule (70-kx507.rules), then unplug and plug the "
                   "device again"));
        }
        report.hid.push_back(hid);
    }

    // The program's udev rule.
    for (const std::string& dir : roots.rulesDirs) {
        const fs::path rule = fs::path(dir) / kUdevRuleName;
        if (fs::exists(rule, ec)) {
            report.rulePath = rule.string();
            break;
        }
    }
    if (report.rulePath.empty()) {
        add("udev-rule", false, kUdevRuleName,
            Tr("本程序的 udev 规则没有安装：USB 设备只有 root 能打开",
               "the program's udev rule is not installed: only root may open the USB device"),
            Tr("安装本程序的软件包，或把 70-kx507.rules 复制到 /etc/udev/rules.d，然后运行 "
               "sudo udevadm control --reload && sudo udevadm trigger",
               "install the program's package, or copy 70-kx507.rules to /etc/udev/rules.d and "
               "run sudo udevadm control --reload && sudo udevadm trigger"));
    }

    // Services that take USB serial adapters for themselves.
    for (fs::directory_iterator it(roots.proc, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
            pid.size() > 9)
            continue;
        const std::string comm = Trimmed(ReadAll(it->path() / "comm"));
        if (comm == "ModemManager" || comm == "brltty")
            report.services.emplace_back(comm, std::stoi(pid));
    }
    std::sort(report.services.begin(), report.services.end());
    for (const auto& [name, pid] : report.services) {
        if (name == "ModemManager") {
            add("modem-manager", false, name,
                Tr("ModemManager 正在运行：它可能打开刚插入的 USB 串口适配器并占用它",
                   "ModemManager is running: it may open a USB serial adapter when it is "
                   "plugged in and hold it"),
                Tr("sudo systemctl disable --now ModemManager，或在 udev 规则中为适配器设置 "
                   "ENV{ID_MM_DEVICE_IGNORE}=\"1\"",
                   "sudo systemctl disable --now ModemManager, or set "
                   "ENV{ID_MM_DEVICE_IGNORE}=\"1\" for the adapter in a udev rule"));
        } else {
            add("brltty", false, name,
                Tr("brltty 正在运行：它会占用某些 USB 串口适配器 (如 CH341)",
                   "brltty is running: it takes some USB serial adapters (CH341, ...) for "
                   "braille displays"),
                Tr("不用盲文显示器时：sudo apt remove brltty",
                   "without a braille display: sudo apt remove brltty"));
        }
    }
    return report;
}

std::string DoctorText(const DoctorReport& r) {
    std::ostringstream out;
    out << Tr("用户: ", "User: ") << r.user << '\n';
    out << Tr("串口:", "Serial ports:") << (r.ports.empty() ? Tr(" 无", " none") : "") << '\n';
    for (const DoctorPort& p : r.ports) {
        out << "  " << p.path;
        if (!p.description.empty())
            out << " (" << (p.onUsb ? "USB, " : "") << p.description << ')';
        out << ", " << p.owner << ':' << p.group << ' ' << ModeText(p.mode) << ", "
            << (p.mayOpen ? Tr("可以打开", "may open") : Tr("不能打开", "may not open"));
        if (p.console)
            out << Tr("，内核控制台", ", kernel console");
        out << '\n';
        for (const std::string& name : p.byId)
            out << "    " << name << '\n';
    }
    out << Tr("USB 设备 ", "USB device ") << UsbIdText() << ':'
        << (r.hid.empty() ? Tr(" 无", " none") : "") << '\n';
    for (const DoctorHid& h : r.hid)
        out << "  " << h.path << ", " << h.owner << ':' << h.group << ' ' << ModeText(h.mode)
            << ", " << (h.mayOpen ? Tr("可以打开", "may open") : Tr("不能打开", "may not open"))
            << '\n';
    out << Tr("udev 规则: ", "udev rule: ")
        << (r.rulePath.empty() ? Tr("未安装", "not installed") : r.rulePath) << '\n';
    if (r.findings.empty()) {
        out << Tr("没有发现问题。", "Nothing found that keeps a link from opening.") << '\n';
        return out.str();
    }
    out << Tr("发现:", "Findings:") << '\n';
    for (const DoctorFinding& f : r.findings) {
        out << (f.blocking ? Tr("  [妨碍] ", "  [blocks] ") : Tr("  [注意] ", "  [warning] "));
        if (!f.subject.empty())
            out << f.subject << ": ";
        out << f.message << '\n' << Tr("    解决: ", "    fix: ") << f.fix << '\n';
    }
    return out.str();
}

std::string DoctorJson(const DoctorReport& r, int exitCode) {
    Json ports = Json::array();
    for (const DoctorPort& p : r.ports) {
        ports.push_back({{"path", p.path},
                         {"by_id", p.byId},
                         {"usb", p.onUsb},
                         {"description", p.description},
                         {"owner", p.owner},
                         {"group", p.group},
                         {"mode", ModeText(p.mode)},
                         {"may_open", p.mayOpen},
                         {"console", p.console}});
    }
    Json hid = Json::array();
    for (const DoctorHid& h : r.hid) {
        hid.push_back({{"path", h.path},
                       {"owner", h.owner},
                       {"group", h.group},
                       {"mode", ModeText(h.mode)},
                       {"may_open", h.mayOpen}});
    }
    Json services = Json::array();
    for (const auto& [name, pid] : r.services)
        services.push_back({{"name", name}, {"pid", pid}});
    Json findings = Json::array();
    for (const DoctorFinding& f : r.findings) {
        findings.push_back({{"id", f.id},
                            {"blocking", f.blocking},
                            {"subject", f.subject},
                            {"message", f.message},
                            {"fix", f.fix}});
    }
    Json rule = {{"installed", !r.rulePath.empty()}};
    if (!r.rulePath.empty())
        rule["path"] = r.rulePath;
    return JsonLine({{"command", "doctor"},
                     {"exit", exitCode},
                     {"user", r.user},
                     {"serial_ports", ports},
                     {"usb_devices", hid},
                     {"udev_rule", rule},
                     {"services", services},
                     {"findings", findings}});
}
