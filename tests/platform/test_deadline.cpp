// Deadline: what is left of one time limit, in whole milliseconds rounded up,
// read at chosen moments so that no row depends on the machine's speed.
#include "platform/Deadline.h"
#include "platform/Event.h"
#include "platform/WaitList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

using namespace std::chrono_literals;
using Clock = Deadline::Clock;

namespace {

struct Row {
    const char* name;
    int timeoutMs;
    Clock::duration elapsed; // since the start, when the deadline is read
    int remainingMs;
    bool expired;
};

class DeadlineTable : public testing::TestWithParam<Row> {};

TEST_P(DeadlineTable, RemainingIsRoundedUpAndNeverNegative) {
    const Row& r = GetParam();
    const Clock::time_point start{1h}; // any fixed moment
    const Deadline d = Deadline::AfterMs(r.timeoutMs, start);
    EXPECT_EQ(d.RemainingMs(start + r.elapsed), r.remainingMs);
    EXPECT_EQ(d.Expired(start + r.elapsed), r.expired);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeadlineTable,
    testing::Values(Row{"FreshIsTheWholeTimeout", 100, 0ns, 100, false},
                    Row{"PartOfAMillisecondLeftCountsAsOne", 100, 99ms + 1us, 1, false},
                    Row{"FractionRoundsUpNotDown", 100, 30ms + 200us, 70, false},
                    Row{"AtTheLimitNothingIsLeft", 100, 100ms, 0, true},
                    Row{"PastTheLimitIsZeroNotNegative", 100, 150ms, 0, true},
                    Row{"ZeroTimeoutHasExpiredAtOnce", 0, 0ns, 0, true},
                    Row{"NoLimitWaitsWithoutEnd", -1, 24h, -1, false},
                    Row{"LongTimeoutFitsAnInt", 2'000'000'000, 0ns, 2'000'000'000, false}),
    [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

TEST(Deadline, ANegativeDurationHasAlreadyPassed) {
    const Clock::time_point start{1h};
    const Deadline d(-5ms, start);
    EXPECT_TRUE(d.Expired(start));
    EXPECT_EQ(d.RemainingMs(start), 0);
}

TEST(Deadline, InterruptedWaitsResumeAgainstTheSameLimit) {
    // A 100 ms wait interrupted at 30.2 ms and again at 70.5 ms: each resumed
    // wait asks for what is left, so the three together never pass the limit,
    // and the last one still reaches it.
    const Clock::time_point start{1h};
    const Deadline d = Deadline::AfterMs(100, start);
    struct {
        Clock::duration at;
        int resumeMs;
    } interruptions[] = {{30ms + 200us, 70}, {70ms + 500us, 30}};
    for (const auto& i : interruptions) {
        EXPECT_EQ(d.RemainingMs(start + i.at), i.resumeMs);
        const auto end = start + i.at + std::chrono::milliseconds(i.resumeMs);
        EXPECT_GE(end, start + 100ms) << "the resumed wait reaches the limit";
        EXPECT_LT(end, start + 101ms) << "and ends within a millisecond of it";
    }
}

extern "C" void IgnoreSignal(int) {}

TEST(Deadline, WaitListEndsAtItsLimitThoughSignalsKeepInterruptingIt) {
    // Signals every few milliseconds, without SA_RESTART: a wait that started
    // its whole time-out again after each EINTR would never end.
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

    std::atomic<bool> waiting{true};
    const pthread_t waiter = pthread_self();
    std::thread interrupter([&] {
        // Bounded, so that a wait that never ends fails below instead of hanging.
        const Deadline giveUp = Deadline::AfterMs(10000);
        while (waiting.load() && !giveUp.Expired()) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(5ms);
        }
    });
    CEvent never;
    const WaitItem list[] = {WaitItem::Of(never)};
    const auto start = Clock::now();
    const DWORD result = WaitForAny(list, 1, 100);
    const auto took = Clock::now() - start;
    waiting = false;
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(result, WAIT_TIMEOUT);
    EXPECT_GE(took, 100ms) << "never before the time-out";
    EXPECT_LT(took, 10s) << "the interrupted wait went on against the same limit";
}

} // namespace
