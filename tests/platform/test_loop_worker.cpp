// The shared event loop of the link workers: pauses that never end early and
// that a stop cuts short, waits for a descriptor, the body's lock let go while
// it waits, one thread for every worker that ends with the last, and what the
// waits cost in wake-ups of the loop.
//
// Bodies are free coroutine functions, never capturing lambdas: a lambda's
// captures live in the closure that Start drops once the body is made.
#include "WorkerChecks.h"
#include "platform/EventLoop.h"
#include "platform/LoopTask.h"
#include "platform/LoopWorker.h"
#include "platform/WaitList.h"
#include "platform/Win32Types.h"
#include "platform/Worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLong = 120000; // only a stop or the awaited event ends it in time
constexpr int kStopLimit = 60000;

// The threads of this process, as the kernel lists them.
int ThreadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// True once the loop has gone back to the kernel after the body recorded
// armedAt: the body is blocked in its wait, not merely about to wait.
bool LoopBlockedSince(const std::atomic<long>& armedAt) {
    return Eventually([&] {
        const long at = armedAt.load();
        return at >= 0 && WaitSystemCalls() > at;
    });
}

// ---------------------------------------------------------------------------
// Pauses

struct PauseLog {
    std::vector<Clock::duration> took; // one per pause made
    bool sawStop = false;
    std::atomic<bool> done{false};
};

LoopTask<> TimedPauses(CLoopWorker& w, int ms, int rounds, PauseLog& log) {
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        const bool stopped = co_await w.Pause(ms);
        log.took.push_back(Clock::now() - start);
        if (stopped) {
            log.sawStop = true;
            break;
        }
    }
    log.done = true;
}

TEST(LoopPause, NoPauseOfManyConcurrentWorkersEndsEarly) {
    // Lengths that fall on, between and across the loop's millisecond grid,
    // all running at once so that their deadlines interleave.
    const int lengths[] = {1, 2, 3, 5, 7, 8, 13, 20, 1, 3};
    constexpr int kRounds = 6;
    constexpr int kCount = static_cast<int>(std::size(lengths));
    PauseLog logs[kCount]; // outlive the workers, whose bodies write them
    CLoopWorker workers[kCount];
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(workers[i].Start(
            [&, i] { return TimedPauses(workers[i], lengths[i], kRounds, logs[i]); }));
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(testing::Message() << "pause of " << lengths[i] << " ms, worker " << i);
        EXPECT_TRUE(Eventually([&] { return logs[i].done.load(); }))
            << "its pauses never all ended";
        EXPECT_TRUE(workers[i].Stop());
        EXPECT_FALSE(logs[i].sawStop) << "a pause ended by time reported a stop";
        ASSERT_EQ(logs[i].took.size(), static_cast<std::size_t>(kRounds));
        for (const auto took : logs[i].took)
            EXPECT_GE(took, std::chrono::milliseconds(lengths[i]))
                << "ended after "
                << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us";
    }
}

struct StopLog {
    std::atomic<long> armedAt{-1};
    std::atomic<int> result{-1}; // the pause's result, 1 = stop
};

LoopTask<> OneLongPause(CLoopWorker& w, StopLog& log) {
    log.armedAt = WaitSystemCalls();
    log.result = (co_await w.Pause(kLong)) ? 1 : 0;
}

TEST(LoopPause, AStopCutsALongPauseShortAndWakesOnlyItsOwnWorker) {
    StopLog firstLog;
    StopLog secondLog;
    CLoopWorker first(kStopLimit);
    CLoopWorker second(kStopLimit);
    ASSERT_TRUE(first.Start([&] { return OneLongPause(first, firstLog); }));
    ASSERT_TRUE(second.Start([&] { return OneLongPause(second, secondLog); }));
    ASSERT_TRUE(LoopBlockedSince(firstLog.armedAt));
    ASSERT_TRUE(LoopBlockedSince(secondLog.armedAt));

    EXPECT_TRUE(first.Stop()) << "within the limit";
    EXPECT_EQ(firstLog.result.load(), 1) << "the pause ended by the stop, not by its time";
    EXPECT_FALSE(first.Alive());
    EXPECT_TRUE(second.Alive()) << "the other worker's pause goes on";
    EXPECT_EQ(secondLog.result.load(), -1);

    EXPECT_TRUE(second.Stop());
    EXPECT_EQ(secondLog.result.load(), 1);
}

// ---------------------------------------------------------------------------
// Waits for a descriptor

