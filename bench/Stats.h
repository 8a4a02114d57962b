// Order statistics of a set of timings.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

// The p-th quantile (0..1) by linear interpolation; NaN for no samples.
inline double Quantile(std::vector<double> samples, double p) {
    if (samples.empty())
        return std::nan("");
    std::sort(samples.begin(), samples.end());
    const double pos = p * static_cast<double>(samples.size() - 1);
    const auto lower = static_cast<std::size_t>(std::floor(pos));
    const auto upper = static_cast<std::size_t>(std::ceil(pos));
    return samples[lower] + (samples[upper] - samples[lower]) * (pos - static_cast<double>(lower));
}

inline double Median(const std::vector<double>& samples) {
    return Quantile(samples, 0.5);
}
