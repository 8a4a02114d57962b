// kx507ctl doctor on fixture trees: a sysfs, /dev, group file, /proc and
// udev rules folders of its own, and a user that is not the one running the
// test.
#include "connection/OperatorTexts.h"
#include "ctl/Doctor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

const DoctorFinding* Find(const DoctorReport& r, const std::string& id) {
    for (const DoctorFinding& f : r.findings) {
        if (f.id == id)
            return &f;
    }
    return nullptr;
}

struct Scene {
    const char* name;
    std::string groupMembers;         // of the port's group, in the group file
    bool inSession;                   // the session has the port's group
    std::string cmdline;              // the kernel's command line
    unsigned hidMode;                 // 0: no device 0483:5750
    const char* ruleDir;              // "": no rule, else usr/lib or etc
    std::vector<std::string> running; // process names
    std::set<std::string> findings;   // ids expected
    bool blocked;
};

class Doctor : public ::testing::TestWithParam<Scene> {
protected:
    void SetUp() override {
        m_saved = g_bEnglish;
        g_bEnglish = 1;
        m_root = fs::temp_directory_path() /
                 ("kx507-doctor-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        const Scene& s = GetParam();
        const fs::path sys = m_root / "sys";
        // A USB serial adapter with a stable name, and the on-board port.
        const fs::path usb = sys / "devices" / "pci0" / "usb1" / "1-1";
        fs::create_directories(usb / "1-1:1.0" / "ttyUSB0");
        fs::create_directories(sys / "bus" / "usb");
        fs::create_directory_symlink(sys / "bus" / "usb", usb / "subsystem");
        Write(usb / "product", "FT232R USB UART\n");
        fs::create_directories(sys / "class" / "tty" / "ttyUSB0");
        fs::create_directory_symlink(usb / "1-1:1.0" / "ttyUSB0",
                                     sys / "class" / "tty" / "ttyUSB0" / "device");
        fs::create_directories(sys / "devices" / "platform" / "serial8250");
        fs::create_directories(sys / "class" / "tty" / "ttyS0");
        fs::create_directory_symlink(sys / "devices" / "platform" / "serial8250",
                                     sys / "class" / "tty" / "ttyS0" / "device");
        Write(sys / "class" / "tty" / "ttyS0" / "type", "4\n");
        const fs::path dev = m_root / "dev";
        for (const char* node : {"ttyUSB0", "ttyS0"}) {
            Write(dev / node, "");
            fs::permissions(dev / node, fs::perms(0660));
        }
        fs::create_directories(dev / "serial" / "by-id");
        fs::create_symlink("../../ttyUSB0",
                           dev / "serial" / "by-id" / "usb-FTDI_FT232R_A50285BI-if00-port0");
        // The nodes belong to the test's own group; the group file names it.
        Write(m_root / "etc" / "group",
              "root:x:9999:\ndialout:x:" + std::to_string(getgid()) + ":" + s.groupMembers + "\n");
        Write(m_root / "proc" / "cmdline", s.cmdline + "\n");
        int pid = 100;
        for (const std::string& name : s.running)
            Write(m_root / "proc" / std::to_string(++pid) / "comm", name + "\n");
        Write(m_root / "proc" / "1" / "comm", "systemd\n");
        if (s.hidMode != 0) {
            Write(sys / "class" / "hidraw" / "hidraw0" / "device" / "uevent",
                  "DRIVER=hid-generic\nHID_ID=0003:00000483:00005750\nHID_NAME=KX507\n");
            Write(dev / "hidraw0", "");
            fs::permissions(dev / "hidraw0", fs::perms(s.hidMode));
        }
        // Another HID device: never listed.
        Write(sys / "class" / "hidraw" / "hidraw1" / "device" / "uevent",
              "HID_ID=0003:0000046D:0000C52B\n");
        Write(dev / "hidraw1", "");
        if (*s.ruleDir)
            Write(m_root / s.ruleDir / "udev" / "rules.d" / kUdevRuleName, "# rule\n");

        m_roots.sys = sys.string();
        m_roots.dev = dev.string();
        m_roots.groupFile = (m_root / "etc" / "group").string();
        m_roots.proc = (m_root / "proc").string();
        m_roots.rulesDirs = {(m_root / "usr/lib/udev/rules.d").string(),
                             (m_root / "etc/udev/rules.d").string()};
        DoctorUser user;
        user.uid = 4242; // never the owner of the fixture's nodes
        user.name = "alice";
        user.groups = {4243};
        if (s.inSession)
            user.groups.push_back(getgid());
        m_roots.user = user;
    }
    void TearDown() override {
        g_bEnglish = m_saved;
        fs::remove_all(m_root);
    }

    fs::path m_root;
    SystemRoots m_roots;
    int m_saved = 0;
};

TEST_P(Doctor, FindsWhatKeepsALinkFromOpeningWithItsFix) {
    const Scene& s = GetParam();
    const DoctorReport r = Diagnose(m_roots);

    std::set<std::string> ids;
    for (const DoctorFinding& f : r.findings) {
        ids.insert(f.id);
        EXPECT_FALSE(f.message.empty()) << f.id;
        EXPECT_FALSE(f.fix.empty()) << f.id;
    }
    EXPECT_EQ(ids, s.findings);
    EXPECT_EQ(r.Blocked(), s.blocked);

    // The ports as found, with the adapter's stable name.
    ASSERT_EQ(r.ports.size(), 2u);
    const DoctorPort& adapter = r.ports[1];
    EXPECT_EQ(adapter.path, m_roots.dev + "/ttyUSB0");
    EXPECT_TRUE(adapter.onUsb);
    EXPECT_EQ(adapter.description, "FT232R USB UART");
    EXPECT_EQ(adapter.byId,
              std::vector<std::string>{"/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0"});
    EXPECT_EQ(adapter.group, "dialout");
    EXPECT_EQ(adapter.mode, 0660u);
    EXPECT_EQ(adapter.mayOpen, s.inSession);
    EXPECT_EQ(r.ports[0].console, s.cmdline.find("console=ttyS0") != std::string::npos);
    EXPECT_EQ(r.hid.size(), s.hidMode != 0 ? 1u : 0u) << "only the device 0483:5750";
    EXPECT_EQ(r.rulePath.empty(), *s.ruleDir == 0);

    if (const DoctorFinding* f = Find(r, "port-access")) {
        EXPECT_NE(f->fix.find("usermod -aG dialout alice"), std::string::npos) << f->fix;
        EXPECT_NE(f->fix.find("log in again after adding the group"), std::string::npos);
        EXPECT_NE(f->message.find("group dialout, mode 0660"), std::string::npos) << f->message;
    }
    if (const DoctorFinding* f = Find(r, "group-session")) {
        EXPECT_NE(f->fix.find("log in again"), std::string::npos);
    }
    if (const DoctorFinding* f = Find(r, "hid-access")) {
        EXPECT_NE(f->fix.find("70-kx507.rules"), std::string::npos);
    }
    if (const DoctorFinding* f = Find(r, "modem-manager")) {
        EXPECT_NE(f->fix.find("ModemManager"), std::string::npos);
    }

    // The JSON form carries the same findings, in one object.
    const std::string json = DoctorJson(r, r.Blocked() ? 6 : 0);
    EXPECT_EQ(json.find('\n'), std::string::npos);
    const nlohmann::json j = nlohmann::json::parse(json);
    EXPECT_EQ(j["command"], "doctor");
    EXPECT_EQ(j["exit"], s.blocked ? 6 : 0);
    EXPECT_EQ(j["findings"].size(), r.findings.size());
    EXPECT_EQ(j["serial_ports"][1]["by_id"][0],
              "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0");
    EXPECT_EQ(j["udev_rule"]["installed"], *s.ruleDir != 0);

    // The text form names every finding's fix.
    const std::string text = DoctorText(r);
    for (const DoctorFinding& f : r.findings)
        EXPECT_NE(text.find("fix: " + f.fix), std::string::npos) << f.id;
}

const Scene kScenes[] = {
    {"UserOutsideThePortsGroup", "", false, "quiet", 0, "usr/lib", {}, {"port-access"}, true},
    {"UserInsideThePortsGroup", "alice", true, "quiet", 0, "usr/lib", {}, {}, false},
    {"GroupAddedButNotLoggedInAgain",
     "bob,alice",
     false,
     "quiet",
     0,
     "usr/lib",
     {},
     {"group-session"},
     true},
    {"ConsolePort",
     "alice",
     true,
     "root=/dev/vda console=ttyS0,115200n8 quiet",
     0,
     "etc",
     {},
     {"console"},
     false},
    {"HidNodeWithoutAccess", "alice", true, "", 0600, "", {}, {"hid-access", "udev-rule"}, true},
    {"HidNodeOpenToTheGroup", "alice", true, "", 0660, "usr/lib", {}, {}, false},
    {"RuleNotInstalled", "alice", true, "", 0, "", {}, {"udev-rule"}, false},
    {"ModemManagerAndBrlttyRunning",
     "alice",
     true,
     "",
     0,
     "usr/lib",
     {"ModemManager", "brltty"},
     {"modem-manager", "brltty"},
     false},
};

INSTANTIATE_TEST_SUITE_P(Scenes, Doctor, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<Scene>& row) {
                             return std::string(row.param.name);
                         });