// A connected socket pair: the worker watches its end, the test acts on the
// peer. The loop is made first, so that no descriptor this fixture closes
// can be taken over by the loop's own.
struct Sockets {
    std::shared_ptr<CEventLoop> loop = CEventLoop::Acquire();
    int mine = -1;
    int peer = -1;
    int watched = -1;
    std::FILE* file = nullptr;

    Sockets() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            mine = fds[0];
            peer = fds[1];
        }
        watched = mine;
    }
    ~Sockets() {
        for (const int fd : {mine, peer})
            if (fd >= 0)
                close(fd);
        if (file)
            std::fclose(file);
    }
    Sockets(const Sockets&) = delete;
    Sockets& operator=(const Sockets&) = delete;

    // Writes into mine until the kernel takes no more.
    void FillMine() const {
        const std::string chunk(4096, 'x');
        while (write(mine, chunk.data(), chunk.size()) > 0) {
        }
    }
    static void Drain(int fd) {
        char buffer[4096];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    }
};

struct FdLog {
    std::atomic<long> armedAt{-1};
    std::atomic<bool> done{false};
    DWORD result = 0;       // read once done
    Clock::duration took{}; // read once done
};

LoopTask<> WaitOnce(CLoopWorker& w, int fd, short events, int ms, FdLog& log) {
    log.armedAt = WaitSystemCalls();
    const auto start = Clock::now();
    log.result = co_await w.WaitFd(fd, events, ms);
    log.took = Clock::now() - start;
    log.done = true;
}

