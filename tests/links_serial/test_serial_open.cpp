// Opening a port the careful way, and saying why an open failed: the device
// checked is the one opened, the system console is refused, and every
// failing step of an open (serial, HID, network) leaves one trace line with
// its cause while the operator's texts stay as they were.
#include "PtyPair.h"
#include "TraceCapture.h"
#include "links/FailureCause.h"
#include "links/HidDevice.h"
#include "links/NetPort.h"
#include "links/SerialPort.h"
#include "links/UsbPort.h"
#include "platform/Language.h"
#include "support/ProtocolFixture.h"
#include "support/SysfsTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iostream>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Names the system console in a fixture sysfs tree: console/active and, for
// the tty named there, its device number.
void WriteConsole(const SysfsTree& tree, const std::string& name, dev_t number) {
    tree.File("class/tty/console/active", "tty0 " + name);
    tree.File("class/tty/" + name + "/dev",
              std::to_string(::major(number)) + ":" + std::to_string(::minor(number)));
}

dev_t DeviceOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("stat failed: " + path);
    return st.st_rdev;
}

BOOL OpenDefault(CSerialPort& port, const std::string& path) {
    return port.Open(path.c_str(), 9600, 'N', 8, 1, EV_RXCHAR | EV_RXFLAG | EV_CTS, 512);
}

class SerialOpenTest : public ProtocolFixture {};

TEST_F(SerialOpenTest, PathThatNamesAnotherDeviceOnceOpenedIsRefused) {
    PtyPair checked, swapped;
    SysfsTree tree; // only its dev folder, as a scratch folder
    const fs::path port = tree.Dev() / "port";
    fs::create_symlink(checked.SlavePath(), port);
    TraceCapture trace;

    // Between the check and the open the path is pointed at another terminal.
    const int fd = OpenSerialDevice("test", port.string(), "/sys", nullptr, [&] {
        fs::remove(port);
        fs::create_symlink(swapped.SlavePath(), port);
    });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(trace.With("another device than the one checked").size(), 1u);

    // Unchanged, the same path opens.
    fs::remove(port);
    fs::create_symlink(checked.SlavePath(), port);
    const int opened = OpenSerialDevice("test", port.string(), "/sys", nullptr);
    EXPECT_GE(opened, 0);
    CloseSerialDevice(opened);
}

TEST_F(SerialOpenTest, SystemConsoleIsRefusedWithTheOrdinaryFailure) {
    PtyPair console, other;
    SysfsTree tree;
    // The fixture's console is one of the two pseudo-terminals.
    WriteConsole(tree, "ttyS0", DeviceOf(console.SlavePath()));
    CSerialPort port(m_session, SerialTimings{}.Scaled(0.05), tree.Sys().string());
    TraceCapture trace;

    EXPECT_EQ(OpenDefault(port, console.SlavePath()), 0);
    EXPECT_EQ(trace.With("the system console").size(), 1u);
    EXPECT_TRUE(m_target.Boxes().empty()) << "refused like a port that cannot be opened";
    struct termios t {};
    ASSERT_EQ(tcgetattr(console.Master(), &t), 0);
    EXPECT_NE(t.c_lflag & ICANON, 0u) << "nothing was changed on the console";

    EXPECT_EQ(OpenDefault(port, other.SlavePath()), 1) << "any other terminal opens";
    port.Close();
}

TEST(SystemConsole, ActiveNamesAndTheirDeviceNumbers) {
    SysfsTree tree;
    const std::string sys = tree.Sys().string();
    EXPECT_TRUE(ActiveConsoleNames(sys).empty()) << "no sysfs entry: no console known";
    WriteConsole(tree, "ttyS3", makedev(4, 67));
    EXPECT_EQ(ActiveConsoleNames(sys), (std::vector<std::string>{"tty0", "ttyS3"}));
    EXPECT_TRUE(IsActiveConsole(makedev(4, 67), sys));
    EXPECT_FALSE(IsActiveConsole(makedev(4, 68), sys));
}