// A tree with no scene of its own: each test puts in what it looks at.
class DoctorTree : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = g_bEnglish;
        g_bEnglish = 1;
        m_root = fs::temp_directory_path() /
                 ("kx507-doctor-tree-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root / "sys" / "class" / "tty");
        fs::create_directories(m_root / "dev");
        Write(m_root / "proc" / "cmdline", "quiet\n");
        Write(m_root / "usr/lib/udev/rules.d" / kUdevRuleName, "# rule\n");
        m_roots.sys = (m_root / "sys").string();
        m_roots.dev = (m_root / "dev").string();
        m_roots.groupFile = (m_root / "etc" / "group").string();
        m_roots.proc = (m_root / "proc").string();
        m_roots.rulesDirs = {(m_root / "usr/lib/udev/rules.d").string()};
        Groups("");
        User(4242, false);
    }
    void TearDown() override {
        g_bEnglish = m_saved;
        fs::remove_all(m_root);
    }
    // The serial group is the test's own group, so that the nodes carry it.
    void Groups(const std::string& dialoutMembers) {
        Write(m_root / "etc" / "group",
              "root:x:9999:\ndialout:x:" + std::to_string(getgid()) + ":" + dialoutMembers + "\n");
    }
    void User(uid_t uid, bool inDialout) {
        DoctorUser user;
        user.uid = uid;
        user.name = "alice";
        user.groups = {4243};
        if (inDialout)
            user.groups.push_back(getgid());
        m_roots.user = user;
    }
    void UsbAdapter(unsigned mode) {
        const fs::path sys = m_root / "sys";
        const fs::path port = sys / "devices" / "pci0" / "usb1" / "1-1" / "1-1:1.0" / "ttyUSB0";
        fs::create_directories(port);
        fs::create_directories(sys / "class" / "tty" / "ttyUSB0");
        fs::create_directory_symlink(port, sys / "class" / "tty" / "ttyUSB0" / "device");
        Write(m_root / "dev" / "ttyUSB0", "");
        fs::permissions(m_root / "dev" / "ttyUSB0", fs::perms(mode));
    }
    void Hid(const std::string& name, const std::string& hidId, unsigned mode) {
        Write(m_root / "sys" / "class" / "hidraw" / name / "device" / "uevent",
              "DRIVER=hid-generic\nHID_ID=" + hidId + "\n");
        Write(m_root / "dev" / name, "");
        fs::permissions(m_root / "dev" / name, fs::perms(mode));
    }
    static std::set<std::string> Ids(const DoctorReport& r) {
        std::set<std::string> ids;
        for (const DoctorFinding& f : r.findings)
            ids.insert(f.id);
        return ids;
    }

    fs::path m_root;
    SystemRoots m_roots;
    int m_saved = 0;
};