TEST(LoopWaitFd, EndsAsTheDescriptorTheTimeOrTheStopSays) {
    using Act = void (*)(Sockets&);
    struct Case {
        const char* name;
        short events;
        int ms;
        Act before; // before the worker starts
        Act during; // once the loop waits with the descriptor armed
        bool stop;  // the test stops the worker during the wait
        DWORD expected;
    } cases[] = {
        {"readable before the wait", POLLIN, kLong,
         [](Sockets& s) { ASSERT_EQ(write(s.peer, "x", 1), 1); }, nullptr, false, 1},
        {"becomes readable during the wait", POLLIN, kLong, nullptr,
         [](Sockets& s) { ASSERT_EQ(write(s.peer, "x", 1), 1); }, false, 1},
        {"becomes readable during a wait without limit", POLLIN, -1, nullptr,
         [](Sockets& s) { ASSERT_EQ(write(s.peer, "x", 1), 1); }, false, 1},
        {"the peer hangs up during the wait", POLLIN, kLong, nullptr,
         [](Sockets& s) {
             close(s.peer);
             s.peer = -1;
         },
         false, 1},
        {"nothing arrives", POLLIN, 5, nullptr, nullptr, false, WAIT_TIMEOUT},
        // A deadline that has run out still sees what is there, as poll() does.
        {"no time left, nothing there", POLLIN, 0, nullptr, nullptr, false, WAIT_TIMEOUT},
        {"no time left, data there", POLLIN, 0,
         [](Sockets& s) { ASSERT_EQ(write(s.peer, "x", 1), 1); }, nullptr, false, 1},
        {"a stop during a timed wait", POLLIN, kLong, nullptr, nullptr, true, 0},
        {"a stop during a wait without limit", POLLIN, -1, nullptr, nullptr, true, 0},
        {"a closed descriptor is ready at once", POLLIN, kLong,
         [](Sockets& s) {
             close(s.mine);
             s.mine = -1;
         },
         nullptr, false, 1},
        {"a descriptor that cannot be watched is ready at once", POLLIN, kLong,
         [](Sockets& s) {
             s.file = std::tmpfile();
             ASSERT_NE(s.file, nullptr);
             s.watched = fileno(s.file);
         },
         nullptr, false, 1},
        {"writable", POLLOUT, kLong, nullptr, nullptr, false, 1},
        {"readable and writable asked, writable", POLLIN | POLLOUT, kLong, nullptr, nullptr, false,
         1},
        {"full: not writable", POLLOUT, 5, [](Sockets& s) { s.FillMine(); }, nullptr, false,
         WAIT_TIMEOUT},
        {"full, then drained by the peer during the wait", POLLOUT, kLong,
         [](Sockets& s) { s.FillMine(); }, [](Sockets& s) { Sockets::Drain(s.peer); }, false, 1},
        {"a stop while full", POLLOUT, kLong, [](Sockets& s) { s.FillMine(); }, nullptr, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sockets sockets;
        ASSERT_GE(sockets.mine, 0);
        if (c.before)
            c.before(sockets);
        FdLog log;
        CLoopWorker worker(kStopLimit);
        ASSERT_TRUE(
            worker.Start([&] { return WaitOnce(worker, sockets.watched, c.events, c.ms, log); }));
        if (c.during || c.stop) {
            ASSERT_TRUE(LoopBlockedSince(log.armedAt));
        }
        if (c.during)
            c.during(sockets);
        if (c.stop) {
            EXPECT_FALSE(log.done.load()) << "the wait ended before its stop";
            EXPECT_TRUE(worker.Stop());
        } else {
            EXPECT_TRUE(Eventually([&] { return log.done.load(); })) << "the wait never ended";
            EXPECT_TRUE(worker.Stop());
        }
        ASSERT_TRUE(log.done.load());
        EXPECT_EQ(log.result, c.expected);
        if (c.expected == WAIT_TIMEOUT) {
            EXPECT_GE(log.took, std::chrono::milliseconds(c.ms)) << "a time-out never ends early";
        }
    }
}

struct SequenceLog {
    std::atomic<long> armedAt{-1};
    std::atomic<int> step{0};
    std::vector<DWORD> results;
};

// The same descriptor waited for again after each way a wait can end: a
// registration left behind would make the next wait report "ready" at once.
LoopTask<> WaitAgainAndAgain(CLoopWorker& w, int fd, SequenceLog& log) {
    log.results.push_back(co_await w.WaitFd(fd, POLLIN, 2)); // time-out
    log.step = 1;
    log.armedAt = WaitSystemCalls();
    log.results.push_back(co_await w.WaitFd(fd, POLLIN, kLong)); // the test writes
    Sockets::Drain(fd);
    log.results.push_back(co_await w.WaitFd(fd, POLLIN, 2));     // time-out again
    log.results.push_back(co_await w.WaitFd(-1, POLLIN, kLong)); // never registered
    log.results.push_back(co_await w.WaitFd(fd, POLLIN, 2));
    log.step = 2;
    log.armedAt = WaitSystemCalls();
    log.results.push_back(co_await w.WaitFd(fd, POLLIN, kLong)); // the stop
}

TEST(LoopWaitFd, EachWayAWaitEndsLeavesTheDescriptorFreeForTheNext) {
    Sockets sockets;
    ASSERT_GE(sockets.mine, 0);
    SequenceLog log;
    FdLog again;
    CLoopWorker worker(kStopLimit);
    ASSERT_TRUE(worker.Start([&] { return WaitAgainAndAgain(worker, sockets.mine, log); }));
    ASSERT_TRUE(Eventually([&] { return log.step.load() == 1; }));
    ASSERT_TRUE(LoopBlockedSince(log.armedAt));
    ASSERT_EQ(write(sockets.peer, "x", 1), 1);
    ASSERT_TRUE(Eventually([&] { return log.step.load() == 2; }));
    ASSERT_TRUE(LoopBlockedSince(log.armedAt));
    EXPECT_TRUE(worker.Stop());
    const std::vector<DWORD> expected = {WAIT_TIMEOUT, 1, WAIT_TIMEOUT, 1, WAIT_TIMEOUT, 0};
    EXPECT_EQ(log.results, expected);

    // After a wait cut short by a stop, the same descriptor for a new body.
    ASSERT_TRUE(worker.Start([&] { return WaitOnce(worker, sockets.mine, POLLIN, 2, again); }));
    EXPECT_TRUE(Eventually([&] { return again.done.load(); }));
    EXPECT_TRUE(worker.Stop());
    EXPECT_EQ(again.result, WAIT_TIMEOUT);
}

TEST(LoopWaitFd, OnlyTheWorkerWhoseDescriptorIsReadyIsWoken) {
    Sockets a;
    Sockets b;
    ASSERT_GE(a.mine, 0);
    ASSERT_GE(b.mine, 0);
    FdLog firstLog;
    FdLog secondLog;
    CLoopWorker first(kStopLimit);
    CLoopWorker second(kStopLimit);
    ASSERT_TRUE(first.Start([&] { return WaitOnce(first, a.mine, POLLIN, kLong, firstLog); }));
    ASSERT_TRUE(second.Start([&] { return WaitOnce(second, b.mine, POLLIN, kLong, secondLog); }));
    ASSERT_TRUE(LoopBlockedSince(firstLog.armedAt));
    ASSERT_TRUE(LoopBlockedSince(secondLog.armedAt));

    ASSERT_EQ(write(b.peer, "x", 1), 1);
    ASSERT_TRUE(Eventually([&] { return secondLog.done.load(); }));
    EXPECT_EQ(secondLog.result, 1u);
    EXPECT_FALSE(firstLog.done.load()) << "woken by another worker's descriptor";
    EXPECT_TRUE(first.Alive());

    ASSERT_EQ(write(a.peer, "x", 1), 1);
    EXPECT_TRUE(Eventually([&] { return firstLog.done.load(); }));
    EXPECT_EQ(firstLog.result, 1u);
    EXPECT_TRUE(first.Stop());
    EXPECT_TRUE(second.Stop());
}

// ---------------------------------------------------------------------------
// The body's lock while it waits

struct Guarded {
    std::mutex lock;
    int counter = 0; // only under lock
};

struct LockLog {
    std::atomic<int> step{0};
    std::atomic<long> armedAt{-1};
    // Each step after its wait: whether the body held the lock, and the
    // counter it read under it. Read after Stop.
    std::vector<bool> held;
    std::vector<int> seen;
};

// As a link's send or receive waits, inside a task its pass awaits.
LoopTask<DWORD> NestedWait(CLoopWorker& w, int fd) {
    const DWORD woken = co_await w.WaitFd(fd, POLLIN, kLong);
    co_return woken;
}

LoopTask<> HoldAndWait(CLoopWorker& w, Guarded& g, int fd, LockLog& log) {
    std::unique_lock<std::mutex> lock(g.lock);
    w.ReleaseWhileWaiting(&lock);
    auto note = [&] {
        log.held.push_back(lock.owns_lock());
        if (lock.owns_lock())
            log.seen.push_back(++g.counter);
    };
    ++g.counter;
    // 1: a wait for the descriptor; the test takes the lock, then writes.
    log.step = 1;
    co_await w.WaitFd(fd, POLLIN, kLong);
    note();
    Sockets::Drain(fd);
    // 2: the same, from a nested task.
    log.step = 2;
    co_await NestedWait(w, fd);
    note();
    Sockets::Drain(fd);
    // A pause and a wait that end by their time.
    co_await w.Pause(1);
    note();
    co_await w.WaitFd(fd, POLLIN, 1);
    note();
    // A descriptor that cannot be waited for: the lock is never let go.
    co_await w.WaitFd(-1, POLLIN, kLong);
    note();
    // A body that let go of its lock itself is not handed it back.
    lock.unlock();
    co_await w.Pause(1);
    log.held.push_back(lock.owns_lock());
    lock.lock();
    // 3: a long pause; the test takes the lock, then stops the worker.
    log.step = 3;
    log.armedAt = WaitSystemCalls();
    co_await w.Pause(kLong);
    note();
}

// Takes the body's lock from the test's thread, as an owner queueing a
// request does: possible only while the body waits.
bool TakeLockAndCount(Guarded& g) {
    return Eventually([&] {
        if (!g.lock.try_lock())
            return false;
        ++g.counter;
        g.lock.unlock();
        return true;
    });
}

TEST(LoopLock, TheBodysLockIsFreeWhileItWaitsAndHeldAgainAfter) {
    Sockets sockets;
    ASSERT_GE(sockets.mine, 0);
    Guarded guarded;
    LockLog log;
    CLoopWorker worker(kStopLimit);
    ASSERT_TRUE(worker.Start([&] { return HoldAndWait(worker, guarded, sockets.mine, log); }));

    for (const int step : {1, 2}) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(Eventually([&] { return log.step.load() == step; }));
        EXPECT_TRUE(TakeLockAndCount(guarded)) << "the lock was kept during the wait";
        ASSERT_EQ(write(sockets.peer, "x", 1), 1);
    }
    ASSERT_TRUE(Eventually([&] { return log.step.load() == 3; }));
    ASSERT_TRUE(LoopBlockedSince(log.armedAt));
    EXPECT_TRUE(TakeLockAndCount(guarded)) << "the lock was kept during the pause";
    EXPECT_TRUE(worker.Stop());

    // The body counts 1 before its first wait and one after each wait it
    // held the lock for (3, 5 to 8, 10); the test counts 2, 4 and 9 during
    // the three waits it was let in.
    const std::vector<bool> held = {true, true, true, true, true, false, true};
    const std::vector<int> seen = {3, 5, 6, 7, 8, 10};
    EXPECT_EQ(log.held, held);
    EXPECT_EQ(log.seen, seen);
    std::lock_guard<std::mutex> lock(guarded.lock);
    EXPECT_EQ(guarded.counter, 10);
}

