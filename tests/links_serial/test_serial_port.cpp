// CSerialPort without a worker: device paths, timings, opening, line
// settings, the configuration error box, exclusive use and closing.
#include "PtyPair.h"
#include "links/SerialPort.h"
#include "support/ProtocolFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(SerialTimings, DefaultsAreTheProgramsValuesAndScalingKeepsCounts) {
    const SerialTimings d;
    const SerialTimings s = d.Scaled(0.1);
    struct Row {
        const char* name;
        int value, scaled, expectedValue, expectedScaled;
    } rows[] = {
        {"queuedWaitMs", d.queuedWaitMs, s.queuedWaitMs, 1000, 100},
        {"pollSyncedWaitMs", d.pollSyncedWaitMs, s.pollSyncedWaitMs, 500, 50},
        {"pollWaitMs", d.pollWaitMs, s.pollWaitMs, 3000, 300},
        {"timeoutPauseMs", d.timeoutPauseMs, s.timeoutPauseMs, 500, 50},
        {"cyclePauseMs", d.cyclePauseMs, s.cyclePauseMs, 100, 10},
        {"emptyReadPauseMs", d.emptyReadPauseMs, s.emptyReadPauseMs, 20, 2},
        {"writeWaitMs", d.writeWaitMs, s.writeWaitMs, 3000, 300},
        {"stopWaitMs", d.stopWaitMs, s.stopWaitMs, 10000, 1000},
        {"emptyReadLimit", d.emptyReadLimit, s.emptyReadLimit, 20, 20},
        {"retryLimit", d.retryLimit, s.retryLimit, 3, 3},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.value, r.expectedValue) << r.name;
        EXPECT_EQ(r.scaled, r.expectedScaled) << r.name;
    }
    EXPECT_EQ(d.Scaled(0.0001).emptyReadPauseMs, 1) << "a scaled pause never becomes 0";
}