// Numbers outside the pty range are looked up in the tree's dev/char: a tty
// device opens, unless it is one of the virtual consoles below 4:64, which
// share the tty class with the first on-board port ttyS0 (4:64).
TEST(SerialDeviceNumber, TtyClassDevicesFromTheTreeOpenAboveTheVirtualConsoles) {
    SysfsTree tree;
    for (const char* number : {"4:63", "4:64", "4:65", "188:0"})
        tree.Link(std::string("dev/char/") + number + "/subsystem", "class/tty");
    tree.Link("dev/char/10:130/subsystem", "class/misc");
    struct Case {
        unsigned major, minor;
        bool serial;
        const char* what;
    };
    const Case cases[] = {
        {4, 63, false, "the last virtual console"},
        {4, 64, true, "ttyS0, the first on-board port"},
        {4, 65, true, "ttyS1"},
        {188, 0, true, "ttyUSB0"},
        {10, 130, false, "a misc device (a watchdog)"},
        {4, 66, false, "a number the tree does not know"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSerialDeviceNumber(makedev(c.major, c.minor), tree.Sys().string()), c.serial)
            << c.what;
}

// One failing open per row: what to open, and the trace line it must leave.
struct CauseRow {
    const char* name;
    // Runs the failing open (true when it failed as it should) with a
    // scratch folder at hand.
    std::function<bool(const fs::path& dir)> failOpen;
    // fnmatch(3) patterns ('*' for any text); the one trace line matches one.
    std::vector<std::string> lines;
};

class OpenFailureCause : public ProtocolFixture, public testing::WithParamInterface<CauseRow> {};

TEST_P(OpenFailureCause, OneTraceLineNamesTheStepAndItsCause) {
    const CauseRow& row = GetParam();
    SysfsTree tree; // its dev folder as a scratch folder
    TraceCapture trace;
    ASSERT_TRUE(row.failOpen(tree.Dev()));
    std::vector<std::string> causes;
    for (const std::string& line : trace.Lines())
        if (line.find("cannot open") != std::string::npos ||
            line.find("failed") != std::string::npos)
            causes.push_back(line);
    ASSERT_EQ(causes.size(), 1u) << "one line per failed open";
    EXPECT_TRUE(std::any_of(row.lines.begin(), row.lines.end(), [&](const std::string& pattern) {
        return fnmatch(pattern.c_str(), causes[0].c_str(), 0) == 0;
    })) << causes[0];
    EXPECT_TRUE(m_target.Boxes().empty()) << "no box: the operator's message is the caller's";
}

bool SerialOpenFails(const std::string& path) {
    CSession session;
    CSerialPort port(session, SerialTimings{}.Scaled(0.05));
    return OpenDefault(port, path) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenFailureCause,
    testing::Values(
        CauseRow{"SerialMissingPath",
                 [](const fs::path&) { return SerialOpenFails("/dev/kx507-no-such-port"); },
                 {"CSerialPort: cannot open /dev/kx507-no-such-port: stat: No such file or "
                  "directory\n"}},
        CauseRow{"SerialRegularFile",
                 [](const fs::path& dir) {
                     std::ofstream(dir / "file") << "not a port";
                     return SerialOpenFails((dir / "file").string());
                 },
                 {"CSerialPort: cannot open /*/dev/file: check: not a character device\n"}},
        CauseRow{"SerialNoTerminal",
                 [](const fs::path&) { return SerialOpenFails("/dev/null"); },
                 {"CSerialPort: cannot open /dev/null: check: not a serial terminal\n"}},
        CauseRow{"SerialHeldPort",
                 [](const fs::path&) {
                     PtyPair pty;
                     CSession session;
                     CSerialPort holder(session, SerialTimings{}.Scaled(0.05));
                     if (OpenDefault(holder, pty.SlavePath()) != 1)
                         return false;
                     return SerialOpenFails(pty.SlavePath());
                 },
                 // Root passes the exclusive mode at open, others do not.
                 {"CSerialPort: cannot open /dev/pts/*: TIOCGEXCL: held exclusively by another "
                  "program\n",
                  "CSerialPort: cannot open /dev/pts/*: open: Device or resource busy\n"}},
        CauseRow{"HidMissingPath",
                 [](const fs::path&) {
                     return MakeHidapiBackend()->Open("/dev/kx507-no-such-hidraw") == nullptr;
                 },
                 {"HidapiBackend: cannot open /dev/kx507-no-such-hidraw: hid_open_path: ?*\n"}},
        CauseRow{"NetRefusedConnection",
                 [](const fs::path&) {
                     // A port bound without listening refuses every connect.
                     const int s = socket(AF_INET, SOCK_STREAM, 0);
                     sockaddr_in a{};
                     a.sin_family = AF_INET;
                     a.sin_port = 0;
                     inet_pton(AF_INET, "127.0.47.11", &a.sin_addr);
                     socklen_t size = sizeof a;
                     if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                         getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0)
                         return false;
                     NetTimings timings = NetTimings{}.Scaled(0.05);
                     timings.port = ntohs(a.sin_port);
                     CSession session;
                     CNetPort link(session, timings);
                     link.m_strIpAddress = "127.0.47.11";
                     const bool failed = link.Connect() == FALSE;
                     close(s);
                     return failed;
                 },
                 {"CNetPort: connect to 127.0.47.11:* failed: Connection refused\n"}}),
    [](const testing::TestParamInfo<CauseRow>& row) { return std::string(row.param.name); });