// ---------------------------------------------------------------------------
// One thread for all workers

struct ThreadLog {
    std::thread::id first;  // where the body started
    std::thread::id second; // where it went on after a pause
    std::atomic<bool> recorded{false};
    std::atomic<bool> stopped{false};
};

LoopTask<> RecordThread(CLoopWorker& w, ThreadLog& log) {
    log.first = std::this_thread::get_id();
    co_await w.Pause(1);
    log.second = std::this_thread::get_id();
    log.recorded = true;
    log.stopped = co_await w.Pause(kLong);
}

TEST(LoopThread, ManyWorkersShareOneThreadThatEndsWithTheLastAndIsMadeAnew) {
    // Sanitizer runtimes start a thread of their own with the first thread
    // of the process: let that happen before counting.
    std::thread([] {}).join();
    const int before = ThreadCount();

    constexpr int kWorkers = 20;
    std::vector<std::unique_ptr<ThreadLog>> logs;
    ThreadLog again;
    std::vector<std::unique_ptr<CLoopWorker>> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.push_back(std::make_unique<CLoopWorker>(kStopLimit));
        logs.push_back(std::make_unique<ThreadLog>());
        CLoopWorker& w = *workers.back();
        ThreadLog& log = *logs.back();
        ASSERT_TRUE(w.Start([&] { return RecordThread(w, log); }));
    }
    for (const auto& log : logs)
        ASSERT_TRUE(Eventually([&] { return log->recorded.load(); }));
    const std::thread::id loop = logs.front()->first;
    EXPECT_NE(loop, std::this_thread::get_id()) << "a body ran on its owner's thread";
    for (int i = 0; i < kWorkers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(logs[i]->first, loop);
        EXPECT_EQ(logs[i]->second, loop);
    }
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == before + 1; }))
        << "threads: " << ThreadCount() << ", before the workers: " << before;

    // Stopped from two threads at once, half each.
    std::thread other([&] {
        for (int i = 0; i < kWorkers; i += 2)
            EXPECT_TRUE(workers[i]->Stop());
    });
    for (int i = 1; i < kWorkers; i += 2)
        EXPECT_TRUE(workers[i]->Stop());
    other.join();
    for (const auto& log : logs)
        EXPECT_TRUE(log->stopped.load());
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; }))
        << "the loop's thread outlived its last worker: " << ThreadCount() << " threads";

    // The next start makes the loop again.
    CLoopWorker& w = *workers.front();
    ASSERT_TRUE(w.Start([&] { return RecordThread(w, again); }));
    ASSERT_TRUE(Eventually([&] { return again.recorded.load(); }));
    EXPECT_NE(again.first, std::this_thread::get_id());
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == before + 1; }));
    EXPECT_TRUE(w.Stop());
    EXPECT_TRUE(again.stopped.load());
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; }));
}

