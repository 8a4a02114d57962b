// What the platform tests of the two worker types (a thread each, or a body
// on the shared event loop) wait for and check alike. A verdict never rests
// on a fixed sleep, only on a generous bound that a working build never
// reaches.
#pragma once

#include "platform/Trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

// Polls pred every millisecond until it holds or the bound passes.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One run of a started worker whose body sets ran first: alive while it waits
// for its stop (stopped), or cleared without a Stop when the body ends on its
// own; after Stop nothing is left running and a second Stop has nothing to do.
template <class Worker>
void CheckAliveUntilTheBodyReturns(Worker& worker, bool stopped, const std::atomic<bool>& ran) {
    EXPECT_TRUE(worker.Running());
    if (stopped) {
        ASSERT_TRUE(Eventually([&] { return ran.load(); }));
        EXPECT_TRUE(worker.Alive()) << "a worker waiting for its stop is alive";
    } else {
        EXPECT_TRUE(Eventually([&] { return !worker.Alive(); }))
            << "alive not cleared without a Stop";
    }
    EXPECT_TRUE(worker.Stop());
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(worker.Alive());
    EXPECT_FALSE(worker.Running());
    EXPECT_TRUE(worker.Stop()) << "a second Stop has nothing to do";
}

// A started worker whose body is deaf to the stop until release() lets it go,
// stopped with a limit shorter than that: the trace says it was slow, Stop
// still waits for the body, and reports that the limit was passed.
template <class Worker>
void CheckStopPastItsLimit(Worker& worker, const std::function<void()>& release) {
    std::atomic<bool> slowTraced{false};
    SetTraceSink([&](const std::string& line) {
        if (line == "worker slow to stop\n")
            slowTraced = true;
    });
    std::atomic<int> stopResult{-1};
    std::thread stopper([&] { stopResult = worker.Stop() ? 1 : 0; });
    EXPECT_TRUE(Eventually([&] { return slowTraced.load(); }));
    EXPECT_EQ(stopResult.load(), -1) << "Stop returned while its body still ran";
    release();
    stopper.join();
    SetTraceSink({});
    EXPECT_EQ(stopResult.load(), 0) << "past the limit";
    EXPECT_FALSE(worker.Running());
    EXPECT_FALSE(worker.Alive());
}