// A HID backend with one device of a chosen identity, whose open fails with
// a chosen cause.
class OneDeviceBackend final : public IHidBackend {
public:
    OneDeviceBackend(std::vector<HidDeviceInfo> devices, std::string openCause)
        : m_devices(std::move(devices)), m_openCause(std::move(openCause)) {}
    std::vector<HidDeviceInfo> Enumerate() override { return m_devices; }
    std::unique_ptr<IHidDevice> Open(const std::string&) override { return nullptr; }
    std::string LastOpenCause() const override { return m_openCause; }

private:
    std::vector<HidDeviceInfo> m_devices;
    std::string m_openCause;
};

// The causes in the language chosen, for the scope of a test.
class TextLanguage {
public:
    explicit TextLanguage(int english) : m_old(g_bEnglish) { g_bEnglish = english; }
    ~TextLanguage() { g_bEnglish = m_old; }
    TextLanguage(const TextLanguage&) = delete;
    TextLanguage& operator=(const TextLanguage&) = delete;

private:
    int m_old;
};

// Each link keeps the cause of its failed open, in words with the fix.
TEST_F(SerialOpenTest, EachLinkKeepsTheCauseOfItsFailedOpen) {
    const TextLanguage english(1);
    PtyPair pty;
    CSerialPort holder(m_session, SerialTimings{}.Scaled(0.05));
    ASSERT_EQ(OpenDefault(holder, pty.SlavePath()), 1);
    struct Case {
        const char* name;
        std::function<std::string()> failedOpen; // returns the link's cause
        std::vector<std::string> causes;         // fnmatch(3) patterns, one must match
    };
    const auto serial = [this](const std::string& path) {
        CSerialPort port(m_session, SerialTimings{}.Scaled(0.05));
        EXPECT_EQ(OpenDefault(port, path), 0);
        return port.LastCause();
    };
    const auto usb = [this](std::vector<HidDeviceInfo> devices, std::string openCause) {
        OneDeviceBackend backend(std::move(devices), std::move(openCause));
        CUsbPort port(m_session, backend, UsbTimings{}.Scaled(0.05));
        EXPECT_EQ(port.Open(), FALSE);
        return port.LastCause();
    };
    const Case cases[] = {
        {"missing serial port",
         [&] { return serial("/dev/kx507-no-such-port"); },
         {"no such device: /dev/kx507-no-such-port; check the name, or plug the adapter in"}},
        {"no terminal",
         [&] { return serial("/dev/null"); },
         {"refused: /dev/null is not a serial terminal"}},
        {"regular file",
         [&] {
             SysfsTree tree; // its dev folder as a scratch folder
             std::ofstream(tree.Dev() / "ttyFILE") << "not a port";
             return serial((tree.Dev() / "ttyFILE").string());
         },
         {"refused: /*/dev/ttyFILE is a regular file, not a terminal (serial port)"}},
        {"name outside /dev",
         [&] {
             CSerialPort port(m_session, SerialTimings{}.Scaled(0.05));
             EXPECT_EQ(port.OpenTarget("../etc/passwd"), FALSE);
             return port.LastCause();
         },
         {"no such port: ../etc/passwd" + SerialPortNameHint(true)}},
        {"held port",
         [&] { return serial(pty.SlavePath()); },
         // Root passes the exclusive mode at open, others do not. The holder
         // is this test program.
         {"refused: /dev/pts/* is held exclusively by * (pid " + std::to_string(getpid()) +
              "); close the port in that program, or end it (kill *)",
          "busy: /dev/pts/* is held by * (pid " + std::to_string(getpid()) +
              "); close the port in that program, or end it (kill *)"}},
        {"no USB device",
         [&] { return usb({}, ""); },
         {"no USB device 0483:5750 release 2.00 found; plug the switcher in"}},
        {"USB device of another release",
         [&] {
             return usb({{"/dev/hidraw7", 0x0483, 0x5750, 0x0100}}, "");
         },
         {"/dev/hidraw7 has release 1.00, this program needs 0483:5750 release 2.00"}},
        {"USB device that does not open",
         [&] {
             return usb({{"/dev/hidraw7", 0x0483, 0x5750, 0x0200}},
                        "permission denied: /dev/hidraw7 is root:root 0600; install ...");
         },
         {"permission denied: /dev/hidraw7 is root:root 0600; install ..."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cause = c.failedOpen();
        EXPECT_TRUE(std::any_of(c.causes.begin(), c.causes.end(), [&](const std::string& p) {
            return fnmatch(p.c_str(), cause.c_str(), 0) == 0;
        })) << cause;
    }
    CSerialPort port(m_session, SerialTimings{}.Scaled(0.05));
    ASSERT_EQ(OpenDefault(port, "/dev/null"), 0);
    PtyPair free;
    ASSERT_EQ(OpenDefault(port, free.SlavePath()), 1);
    EXPECT_EQ(port.LastCause(), "") << "an open that succeeds leaves no cause behind";
    port.Close();
    holder.Close();
}

// A node the user may not open names its owner, group and mode, the fix that
// fits them, and the checker that tells more; in the language chosen.
TEST(FailureCause, PermissionDeniedNamesOwnerGroupModeAndTheFix) {
    SysfsTree tree; // its dev folder as a scratch folder
    const fs::path node = tree.Dev() / "ttyUSB7";
    std::ofstream(node) << "";
    // A group other than root's: root may hand the node to any group.
    gid_t gid = getgid();
    if (gid == 0) {
        gid = 20;
        ASSERT_EQ(chown(node.c_str(), static_cast<uid_t>(-1), gid), 0);
    }
    const group* gr = getgrgid(gid);
    const std::string groupName = gr ? gr->gr_name : std::to_string(gid);
    const passwd* pw = getpwuid(getuid());
    const std::string owner = pw ? pw->pw_name : std::to_string(getuid());
    const std::string letGroup =
        "let a group of the user read and write it (MODE=\"0660\" in a udev rule)";
    struct Case {
        unsigned mode;
        gid_t group;
        int english;
        std::string text; // after the path
    };
    const Case cases[] = {
        {0660, gid, 1,
         " is " + owner + ":" + groupName + " 0660; add the user to " + groupName +
             " and log in again; kx507ctl doctor tells more"},
        {0640, gid, 1,
         " is " + owner + ":" + groupName + " 0640; " + letGroup + "; kx507ctl doctor tells more"},
        // Joining root's group would be no fix.
        {0660, 0, 1, " is " + owner + ":root 0660; " + letGroup + "; kx507ctl doctor tells more"},
        {0660, gid, 0,
         " 属于 " + owner + ":" + groupName + " 0660；把用户加入 " + groupName +
             " 组，然后重新登录；kx507ctl doctor 会列出详情"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.group == 0 && getuid() != 0 && getgid() != 0) {
            std::cerr << "root group row skipped: only root can give the node to it\n";
            continue;
        }
        const TextLanguage language(c.english);
        ASSERT_EQ(chown(node.c_str(), static_cast<uid_t>(-1), c.group), 0);
        fs::permissions(node, fs::perms(c.mode));
        EXPECT_EQ(DeviceCause(node.string(), EACCES),
                  (c.english ? "permission denied: " : "权限不足: ") + node.string() + c.text);
    }
    const TextLanguage english(1);
    const fs::path hid = tree.Dev() / "hidraw3";
    std::ofstream(hid) << "";
    fs::permissions(hid, fs::perms(0600));
    EXPECT_NE(
        DeviceCause(hid.string(), EACCES)
            .find("0600; install the udev rule 70-kx507.rules, then plug the device in again"),
        std::string::npos);
}

// A port another program holds (by flock, as many serial programs do, or by
// the exclusive mode) names that program, its pid and how to free the port,
// never the bare "resource temporarily unavailable".
TEST(FailureCause, HeldPortNamesTheHolderAndHowToFreeIt) {
    PtyPair pty;
    for (const bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "exclusive mode" : "flock");
        int ready[2], release[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(release), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only system calls here: the holder under a name of its own,
            // ending when the test closes its end of `release`.
            close(release[1]);
            close(ready[0]);
            prctl(PR_SET_NAME, "kx507-holder");
            const int fd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
            const bool held = fd >= 0 && (exclusive ? ioctl(fd, TIOCEXCL) == 0
                                                    : flock(fd, LOCK_EX | LOCK_NB) == 0);
            char byte = held ? 'y' : 'n';
            (void)!write(ready[1], &byte, 1);
            (void)!read(release[0], &byte, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        ASSERT_EQ(byte, 'y');

        const TextLanguage english(1);
        CSession session;
        CSerialPort port(session, SerialTimings{}.Scaled(0.05));
        const BOOL opened = OpenDefault(port, pty.SlavePath());
        const std::string cause = port.LastCause();
        const std::string pid = std::to_string(child);
        close(release[1]); // the holder ends
        int status = 0;
        waitpid(child, &status, 0);
        close(ready[0]);

        ASSERT_EQ(opened, 0);
        // Root passes the exclusive mode at open and is refused after; others fail the open.
        const std::string holder = " by kx507-holder (pid " + pid +
                                   "); close the port in that program, or end it (kill " + pid +
                                   ")";
        const std::vector<std::string> wanted = {"busy: " + pty.SlavePath() + " is held" + holder,
                                                 "refused: " + pty.SlavePath() +
                                                     " is held exclusively" + holder};
        EXPECT_TRUE(exclusive ? cause == wanted[0] || cause == wanted[1] : cause == wanted[0])
            << cause;
        EXPECT_EQ(cause.find("temporarily"), std::string::npos) << cause;
    }
    // Nobody holds it now: the holder list is empty.
    EXPECT_TRUE(PortHolders(pty.SlavePath()).empty());
}

} // namespace
