// The udev monitor starts only where udev's daemon runs, and taking a change
// never blocks the window's thread.
#include "links/DeviceMonitor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <poll.h>
#include <string>
#include <unistd.h>

TEST(UdevMonitor, IsLeftOutWhereNoUdevDaemonRuns) {
    EXPECT_EQ(MakeUdevMonitor("/nonexistent/kx507/udev/control"), nullptr);
}

TEST(UdevMonitor, StartsWhereTheDaemonRunsAndReturnsAtOnceWhenNothingChanged) {
    // A plain file stands in for the daemon's control socket: only its
    // presence is looked at.
    char control[] = "/tmp/kx507-udev-control-XXXXXX";
    const int fd = mkstemp(control);
    ASSERT_GE(fd, 0);
    close(fd);
    const auto monitor = MakeUdevMonitor(control);
    unlink(control);
    if (!monitor)
        GTEST_SKIP() << "no netlink socket for udev's monitor in this sandbox";

    ASSERT_GE(monitor->Fd(), 0);
    pollfd p{monitor->Fd(), POLLIN, 0};
    if (poll(&p, 1, 0) != 0)
        GTEST_SKIP() << "a real device change is waiting";
    DeviceChange change;
    EXPECT_FALSE(monitor->Next(change));
}