struct RunLog {
    std::atomic<int> made{0}; // bodies made by the factory
    std::atomic<bool> ran{false};
    std::atomic<int> pauseResult{-1};
};

LoopTask<> RunAndPause(CLoopWorker& w, RunLog& log) {
    log.ran = true;
    log.pauseResult = (co_await w.Pause(kLong)) ? 1 : 0;
}

TEST(LoopThread, AThreadThatCannotStartIsAFailedStartUnlessTheLoopRunsAlready) {
    RunLog log;
    RunLog secondLog;
    CLoopWorker worker(kStopLimit);
    auto body = [&] {
        ++log.made;
        return RunAndPause(worker, log);
    };
    {
        const ScopedThreadStartFailure noThreads;
        EXPECT_FALSE(worker.Start(body));
        EXPECT_FALSE(worker.Alive());
        EXPECT_FALSE(worker.Running());
        EXPECT_TRUE(worker.Stop()) << "nothing to stop after a failed start";
        EXPECT_EQ(log.made.load(), 0) << "a body made for no loop";
    }
    ASSERT_TRUE(worker.Start(body));
    EXPECT_TRUE(Eventually([&] { return log.ran.load(); }));

    // With the loop running, another worker needs no new thread.
    CLoopWorker second(kStopLimit);
    {
        const ScopedThreadStartFailure noThreads;
        EXPECT_TRUE(second.Start([&] { return RunAndPause(second, secondLog); }));
        EXPECT_TRUE(Eventually([&] { return secondLog.ran.load(); }));
    }
    EXPECT_TRUE(second.Stop());
    EXPECT_TRUE(worker.Stop());
    EXPECT_EQ(log.made.load(), 1);
    EXPECT_EQ(log.pauseResult.load(), 1);
    EXPECT_EQ(secondLog.pauseResult.load(), 1);
}