// Opening needs reading and writing: a node the group may only read or only
// write cannot be opened, and the fix is the node's mode, not the group.
TEST_F(DoctorTree, APortTheUserMayOnlyReadOrOnlyWriteCannotBeOpened) {
    User(4242, true);
    struct Case {
        unsigned mode;
        bool mayOpen;
    };
    for (const Case& c : {Case{0660, true}, Case{0640, false}, Case{0620, false}, Case{0600, false},
                          Case{0666, true}}) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(m_root / "sys" / "devices");
        fs::remove_all(m_root / "sys" / "class" / "tty" / "ttyUSB0");
        fs::remove(m_root / "dev" / "ttyUSB0");
        UsbAdapter(c.mode);
        const DoctorReport r = Diagnose(m_roots);
        ASSERT_EQ(r.ports.size(), 1u);
        EXPECT_EQ(r.ports[0].mode, c.mode);
        EXPECT_EQ(r.ports[0].mayOpen, c.mayOpen);
        EXPECT_EQ(r.Blocked(), !c.mayOpen);
        const DoctorFinding* f = Find(r, "port-access");
        ASSERT_EQ(f != nullptr, !c.mayOpen);
        if (f) {
            EXPECT_EQ(f->subject, m_roots.dev + "/ttyUSB0");
            EXPECT_NE(f->fix.find("MODE=\"0660\""), std::string::npos) << f->fix;
        }
        EXPECT_NE(DoctorText(r).find(c.mayOpen ? ", may open" : ", may not open"),
                  std::string::npos);
    }
}

