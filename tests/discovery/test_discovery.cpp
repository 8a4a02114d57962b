// Serial port discovery on fixture sysfs trees built like the real one.
#include "links/ComPortEnum.h"
#include "links/SerialPort.h"
#include "protocol/Session.h"
#include "support/SysfsTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

ComPortList Enumerate(const SysfsTree& tree, BOOL drop = FALSE) {
    ComPortList list(1); // discovery empties the list first
    EnumerateComPorts(list, drop, tree.Sys().string(), tree.Dev().string());
    return list;
}

} // namespace

TEST(Discovery, UsbAdapterAndPlatformPortListedWithNameDescriptionAndBus) {
    SysfsTree tree;
    tree.UsbAdapter("ttyUSB0", "USB-Serial Controller D", "pl2303");
    tree.PlatformPort("ttyS0", 4);
    tree.PlatformPort("ttyS1", 0); // empty 8250 slot
    tree.Tty("tty0", "");          // virtual console: no device link
    tree.Tty("ptmx", "");

    const ComPortList list = Enumerate(tree);
    ASSERT_EQ(list.size(), 2u);

    EXPECT_EQ(list[0].strDevicePath, (tree.Dev() / "ttyS0").string());
    EXPECT_EQ(list[0].strComName, "");
    EXPECT_EQ(list[0].strDisplayName, "ttyS0");
    EXPECT_EQ(list[0].bOnUsb, FALSE);
    EXPECT_EQ(list[0].strDescription, "serial8250") << "no product: the driver's name";

    EXPECT_EQ(list[1].strDevicePath, (tree.Dev() / "ttyUSB0").string());
    EXPECT_EQ(list[1].strDisplayName, "ttyUSB0");
    EXPECT_EQ(list[1].bOnUsb, TRUE);
    EXPECT_EQ(list[1].strDescription, "USB-Serial Controller D");
}

TEST(Discovery, DescriptionFallsBackAndIsCutAtItsParenthesis) {
    struct Case {
        std::string product;
        std::string driver;
        std::string expected;
    } cases[] = {
        {"Gadget Serial (ACM)", "cdc_acm", "Gadget Serial"},
        {"Dual (A) port (B)", "ftdi_sio", "Dual (A) port (B)"}, // first ")" is not the last char
        {"(ACM)", "cdc_acm", "(ACM)"},                          // " (" must not be at 0
        {"Port (COM1) x", "cp210x", "Port (COM1) x"},
        {"", "cp210x", "cp210x"}, // no product: the driver
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        SysfsTree tree;
        tree.UsbAdapter("ttyUSB0", c.product, c.driver);
        const ComPortList list = Enumerate(tree);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].strDescription, c.expected);
        EXPECT_EQ(list[0].bOnUsb, TRUE);
    }
}

TEST(Discovery, PortWithoutDriverOrProductIsDescribedByItsName) {
    SysfsTree tree;
    fs::create_directories(tree.Sys() / "devices/pnp0/00:04");
    tree.Tty("ttyS4", "devices/pnp0/00:04");
    const ComPortList list = Enumerate(tree);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].strDescription, "ttyS4");
    EXPECT_EQ(list[0].bOnUsb, FALSE);
}

TEST(Discovery, PortsAreListedInNaturalOrder) {
    SysfsTree tree;
    for (const char* name : {"ttyS10", "ttyS2", "ttyAMA0", "ttyS1"})
        tree.PlatformPort(name, 4);
    const ComPortList list = Enumerate(tree);
    std::vector<std::string> names;
    for (const auto& port : list)
        names.push_back(port.strDisplayName);
    EXPECT_EQ(names, (std::vector<std::string>{"ttyAMA0", "ttyS1", "ttyS2", "ttyS10"}));
}

TEST(Discovery, NoPortsGiveAnEmptyListAndNoError) {
    SysfsTree tree;
    tree.Tty("tty0", "");
    ComPortList list;
    EXPECT_NO_THROW(list = Enumerate(tree));
    EXPECT_TRUE(list.empty());
}

