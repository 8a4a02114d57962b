#include "PacingFloor.h"

#include "platform/Event.h"
#include "platform/WaitList.h"
#include "tests/reliability/ProcStats.h"

#include <chrono>
#include <thread>

double PacingFloorCpuPerMinute(const std::vector<int>& passPausesMs, double seconds) {
    double cpuPerMinute = 0;
    std::thread pacer([&] {
        CEvent next;
        CEvent never;
        const WaitItem nextItem[] = {WaitItem::Of(next)};
        const WaitItem pauseItem[] = {WaitItem::Of(never)};
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        const double cpu0 = ThisThreadCpuSeconds();
        while (std::chrono::steady_clock::now() < end) {
            for (int pause : passPausesMs) {
                next.Set(); // the event of the next pass is set by this one
                WaitForAny(nextItem, 1, 2000);
                next.Reset();
                WaitForAny(pauseItem, 1, pause);
            }
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpuPerMinute = (ThisThreadCpuSeconds() - cpu0) * 60.0 / wall;
    });
    pacer.join();
    return cpuPerMinute;
}
