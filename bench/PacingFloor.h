// What this machine charges for a link's rhythm alone: a thread that, pass
// after pass, finds its event already set and then pauses, as a link's worker
// does, with no I/O and no protocol work. The floor under a link's idle cost.
#pragma once

#include <vector>

// passPausesMs: the pauses of one poll cycle, one pass each. CPU seconds a
// minute, measured over `seconds`.
double PacingFloorCpuPerMinute(const std::vector<int>& passPausesMs, double seconds);