// ---------------------------------------------------------------------------
// Alive, Start and Stop

using Body = LoopTask<> (*)(CLoopWorker&, int fd, std::atomic<bool>& ran);

LoopTask<> ReturnsAtOnce(CLoopWorker&, int, std::atomic<bool>& ran) {
    ran = true;
    co_return;
}

LoopTask<> EndsAfterAPause(CLoopWorker& w, int, std::atomic<bool>& ran) {
    ran = true;
    co_await w.Pause(1);
}

LoopTask<> EndsAfterATimedOutWait(CLoopWorker& w, int fd, std::atomic<bool>& ran) {
    ran = true;
    co_await w.WaitFd(fd, POLLIN, 1);
}

LoopTask<> ReturnsFromTheMiddleOfItsLoop(CLoopWorker& w, int, std::atomic<bool>& ran) {
    ran = true;
    for (int pass = 0;; ++pass) {
        if (pass == 3)
            co_return;
        co_await w.Pause(1);
    }
}

LoopTask<> EndsWhenItsPauseSeesTheStop(CLoopWorker& w, int, std::atomic<bool>& ran) {
    ran = true;
    co_await w.Pause(kLong);
}

LoopTask<> EndsWhenItsWaitSeesTheStop(CLoopWorker& w, int fd, std::atomic<bool>& ran) {
    ran = true;
    co_await w.WaitFd(fd, POLLIN, -1);
}

LoopTask<> EndsWhenItsLoopSeesTheStop(CLoopWorker& w, int, std::atomic<bool>& ran) {
    ran = true;
    while (!w.StopRequested())
        co_await w.Pause(1);
}

LoopTask<bool> NestedPause(CLoopWorker& w, int ms) {
    co_return co_await w.Pause(ms);
}

LoopTask<> EndsWhenANestedPauseSeesTheStop(CLoopWorker& w, int, std::atomic<bool>& ran) {
    ran = true;
    bool stopped = false;
    while (!stopped)
        stopped = co_await NestedPause(w, kLong);
}

TEST(LoopWorkerLife, AliveUntilTheBodyReturnsByEveryWayOut) {
    struct Case {
        const char* name;
        bool stopped; // ended by Stop, or on its own
        Body body;
    } cases[] = {
        {"returns at once", false, ReturnsAtOnce},
        {"ends after a pause", false, EndsAfterAPause},
        {"ends after a wait that timed out", false, EndsAfterATimedOutWait},
        {"returns from the middle of its loop", false, ReturnsFromTheMiddleOfItsLoop},
        {"ends when its pause sees the stop", true, EndsWhenItsPauseSeesTheStop},
        {"ends when its wait sees the stop", true, EndsWhenItsWaitSeesTheStop},
        {"ends when its loop sees the stop", true, EndsWhenItsLoopSeesTheStop},
        {"ends when a nested pause sees the stop", true, EndsWhenANestedPauseSeesTheStop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sockets sockets;
        ASSERT_GE(sockets.mine, 0);
        // A body that ended on its own leaves nothing to wait for: a limit of
        // 0 ms is then met.
        std::atomic<bool> ran{false};
        CLoopWorker worker(c.stopped ? kStopLimit : 0);
        ASSERT_TRUE(worker.Start([&] { return c.body(worker, sockets.mine, ran); }));
        CheckAliveUntilTheBodyReturns(worker, c.stopped, ran);
    }
}

TEST(LoopWorkerLife, StartOnARunningWorkerKeepsItAndAfterAStopRunsAFreshBody) {
    RunLog logs[3]; // outlive the worker, whose bodies write them
    CLoopWorker worker(kStopLimit);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RunLog& log = logs[round];
        std::atomic<bool> sawStopAtStart{true};
        auto body = [&] {
            ++log.made;
            sawStopAtStart = worker.StopRequested();
            return RunAndPause(worker, log);
        };
        ASSERT_TRUE(worker.Start(body));
        ASSERT_TRUE(Eventually([&] { return log.ran.load(); }));
        EXPECT_TRUE(worker.Start(body)) << "a running worker is kept";
        EXPECT_EQ(log.made.load(), 1) << "a second body made for a running worker";
        EXPECT_TRUE(worker.Alive());
        EXPECT_TRUE(worker.Stop());
        EXPECT_FALSE(sawStopAtStart.load()) << "the last round's stop was carried over";
        EXPECT_EQ(log.pauseResult.load(), 1);
        EXPECT_TRUE(worker.StopRequested()) << "the stop stays set until the next start";
    }
}

