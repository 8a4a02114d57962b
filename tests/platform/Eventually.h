// Waiting for an event in the platform tests: a verdict never rests on a
// fixed sleep, only on a generous bound that a working build never reaches.
#pragma once

#include <chrono>
#include <functional>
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