TEST(SerialDevicePath, NamesAndPaths) {
    // Name-to-path mapping only: none of these paths is opened.
    struct Case {
        std::string name, expected;
    } cases[] = {
        {"ttyUSB0", "/dev/ttyUSB0"},
        {"ttyS0", "/dev/ttyS0"},
        {"/dev/ttyACM1", "/dev/ttyACM1"},
        {"/dev/serial/by-id/usb-FTDI_A50285BI-if00-port0",
         "/dev/serial/by-id/usb-FTDI_A50285BI-if00-port0"},
        {"//dev/./pts//3", "/dev/pts/3"},
        {"", ""},
        {"..", ""},
        {".", ""},
        {"pts/3", ""},
        {"../etc/passwd", ""},
        {"/dev/../etc/passwd", ""},
        {"/dev/pts/../../etc/shadow", ""},
        {"/tmp/ttyUSB0", ""},
        {"/dev", ""},
        {"/dev/", ""},
        {"/devices/x", ""},
        {"tty\nUSB0", ""},
        {"tty\x7f", ""},
        {std::string(300, 'a'), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SerialDevicePath(c.name), c.expected) << "name: " << c.name;
}

class SerialPortTest : public ProtocolFixture {
protected:
    SerialPortTest() : m_port(m_session, SerialTimings{}.Scaled(0.05)) {}

    BOOL OpenDefault(const std::string& path) {
        return m_port.Open(path.c_str(), 9600, 'N', 8, 1, EV_RXCHAR | EV_RXFLAG | EV_CTS, 512);
    }
    static struct termios LineOf(const PtyPair& pty) {
        // On the master, the terminal ioctls reach the slave's settings.
        struct termios t {};
        EXPECT_EQ(tcgetattr(pty.Master(), &t), 0);
        return t;
    }

    CSerialPort m_port;
};

TEST(SerialDeviceNumber, OnlySerialTerminalsAreOpened) {
    struct Case {
        unsigned major, minor;
        bool serial;
        const char* what;
    } cases[] = {
        {1, 3, false, "/dev/null"},
        {10, 130, false, "a watchdog"},
        {5, 0, false, "/dev/tty, the controlling terminal"},
        {5, 1, false, "/dev/console"},
        {5, 2, false, "/dev/ptmx"},
        {4, 1, false, "a virtual console"},
        {136, 0, true, "a pty slave"},
        {143, 1048575, true, "the last pty slave range"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsSerialDeviceNumber(makedev(c.major, c.minor)), c.serial) << c.what;

    PtyPair pty;
    struct stat st {};
    ASSERT_EQ(stat(pty.SlavePath().c_str(), &st), 0);
    EXPECT_TRUE(IsSerialDeviceNumber(st.st_rdev)) << pty.SlavePath();
}

TEST_F(SerialPortTest, PathThatIsNoTerminalFailsLikeAMissingOneWithoutABox) {
    char pattern[] = "/tmp/kx507-serial-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    std::ofstream(dir / "file") << "not a port";
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    const std::string paths[] = {
        "",           "/dev/kx507-no-such-port", (dir / "file").string(),
        dir.string(), (dir / "fifo").string(),
        "/dev/null", // a character device, but no terminal
    };
    for (const auto& path : paths) {
        EXPECT_EQ(OpenDefault(path), 0) << path;
        EXPECT_EQ(m_port.Close(), 1);
    }
    EXPECT_EQ(m_port.Open(nullptr, 9600, 'N', 8, 1, EV_RXCHAR, 512), 0);
    EXPECT_TRUE(m_target.Boxes().empty());
    EXPECT_TRUE(m_target.Messages().empty());
    fs::remove_all(dir);
}

TEST_F(SerialPortTest, OpenSetsRaw9600EightNoneOneAndCloseRestoresTheLine) {
    PtyPair pty;
    const struct termios before = LineOf(pty);
    ASSERT_NE(before.c_lflag & ICANON, 0u) << "a fresh pty starts cooked";

    ASSERT_EQ(OpenDefault(pty.SlavePath()), 1);
    EXPECT_TRUE(m_target.Boxes().empty()) << "no modem lines on a pty is not a failure";
    const struct termios t = LineOf(pty);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    EXPECT_EQ(m_port.Close(), 1);
    const struct termios after = LineOf(pty);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

TEST_F(SerialPortTest, PortHeldByAnotherOpenerCannotBeOpenedUntilClosed) {
    PtyPair pty;
    CSerialPort other(m_session, SerialTimings{}.Scaled(0.05));
    ASSERT_EQ(OpenDefault(pty.SlavePath()), 1);
    EXPECT_EQ(other.Open(pty.SlavePath().c_str(), 9600, 'N', 8, 1, EV_RXCHAR, 512), 0);
    m_port.Close();
    EXPECT_EQ(other.Open(pty.SlavePath().c_str(), 9600, 'N', 8, 1, EV_RXCHAR, 512), 1);
    other.Close();
    EXPECT_TRUE(m_target.Boxes().empty());
}

TEST_F(SerialPortTest, FailedConfigurationCallPostsOneStopBoxSkipsTheRestAndStillOpens) {
    struct Case {
        int baud;
        char parity;
        int dataBits, stopBits;
        DWORD mask;
        const char* label;
    } cases[] = {
        {9600, 'N', 8, 1, 0x10000 | EV_RXCHAR, "SetCommMask()"},
        {12345, 'N', 8, 1, EV_RXCHAR, "BuildCommDCB()"},
        {9600, 'X', 8, 1, EV_RXCHAR, "BuildCommDCB()"},
        {9600, 'N', 9, 1, EV_RXCHAR, "BuildCommDCB()"},
        {9600, 'N', 8, 3, EV_RXCHAR, "BuildCommDCB()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PtyPair pty;
        m_target.Clear();
        ASSERT_EQ(m_port.Open(pty.SlavePath().c_str(), c.baud, c.parity, c.dataBits, c.stopBits,
                              c.mask, 512),
                  1);
        const auto boxes = m_target.Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, "Application Error");
        EXPECT_EQ(boxes[0].icon, BoxIcon::Stop);
        EXPECT_EQ(boxes[0].text,
                  std::string("WARNING:  ") + c.label +
                      " Failed with the following error: \nInvalid argument\nPort: " +
                      pty.SlavePath() + "\n");
        EXPECT_NE(LineOf(pty).c_lflag & ICANON, 0u) << "the line settings were skipped";
        m_port.Close();
    }
}

TEST_F(SerialPortTest, OtherLineSettingsAreApplied) {
    PtyPair pty;
    ASSERT_EQ(m_port.Open(pty.SlavePath().c_str(), 19200, 'E', 7, 2, EV_RXCHAR, 512), 1);
    EXPECT_TRUE(m_target.Boxes().empty());
    const struct termios t = LineOf(pty);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    // A pty always keeps 8 data bits and no parity; speed and stop bits stick.
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    m_port.Close();
}

TEST_F(SerialPortTest, CloseOfALinkWhoseWorkerNeverStartedReturnsAtOnce) {
    EXPECT_EQ(m_port.Close(), 1) << "never opened";
    PtyPair pty;
    ASSERT_EQ(OpenDefault(pty.SlavePath()), 1);
    EXPECT_EQ(m_port.Close(), 1);
    EXPECT_EQ(m_port.Close(), 1) << "closing twice is harmless";
    EXPECT_TRUE(m_target.Messages().empty());
}

TEST_F(SerialPortTest, WorkerOfAPortThatIsNotOpenGivesTheLinkUpAtOnce) {
    EXPECT_EQ(OpenDefault("/dev/kx507-no-such-port"), 0);
    ASSERT_EQ(m_port.StartThread(), 1);
    ASSERT_TRUE(m_target.WaitForMessage(WM_LINK_ERROR, std::chrono::seconds(2)));
    EXPECT_EQ(m_target.Messages(), (std::vector<PostedMessage>{{WM_LINK_ERROR, LINK_SERIAL, 0}}));
    EXPECT_EQ(m_port.Close(), 1);
}

// The wait before each cycle, for every combination of a queued request, a
// reply awaited and reply bytes synchronised. Distinct times per kind of
// wait, so that a row that picks the wrong one shows.
struct WaitRow {
    const char* name;
    bool queued, awaiting, synced;
    int timeoutMs;
    const char* label;
    bool twice;
};

class SerialWaitTable : public testing::TestWithParam<WaitRow> {};

TEST_P(SerialWaitTable, RowChosenByQueuedAwaitedAndSynchronised) {
    SerialTimings t;
    t.queuedWaitMs = 1001;
    t.pollSyncedWaitMs = 502;
    t.pollWaitMs = 3003;
    const WaitRow& r = GetParam();
    const SerialWait w = ChooseSerialWait(t, r.queued, r.awaiting, r.synced);
    EXPECT_EQ(w.timeoutMs, r.timeoutMs);
    EXPECT_STREQ(w.label, r.label);
    EXPECT_EQ(w.traceTwice, r.twice);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SerialWaitTable,
    testing::Values(
        WaitRow{"QueuedAwaitedSynced", true, true, true, 1001, "Event 2  \n", false},
        WaitRow{"QueuedAwaitedNotSynced", true, true, false, 1001, "Event 3  \n", false},
        WaitRow{"QueuedNotAwaitedSynced", true, false, true, 1001, "Event 4  \n", true},
        WaitRow{"QueuedNotAwaitedNotSynced", true, false, false, 1001, "Event 4  \n", true},
        WaitRow{"PollAwaitedSynced", false, true, true, 502, "Event 5  \n", false},
        WaitRow{"PollNotAwaitedSynced", false, false, true, 502, "Event 5  \n", false},
        WaitRow{"PollAwaitedNotSynced", false, true, false, 3003, "Event 8  \n", false},
        WaitRow{"PollNotAwaitedNotSynced", false, false, false, 3003, "Event 8  \n", false}),
    [](const testing::TestParamInfo<WaitRow>& row) { return std::string(row.param.name); });