TEST(LoopWorkerLife, AStopRightAfterTheStartFindsTheBodyAtItsFirstWait) {
    // The stop may reach the loop before, with or after the start: the body
    // always runs, and its first wait always sees the stop.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        RunLog log;
        CLoopWorker worker(kStopLimit);
        ASSERT_TRUE(worker.Start([&] { return RunAndPause(worker, log); }));
        EXPECT_TRUE(worker.Stop());
        EXPECT_FALSE(worker.Alive());
        EXPECT_TRUE(log.ran.load());
        EXPECT_EQ(log.pauseResult.load(), 1);
    }
}

TEST(LoopWorkerLife, AWorkerLeftRunningIsStoppedWhenItGoes) {
    RunLog log;
    {
        CLoopWorker worker(kStopLimit);
        ASSERT_TRUE(worker.Start([&] { return RunAndPause(worker, log); }));
        ASSERT_TRUE(Eventually([&] { return log.ran.load(); }));
    }
    EXPECT_EQ(log.pauseResult.load(), 1);
}

LoopTask<> TakesTheLockAtOnce(std::mutex& lock, RunLog& log) {
    log.ran = true;
    // Blocks the loop's thread, as a blocking call of a link can.
    const std::lock_guard<std::mutex> guard(lock);
    log.pauseResult = 0;
    co_return;
}

TEST(LoopWorkerLife, AStopPastItsLimitIsTracedAndStillWaitsForTheBody) {
    std::mutex blocker;
    blocker.lock();
    RunLog log;
    CLoopWorker worker(1);
    ASSERT_TRUE(worker.Start([&] { return TakesTheLockAtOnce(blocker, log); }));
    ASSERT_TRUE(Eventually([&] { return log.ran.load(); }));
    CheckStopPastItsLimit(worker, [&] { blocker.unlock(); });
    EXPECT_EQ(log.pauseResult.load(), 0) << "the body was not left behind";
}

// ---------------------------------------------------------------------------
// Nested tasks

LoopTask<int> ReadyValue(int v) {
    co_return v;
}

LoopTask<int> PausedValue(CLoopWorker& w, int v) {
    co_await w.Pause(1);
    co_return v;
}

LoopTask<int> Sum(CLoopWorker& w) {
    const int paused = co_await PausedValue(w, 40);
    const int ready = co_await ReadyValue(2);
    co_return paused + ready;
}

LoopTask<std::unique_ptr<std::string>> Owned(CLoopWorker& w, std::string text) {
    co_await w.Pause(1);
    co_return std::make_unique<std::string>(std::move(text));
}

struct NestedLog {
    int sum = 0;
    std::string owned;
    long many = 0;
    std::atomic<bool> valuesIn{false};
    std::atomic<int> stopSeen{-1};
};

LoopTask<> Nested(CLoopWorker& w, NestedLog& log) {
    log.sum = co_await Sum(w);
    const std::unique_ptr<std::string> owned = co_await Owned(w, "frame");
    log.owned = *owned;
    // Tasks that end without waiting hand control straight back, many times
    // in a row. (Not a hundred thousand: below -O2 GCC does not make that
    // hand-over a tail call, and each one takes stack until the body waits.)
    for (int i = 0; i < 1000; ++i)
        log.many += co_await ReadyValue(1);
    log.valuesIn = true;
    log.stopSeen = (co_await NestedPause(w, kLong)) ? 1 : 0;
}

TEST(LoopTaskNesting, ValuesComeBackThroughAwaitsThatPauseAndThatDoNot) {
    NestedLog log;
    CLoopWorker worker(kStopLimit);
    ASSERT_TRUE(worker.Start([&] { return Nested(worker, log); }));
    ASSERT_TRUE(Eventually([&] { return log.valuesIn.load(); }));
    EXPECT_TRUE(worker.Alive());
    EXPECT_TRUE(worker.Stop());
    EXPECT_EQ(log.sum, 42);
    EXPECT_EQ(log.owned, "frame");
    EXPECT_EQ(log.many, 1000);
    EXPECT_EQ(log.stopSeen.load(), 1) << "the stop reached the nested pause";
}

