// What the waits cost in descriptors: an event holds none, a worker holds
// its waiter's only while it runs and only when its body waits beside a
// descriptor, and a worker (or a wait) that finds no descriptor left fails
// by itself instead of ending the process.
#include "WorkerChecks.h"
#include "platform/Event.h"
#include "platform/LoopWorker.h"
#include "platform/WaitList.h"
#include "platform/Waiter.h"
#include "platform/Worker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count - 1; // the iterator's own
}

// While one lives, this process can open no new descriptor.
class ScopedNoDescriptorsLeft {
public:
    ScopedNoDescriptorsLeft() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit none = m_saved;
        // Below every descriptor number in use: the next open gets EMFILE.
        none.rlim_cur = static_cast<rlim_t>(HighestOpen() + 1);
        setrlimit(RLIMIT_NOFILE, &none);
        // Fills any gaps below the limit.
        for (int fd = dup(STDERR_FILENO); fd >= 0; fd = dup(STDERR_FILENO))
            m_filled.push_back(fd);
    }
    ~ScopedNoDescriptorsLeft() {
        for (const int fd : m_filled)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    ScopedNoDescriptorsLeft(const ScopedNoDescriptorsLeft&) = delete;
    ScopedNoDescriptorsLeft& operator=(const ScopedNoDescriptorsLeft&) = delete;

private:
    static int HighestOpen() {
        int highest = 2;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        return highest;
    }
    rlimit m_saved{};
    std::vector<int> m_filled;
};

TEST(Descriptors, EventsAndIdleWorkersHoldNoneAndAWorkerHoldsOneOnlyWhileItRunsBesideADescriptor) {
    struct Case {
        const char* name;
        bool besideDescriptors;
        int whileRunning; // descriptors a running worker holds
    } cases[] = {
        {"waits for events alone", false, 0},
        {"waits for its stop beside a descriptor", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int kWorkers = 20;
        const int before = OpenDescriptors();
        std::vector<std::unique_ptr<CEvent>> events;
        std::vector<std::unique_ptr<CWorker>> workers;
        for (int i = 0; i < kWorkers; ++i) {
            events.push_back(std::make_unique<CEvent>());
            events.back()->Set();
            workers.push_back(std::make_unique<CWorker>(-1, c.besideDescriptors));
        }
        EXPECT_EQ(OpenDescriptors(), before) << "made, not started";
        std::atomic<int> waiting{0};
        for (auto& worker : workers) {
            CWorker& w = *worker;
            ASSERT_TRUE(w.Start([&w, &waiting] {
                ++waiting;
                w.Pause(600000);
            }));
        }
        ASSERT_TRUE(Eventually([&] { return waiting.load() == kWorkers; }));
        EXPECT_EQ(OpenDescriptors(), before + kWorkers * c.whileRunning);
        for (auto& worker : workers)
            EXPECT_TRUE(worker->Stop());
        EXPECT_EQ(OpenDescriptors(), before) << "stopped";
    }
}

TEST(Descriptors, AWorkerThatFindsNoDescriptorLeftFailsToStartAndTheNextStartWorks) {
    CWorker worker(-1, true);
    std::atomic<int> runs{0};
    {
        const ScopedNoDescriptorsLeft full;
        EXPECT_FALSE(worker.Start([&] { ++runs; }));
        EXPECT_EQ(worker.StartError(), EMFILE);
        EXPECT_FALSE(worker.Alive());
        EXPECT_FALSE(worker.Running());
        EXPECT_TRUE(worker.Stop()) << "nothing to stop after a failed start";
    }
    ASSERT_TRUE(worker.Start([&] { ++runs; }));
    EXPECT_TRUE(worker.Stop());
    EXPECT_EQ(worker.StartError(), 0);
    EXPECT_EQ(runs.load(), 1) << "the refused body never ran";
}

TEST(Descriptors, AWaitBesideADescriptorWithNoWaiterDescriptorLeftFailsAndAWaitForEventsWorks) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    DWORD beside = 0;
    DWORD eventsAlone = 0;
    // A waiter that has no descriptor yet, as a fresh thread's.
    CWaiter fresh;
    CWaiter::Install(&fresh);
    {
        const ScopedNoDescriptorsLeft full;
        CEvent event;
        const WaitItem both[] = {WaitItem::Of(event), WaitItem::Fd(fds[0])};
        beside = WaitForAny(both, 2, 1);
        const WaitItem alone[] = {WaitItem::Of(event)};
        eventsAlone = WaitForAny(alone, 1, 1);
    }
    CWaiter::Install(nullptr);
    EXPECT_EQ(beside, WAIT_FAILED);
    EXPECT_EQ(eventsAlone, WAIT_TIMEOUT);
    close(fds[0]);
    close(fds[1]);
}

TEST(Descriptors, ALoopWorkerThatFindsNoLoopSaysWhy) {
    CLoopWorker worker;
    {
        const ScopedNoDescriptorsLeft full;
        EXPECT_FALSE(worker.Start([]() -> LoopTask<> { co_return; }));
        EXPECT_EQ(worker.StartError(), EMFILE);
    }
    EXPECT_TRUE(worker.Start([]() -> LoopTask<> { co_return; }));
    EXPECT_TRUE(worker.Stop());
}

} // namespace
