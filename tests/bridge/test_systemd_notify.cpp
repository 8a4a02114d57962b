// The watchdog's keep-alive as systemd asks for it: at half the unit's
// interval, on a clock the test sets, seen on a notification socket of the
// test's own.
#include "NotifySocket.h"
#include "bridge/SystemdNotify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using Ms = std::chrono::milliseconds;
const Ms kBound(20000);

struct WatchdogCase {
    const char* name;
    const char* usec; // WATCHDOG_USEC; nullptr: none
    int halfMs;       // -1: no keep-alive
};

class SystemdWatchdog : public ::testing::TestWithParam<WatchdogCase> {
protected:
    void SetUp() override {
        char dir[] = "/tmp/kx507-notify.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override { rmdir(m_dir.c_str()); }
    std::string m_dir;
};

TEST_P(SystemdWatchdog, KeepAliveAtHalfTheIntervalNeverEarlier) {
    const WatchdogCase& row = GetParam();
    CNotifySocket socket(m_dir + "/notify");
    ASSERT_TRUE(socket.Ok());
    setenv("NOTIFY_SOCKET", (m_dir + "/notify").c_str(), 1);
    unsetenv("WATCHDOG_PID");
    if (row.usec != nullptr)
        setenv("WATCHDOG_USEC", row.usec, 1);
    else
        unsetenv("WATCHDOG_USEC");

    CSystemdNotify notify;
    const auto t0 = CSystemdNotify::Clock::now();
    if (row.halfMs < 0) {
        EXPECT_FALSE(notify.Watchdog());
        EXPECT_EQ(notify.MsToPing(t0), -1); // a wait without a time-out
        notify.Ping(t0);
    } else {
        EXPECT_EQ(notify.MsToPing(t0), 0); // the first at once
        notify.Ping(t0);
        EXPECT_EQ(notify.MsToPing(t0), row.halfMs);
        const auto early = t0 + Ms(row.halfMs - 1);
        EXPECT_EQ(notify.MsToPing(early), 1);
        notify.Ping(early); // not due yet: nothing sent
        notify.Ping(t0 + Ms(row.halfMs));
        EXPECT_EQ(notify.MsToPing(t0 + Ms(row.halfMs)), row.halfMs);
    }
    // Everything before the marker has arrived once the marker has.
    notify.Status("end");
    ASSERT_GE(socket.WaitFor("STATUS=end", 0, kBound), 0);
    const auto pings =
        std::count(socket.Received().begin(), socket.Received().end(), std::string("WATCHDOG=1"));
    EXPECT_EQ(pings, row.halfMs < 0 ? 0 : 2);
}

INSTANTIATE_TEST_SUITE_P(Intervals, SystemdWatchdog,
                         ::testing::Values(WatchdogCase{"TwoSeconds", "2000000", 1000},
                                           // The units' WatchdogSec=30.
                                           WatchdogCase{"ThirtySeconds", "30000000", 15000},
                                           WatchdogCase{"NoWatchdog", nullptr, -1}),
                         [](const ::testing::TestParamInfo<WatchdogCase>& p) {
                             return std::string(p.param.name);
                         });

} // namespace