// ---------------------------------------------------------------------------
// What waits cost: wake-ups of the loop, counted, not timed

struct CostLog {
    long wakeUps = -1; // loop waits between the body's first pause and its end
    int stops = 0;     // pauses that reported a stop
    std::atomic<bool> done{false};
};

LoopTask<> CountedPauses(CLoopWorker& w, int ms, int pauses, CostLog& log) {
    const long before = WaitSystemCalls();
    for (int i = 0; i < pauses; ++i)
        if (co_await w.Pause(ms))
            ++log.stops;
    log.wakeUps = WaitSystemCalls() - before;
    log.done = true;
}

TEST(LoopCost, APauseCostsTheLoopOneWakeUpAndAnEmptyPauseNone) {
    // No wake-up that finds nothing to do: a deadline served early, a
    // time-out cut short or rounded down would each cost another.
    constexpr int kPauses = 50;
    struct Case {
        int ms;
        long fewest;
        long most;
    } cases[] = {
        {-120000, 0, 0},
        {-1, 0, 0},
        {0, 0, 0},
        {1, kPauses, kPauses + 2},
        {2, kPauses, kPauses + 2},
        {3, kPauses, kPauses + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        CostLog log;
        CLoopWorker worker(kStopLimit);
        ASSERT_TRUE(worker.Start([&] { return CountedPauses(worker, c.ms, kPauses, log); }));
        ASSERT_TRUE(Eventually([&] { return log.done.load(); }));
        EXPECT_TRUE(worker.Stop());
        EXPECT_EQ(log.stops, 0);
        EXPECT_GE(log.wakeUps, c.fewest);
        EXPECT_LE(log.wakeUps, c.most);
    }
}

struct SharedCost {
    int workers = 0;
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::atomic<long> pauses{0};
    // Taken on the loop thread when the last body starts and ends.
    long wakeUpsAtStart = 0;
    long pausesAtStart = 0;
    long wakeUpsAtEnd = 0;
    long pausesAtEnd = 0;
};

LoopTask<> PacedLikeALink(CLoopWorker& w, int ms, int cycles, SharedCost& cost) {
    if (++cost.started == cost.workers) {
        cost.wakeUpsAtStart = WaitSystemCalls();
        cost.pausesAtStart = cost.pauses.load();
    }
    for (int i = 0; i < cycles; ++i) {
        co_await w.Pause(ms);
        ++cost.pauses;
    }
    if (++cost.ended == cost.workers) {
        cost.wakeUpsAtEnd = WaitSystemCalls();
        cost.pausesAtEnd = cost.pauses.load();
    }
}

TEST(LoopCost, ManyWorkersPausingTogetherShareTheLoopsWakeUps) {
    // A hundred links paced by 20 ms passes, opened one after another: their
    // deadlines fall in different microseconds of the same few milliseconds,
    // and the loop serves each millisecond's with one wake-up. However the
    // starts spread, a 20 ms pass has at most about 20 such milliseconds, so
    // the wake-ups stay far below the pauses; a loop that woke for every
    // deadline would come near one wake-up a pause.
    constexpr int kWorkers = 100;
    constexpr int kCycles = 15;
    SharedCost cost;
    cost.workers = kWorkers;
    std::vector<std::unique_ptr<CLoopWorker>> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.push_back(std::make_unique<CLoopWorker>(kStopLimit));
        CLoopWorker& w = *workers.back();
        ASSERT_TRUE(w.Start([&] { return PacedLikeALink(w, 20, kCycles, cost); }));
        std::this_thread::sleep_for(50us); // spreads the starts; decides nothing
    }
    ASSERT_TRUE(Eventually([&] { return cost.ended.load() == kWorkers; }, 60s));
    for (auto& w : workers)
        EXPECT_TRUE(w->Stop());
    const long wakeUps = cost.wakeUpsAtEnd - cost.wakeUpsAtStart;
    const long pauses = cost.pausesAtEnd - cost.pausesAtStart;
    RecordProperty("wakeUps", static_cast<int>(wakeUps));
    RecordProperty("pauses", static_cast<int>(pauses));
    EXPECT_GT(pauses, 0);
    EXPECT_LT(wakeUps * 3, pauses) << wakeUps << " wake-ups for " << pauses << " pauses";
}

} // namespace
