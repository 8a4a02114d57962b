#include "PacingFloor.h"

#include "tests/reliability/ProcStats.h"

#include <chrono>
#include <poll.h>
#include <thread>

PacingFloor MeasurePacingFloor(const std::vector<int>& passPausesMs, double seconds) {
    PacingFloor floor;
    int cycleMs = 0;
    for (int pause : passPausesMs)
        cycleMs += pause;
    if (cycleMs <= 0)
        return floor;
    floor.exchangesPerMinute = 60000.0 / cycleMs;
    floor.wakeupsPerMinute = floor.exchangesPerMinute * static_cast<double>(passPausesMs.size());
    std::thread pacer([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        const double cpu0 = ThisThreadCpuSeconds();
        long calls = 0;
        while (std::chrono::steady_clock::now() < end) {
            for (int pause : passPausesMs) {
                poll(nullptr, 0, pause); // the one system call of a pass
                ++calls;
            }
        }
        if (calls > 0)
            floor.secondsPerCall = (ThisThreadCpuSeconds() - cpu0) / static_cast<double>(calls);
    });
    pacer.join();
    return floor;
}