// Only 0483:5750 is the switcher: the same vendor's other products are not.
TEST_F(DoctorTree, OnlyTheSwitchersProductIdIsReportedAsTheSwitcher) {
    User(4242, true);
    Hid("hidraw0", "0003:00000483:00005740", 0600);
    Hid("hidraw1", "0003:00000483:00005750", 0660);
    Hid("hidraw2", "0003:00000484:00005750", 0600);
    const DoctorReport r = Diagnose(m_roots);
    ASSERT_EQ(r.hid.size(), 1u);
    EXPECT_EQ(r.hid[0].path, m_roots.dev + "/hidraw1");
    EXPECT_TRUE(r.hid[0].mayOpen);
    EXPECT_EQ(Find(r, "hid-access"), nullptr) << "the nodes nobody may open are not the switcher";
}

// A laptop checked before a site visit has no adapter plugged in: the user is
// still told about the serial ports' group, once, as a warning.
TEST_F(DoctorTree, WarnsAboutTheSerialGroupWithNoAdapterPluggedIn) {
    struct Case {
        const char* name;
        uid_t uid;
        std::string members;
        bool inSession;
        bool adapter; // a port of the group is there and says it itself
        std::set<std::string> ids;
        const char* fix;
    };
    const Case cases[] = {
        {"not in the group", 4242, "", false, false, {"serial-group"}, "usermod -aG dialout alice"},
        {"added, not logged in again",
         4242,
         "bob,alice",
         false,
         false,
         {"serial-group"},
         "log in again"},
        {"in the group", 4242, "alice", true, false, {}, nullptr},
        {"root", 0, "", false, false, {}, nullptr},
        {"an adapter says it already", 4242, "", false, true, {"port-access"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root / "sys" / "devices");
        fs::remove_all(m_root / "sys" / "class" / "tty" / "ttyUSB0");
        fs::remove(m_root / "dev" / "ttyUSB0");
        if (c.adapter)
            UsbAdapter(0660);
        Groups(c.members);
        User(c.uid, c.inSession);
        const DoctorReport r = Diagnose(m_roots);
        EXPECT_EQ(r.ports.size(), c.adapter ? 1u : 0u);
        EXPECT_EQ(Ids(r), c.ids);
        if (const DoctorFinding* f = Find(r, "serial-group")) {
            EXPECT_FALSE(f->blocking) << "nothing to open yet";
            EXPECT_EQ(f->subject, "dialout");
            EXPECT_NE(f->message.find("group dialout"), std::string::npos) << f->message;
            ASSERT_NE(c.fix, nullptr);
            EXPECT_NE(f->fix.find(c.fix), std::string::npos) << f->fix;
            EXPECT_NE(DoctorText(r).find("[warning] dialout: "), std::string::npos);
            EXPECT_FALSE(r.Blocked());
        }
    }
}

} // namespace
