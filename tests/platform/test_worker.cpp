// The worker type of the links: alive flag on every way out, a failed thread
// start, the stop limit, and a stop that wakes a waiting worker at once.
// Also what a wait costs: the events a thread sets for itself never reach the
// kernel, and a wait goes to the kernel at most once.
#include "WorkerChecks.h"
#include "platform/Event.h"
#include "platform/WaitList.h"
#include "platform/Worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

TEST(Worker, AliveIsClearedOnEveryWayOut) {
    struct Case {
        const char* name;
        bool stopped; // ended by Stop, or on its own
        std::function<void(CWorker&)> body;
    } cases[] = {
        {"returns at once", false, [](CWorker&) {}},
        {"ends on its own after a pause", false, [](CWorker& w) { w.Pause(1); }},
        {"returns from the middle of its loop on its own", false,
         [](CWorker& w) {
             for (int pass = 0;; ++pass) {
                 if (pass == 3)
                     return;
                 w.Pause(1);
             }
         }},
        {"ends when its pause sees the stop", true, [](CWorker& w) { w.Pause(600000); }},
        {"ends when its loop sees the stop", true,
         [](CWorker& w) {
             while (!w.StopRequested())
                 w.Pause(1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CWorker worker;
        std::atomic<bool> ran{false};
        ASSERT_TRUE(worker.Start([&] {
            ran = true;
            c.body(worker);
        }));
        CheckAliveUntilTheBodyReturns(worker, c.stopped, ran);
    }
}

TEST(Worker, AFailedThreadStartIsAFailedStartAndTheNextStartWorks) {
    CWorker worker;
    std::atomic<int> runs{0};
    {
        const ScopedThreadStartFailure noThreads;
        EXPECT_FALSE(worker.Start([&] { ++runs; }));
        EXPECT_FALSE(worker.Alive());
        EXPECT_FALSE(worker.Running());
        EXPECT_TRUE(worker.Stop()) << "nothing to stop after a failed start";
    }
    ASSERT_TRUE(worker.Start([&] { ++runs; }));
    EXPECT_TRUE(worker.Stop());
    EXPECT_EQ(runs.load(), 1) << "the refused body never ran";
}

TEST(Worker, StartAfterStopRunsAgainWithTheStopEventCleared) {
    CWorker worker;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> sawStopAtStart{true};
        std::atomic<bool> started{false};
        std::atomic<bool> pauseSawStop{false};
        ASSERT_TRUE(worker.Start([&] {
            sawStopAtStart = worker.StopRequested();
            started = true;
            pauseSawStop = worker.Pause(600000);
        }));
        ASSERT_TRUE(Eventually([&] { return started.load(); }));
        EXPECT_TRUE(worker.Stop());
        EXPECT_FALSE(sawStopAtStart.load()) << "the last round's stop was carried over";
        EXPECT_TRUE(pauseSawStop.load());
        EXPECT_TRUE(worker.StopRequested()) << "the stop stays set until the next start";
    }
}

TEST(Worker, StopWakesAWaitingWorkerAtOnce) {
    // The worker waits ten minutes; only the stop can end the test in time,
    // and the pause says whether the stop or the time-out ended it.
    CWorker worker;
    std::atomic<int> pauseResult{-1};
    const long before = WaitSystemCalls();
    ASSERT_TRUE(worker.Start([&] { pauseResult = worker.Pause(600000) ? 1 : 0; }));
    // Blocked in the kernel, not merely started.
    ASSERT_TRUE(Eventually([&] { return WaitSystemCalls() > before; }));
    EXPECT_TRUE(worker.Stop());
    EXPECT_EQ(pauseResult.load(), 1) << "the pause ended by the stop, not by its time-out";
}

TEST(Worker, StopLimitSaysWhenTheWorkerWasSlowAndStillJoinsIt) {
    CEvent release;
    CWorker worker(1);
    std::atomic<bool> finished{false};
    ASSERT_TRUE(worker.Start([&] {
        // Deaf to the stop until the test lets it go.
        const WaitItem items[] = {WaitItem::Of(release)};
        WaitForAny(items, 1, 600000);
        finished = true;
    }));
    CheckStopPastItsLimit(worker, [&] { release.Set(); });
    EXPECT_TRUE(finished.load());

    CWorker prompt(600000);
    ASSERT_TRUE(prompt.Start([&] { prompt.Pause(600000); }));
    EXPECT_TRUE(prompt.Stop()) << "a worker that honours the stop is within any limit";
}

TEST(EventCost, AThreadsOwnSetsAndResetsNeverReachTheKernel) {
    CEvent own;
    const WaitItem list[] = {WaitItem::Of(own)};
    const long before = WaitSystemCalls();
    for (int pass = 0; pass < 100; ++pass) {
        own.Set();
        ASSERT_EQ(WaitForAny(list, 1, 600000), 0u);
        own.Reset();
    }
    EXPECT_EQ(own.SystemCalls(), 0) << "set and reset with nobody blocked ring nothing";
    EXPECT_EQ(WaitSystemCalls(), before) << "a wait on a set event asks no kernel";
    EXPECT_FALSE(own.IsSet());
}

TEST(EventCost, AWaitGoesToTheKernelOnceAndARingIsDrainedOnce) {
    CEvent stop;
    CEvent own;
    const WaitItem list[] = {WaitItem::Of(stop), WaitItem::Of(own)};
    // A time-out: one poll, nothing rung.
    long before = WaitSystemCalls();
    EXPECT_EQ(WaitForAny(list, 2, 1), WAIT_TIMEOUT);
    EXPECT_EQ(WaitSystemCalls() - before, 1);
    EXPECT_EQ(stop.SystemCalls(), 0);

    // A set from another thread while blocked: one poll, one ring; the reset
    // drains it once, and the next wait finds nothing left over.
    before = WaitSystemCalls();
    std::thread setter([&] {
        Eventually([&] { return WaitSystemCalls() > before; });
        stop.Set();
    });
    EXPECT_EQ(WaitForAny(list, 2, 600000), 0u);
    setter.join();
    EXPECT_LE(WaitSystemCalls() - before, 2) << "woken for its cause, not again and again";
    stop.Reset();
    EXPECT_LE(stop.SystemCalls(), 2) << "one ring and one drain";
    before = WaitSystemCalls();
    EXPECT_EQ(WaitForAny(list, 2, 1), WAIT_TIMEOUT) << "a drained ring wakes nobody";
    EXPECT_EQ(WaitSystemCalls() - before, 1);
}

TEST(EventCost, ASetEventBehindADescriptorAsksOnlyWhetherTheDescriptorIsReady) {
    CEvent own;
    own.Set();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const WaitItem list[] = {WaitItem::Fd(fds[0]), WaitItem::Of(own)};
    EXPECT_EQ(WaitForAny(list, 2, 600000), 1u) << "the descriptor is not ready: the event wins";
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(WaitForAny(list, 2, 600000), 0u) << "a ready descriptor ahead of it comes first";
    close(fds[0]);
    close(fds[1]);
}

} // namespace
