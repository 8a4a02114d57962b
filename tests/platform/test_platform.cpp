/*
 * Checks the platform primitives directly: a manual-reset CEvent, WaitForAny over events and file
 * descriptors, and the fixed window-message numbers. WaitForAny is checked to return the index of
 * the lowest ready item, WAIT_TIMEOUT no earlier than its time-out, and WAIT_FAILED for an empty
 * list. A pipe stands in for a readable descriptor beside an event, and a second thread shows that
 * a blocked wait wakes when the event is set.
 */
#include "platform/Event.h"
#include "platform/MessageTarget.h"
#include "platform/WaitList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

TEST(Event, StartsUnsignalledStaysSetUntilReset) {
    CEvent e;
    EXPECT_FALSE(e.IsSet());
    e.Set();
    e.Set();
    EXPECT_TRUE(e.IsSet());
    EXPECT_TRUE(e.IsSet()) << "manual reset: reading the state must not clear it";
    e.Reset();
    EXPECT_FALSE(e.IsSet());
    e.Reset(); // resetting an unsignalled event is harmless
    EXPECT_FALSE(e.IsSet());
}

// Each case expects the lowest set index even when later items are also set; e.g. {true, false,
// true} gives 0, not 2.
TEST(WaitList, LowestSignalledIndexWins) {
    CEvent a, b, c;
    WaitItem list[] = {WaitItem::Of(a), WaitItem::Of(b), WaitItem::Of(c)};
    struct Case {
        bool sa, sb, sc;
        DWORD expected;
    } cases[] = {
        {false, false, true, 2},
        {false, true, true, 1},
        {true, true, true, 0},
        {true, false, true, 0},
    };
    for (const auto& k : cases) {
        // All three are reset first so that a set from the previous case cannot change this case's
        // answer.
        a.Reset(), b.Reset(), c.Reset();
        if (k.sa)
            a.Set();
        if (k.sb)
            b.Set();
        if (k.sc)
            c.Set();
        EXPECT_EQ(WaitForAny(list, 3, 1000), k.expected);
    }
}

TEST(WaitList, TimesOutWith258) {
    CEvent a;
    WaitItem list[] = {WaitItem::Of(a)};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForAny(list, 1, 30), WAIT_TIMEOUT);
    // The time-out code is compared as a number as well as by name.
    EXPECT_EQ(WAIT_TIMEOUT, 258u);
    // Never before the time-out: the links' pauses are built on this wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(WaitList, DescriptorStandsBesideEvents) {
    CEvent stop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    WaitItem list[] = {WaitItem::Of(stop), WaitItem::Fd(fds[0])};
    // With a time-out of 0 and nothing ready, the wait returns at once instead of blocking.
    EXPECT_EQ(WaitForAny(list, 2, 0), WAIT_TIMEOUT);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(WaitForAny(list, 2, 1000), 1u);
    stop.Set();
    EXPECT_EQ(WaitForAny(list, 2, 1000), 0u) << "the stop event has priority over a readable fd";
    close(fds[0]);
    close(fds[1]);
}

TEST(WaitList, WakesWhenAnotherThreadSets) {
    CEvent e;
    WaitItem list[] = {WaitItem::Of(e)};
    std::thread t([&] {
        // The 20 ms delay lets the main thread reach its wait first, so the wake comes from a Set
        // during the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.Set();
    });
    EXPECT_EQ(WaitForAny(list, 1, 5000), 0u);
    t.join();
}

TEST(WaitList, RejectsEmptyList) {
    // A null list with a count of 0 is refused, not treated as a wait with nothing to wake it.
    EXPECT_EQ(WaitForAny(nullptr, 0, 0), WAIT_FAILED);
}

// Posting itself belongs to the session (tests/session).
TEST(MessageTarget, MessageNumbers) {
    EXPECT_EQ(WM_DEVICE_STATE, 0x46Eu);
    EXPECT_EQ(WM_LINK_ERROR, 0x470u);
    EXPECT_EQ(WM_VERSION_RESULT, 0x474u);
}
