// The bridge's metrics in Prometheus' text format: each switcher's state,
// traffic, errors and command latency, the broker connection, the process.
#pragma once

#include "bridge/web/SwitcherBoard.h"

#include <cstdint>
#include <string>
#include <vector>

struct ProcessStats {
    long openFds = -1; // -1 not known
    long maxFds = -1;
    std::int64_t residentBytes = -1;
    std::int64_t virtualBytes = -1;
};
ProcessStats ReadProcessStats(); // from /proc/self

std::string MetricsText(const std::vector<SwitcherRow>& rows, const BridgeHealth& health,
                        const ProcessStats& process);
