// Scaling of the links' waits, so tests run the real code faster.
#pragma once

#include <algorithm>
#include <cmath>

// A positive time never scales to 0: a zero wait would turn a time-out into a
// busy loop (or "no time-out" for SO_RCVTIMEO).
inline int ScaleMs(int ms, double factor) {
    if (ms <= 0)
        return ms;
    return std::max(1, static_cast<int>(std::lround(ms * factor)));
}
