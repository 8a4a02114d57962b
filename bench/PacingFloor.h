// The floor under a link's idle cost that its pacing implies: each pass of a
// poll cycle ends in one timed wake-up, each exchange needs one more system
// call at least, and each of them costs what one timed wake-up costs on this
// machine (measured here: a thread that does nothing but the timed waits of
// the link's rhythm, one poll() each).
#pragma once

#include <vector>

struct PacingFloor {
    double wakeupsPerMinute = 0;   // one per pass
    double exchangesPerMinute = 0; // one per poll cycle
    double secondsPerCall = 0;     // CPU of one timed wake-up
    double CpuPerMinute() const { return (wakeupsPerMinute + exchangesPerMinute) * secondsPerCall; }
};

// passPausesMs: the pauses of one poll cycle, one pass each; the cost of a
// wake-up is measured over `seconds`.
PacingFloor MeasurePacingFloor(const std::vector<int>& passPausesMs, double seconds);
