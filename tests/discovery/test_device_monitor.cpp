// The udev monitor starts only where udev's daemon runs, and taking a change
// never blocks the window's thread.
#include "links/DeviceMonitor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

TEST(UdevMonitor, IsLeftOutWhereNoUdevDaemonRunsAndSaysWhy) {
    int error = -1;
    EXPECT_EQ(MakeUdevMonitor("/nonexistent/kx507/udev/control", &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

TEST(UdevMonitor, StartsWhereTheDaemonRunsAndReturnsAtOnceWhenNothingChanged) {
    // A plain file stands in for the daemon's control socket: only its
    // presence is looked at.
    char control[] = "/tmp/kx507-udev-control-XXXXXX";
    const int fd = mkstemp(control);
    ASSERT_GE(fd, 0);
    close(fd);
    int error = -1;
    const auto monitor = MakeUdevMonitor(control, &error);
    unlink(control);
    if (!monitor) {
        EXPECT_NE(error, 0) << "a monitor that did not start keeps the errno of its step";
        GTEST_SKIP() << "no netlink socket for udev's monitor in this sandbox: "
                     << std::strerror(error);
    }
    EXPECT_EQ(error, 0);

    ASSERT_GE(monitor->Fd(), 0);
    pollfd p{monitor->Fd(), POLLIN, 0};
    if (poll(&p, 1, 0) != 0)
        GTEST_SKIP() << "a real device change is waiting";
    DeviceChange change;
    EXPECT_FALSE(monitor->Next(change));
}