TEST(Discovery, MissingTtyClassRaisesAnEnglishMessage) {
    SysfsTree tree;
    fs::remove_all(tree.Sys() / "class");
    ComPortList list(2);
    try {
        EnumerateComPorts(list, FALSE, tree.Sys().string(), tree.Dev().string());
        FAIL() << "no error raised";
    } catch (const ComPortError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not read " + (tree.Sys() / "class" / "tty").string() + ". (err=2)");
    }
    EXPECT_TRUE(list.empty());
}

TEST(Discovery, DropOptionRemovesPortsThatCannotBeOpened) {
    SysfsTree tree;
    tree.PlatformPort("ttyS0", 4);
    tree.UsbAdapter("ttyUSB0", "USB-Serial Controller D", "pl2303");
    tree.PlatformPort("ttyS5", 4);

    // The kept port is a pseudo-terminal behind a link in the fixture's dev
    // folder; the others have nothing there.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    fs::create_symlink(ptsname(master), tree.Dev() / "ttyUSB0");

    const ComPortList all = Enumerate(tree, FALSE);
    EXPECT_EQ(all.size(), 3u) << "without the option nothing is opened or dropped";

    const ComPortList kept = Enumerate(tree, TRUE);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].strDisplayName, "ttyUSB0");
    EXPECT_EQ(kept[0].strDescription, "USB-Serial Controller D");
    close(master);
}

TEST(Discovery, ActiveSystemConsoleIsNeverListed) {
    SysfsTree tree;
    tree.PlatformPort("ttyS0", 4);
    tree.PlatformPort("ttyS1", 4);
    tree.UsbAdapter("ttyUSB0", "USB-Serial Controller D", "pl2303");
    // The kernel writes its console to the first virtual console and ttyS0.
    tree.File("class/tty/console/active", "tty0 ttyS0");

    const ComPortList list = Enumerate(tree);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].strDisplayName, "ttyS1");
    EXPECT_EQ(list[1].strDisplayName, "ttyUSB0");
}

TEST(Discovery, DropOptionRemovesAPortThatTheSerialLinkHolds) {
    SysfsTree tree;
    tree.UsbAdapter("ttyUSB0", "USB-Serial Controller D", "pl2303");
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    fs::create_symlink(slave, tree.Dev() / "ttyUSB0");

    {
        CSession session;
        CSerialPort holder(session, SerialTimings{}.Scaled(0.05));
        ASSERT_EQ(holder.Open(slave.c_str(), 9600, 'N', 8, 1, EV_RXCHAR, 512), 1);
        EXPECT_TRUE(Enumerate(tree, TRUE).empty()) << "held by the serial link: removed";
        EXPECT_EQ(Enumerate(tree, FALSE).size(), 1u) << "listed when nothing is opened";
    }
    EXPECT_EQ(Enumerate(tree, TRUE).size(), 1u) << "kept again once the link let it go";
    close(master);
}

TEST(Discovery, WalkThatFailsPartWayKeepsThePortsFoundBeforeTheFailure) {
    SysfsTree tree;
    tree.PlatformPort("ttyS1", 4);
    tree.UsbAdapter("ttyUSB0", "USB-Serial Controller D", "pl2303");
    tree.PlatformPort("ttyS2", 4);
    // The listing breaks off with EIO after two of the three names.
    const TtyClassLister brokenOff = [](const std::string& classDir, std::error_code& ec) {
        std::vector<std::string> names = ListTtyClass(classDir, ec);
        std::sort(names.begin(), names.end());
        names.resize(2); // ttyS1, ttyS2
        ec = std::error_code(EIO, std::generic_category());
        return names;
    };
    ComPortList list(1);
    try {
        EnumerateComPortsWith(list, TRUE, tree.Sys().string(), tree.Dev().string(), brokenOff);
        FAIL() << "no error raised";
    } catch (const ComPortError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not read " + (tree.Sys() / "class" / "tty").string() + ". (err=5)");
    }
    ASSERT_EQ(list.size(), 2u) << "found before the failure; none of them was opened or dropped";
    EXPECT_EQ(list[0].strDisplayName, "ttyS1");
    EXPECT_EQ(list[1].strDisplayName, "ttyS2");
    EXPECT_EQ(list[0].strDevicePath, (tree.Dev() / "ttyS1").string());
}
