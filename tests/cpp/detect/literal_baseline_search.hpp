// The baseline window search done the obvious way: build the candidate list,
// then pass after pass copy every tried window and scan it for a peak. Slow
// (a window length per candidate and pass) but plainly right; the detector's
// search must give the same window on every channel. For rates of at least
// 1 Hz, the only ones the detector searches at.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "ictoscan/detect/stages.hpp"

namespace ictoscan::literal {

inline bool hasPeakAtOrAbove(const std::vector<double>& window, double threshold) {
    for (std::size_t i = 1; i + 1 < window.size(); ++i)
        if (window[i] > window[i - 1] && window[i] > window[i + 1] && window[i] >= threshold) return true;
    return false;
}

inline std::optional<SampleWindow> baselineSearch(const std::vector<double>& x, const std::vector<double>& t,
                                                  double fs) {
    const int64_t n = static_cast<int64_t>(x.size());
    const int64_t firstStart = static_cast<int32_t>(std::ceil(15.0 * fs));
    const int64_t startStep = static_cast<int32_t>(std::floor(fs));
    const int64_t baselineLength = static_cast<int32_t>(std::ceil(60.0 * fs + 60.0 * fs));
    const int64_t searchEnd = static_cast<int64_t>(std::floor(std::floor(t[n - 1] * 0.25) * (60.0 * fs)));
    const int64_t lastStart = searchEnd - baselineLength + 1;

    std::vector<int64_t> candidates;
    for (int64_t s = firstStart; s <= lastStart; s += startStep) candidates.push_back(s);
    // Windows cut at the last sample are tried only when no full one fits.
    std::vector<int64_t> tried;
    for (const int64_t s : candidates)
        if (s + baselineLength - 1 <= n - 1) tried.push_back(s);
    if (tried.empty() && !candidates.empty()) tried.push_back(candidates.front());
    if (tried.empty() || std::min(tried.front() + baselineLength - 1, n - 1) <= tried.front()) return std::nullopt;

    double sum = 0.0;
    for (const double v : x) sum += std::fabs(v);
    const double meanAbs = sum / static_cast<double>(n);
    double squares = 0.0;
    for (const double v : x) squares += std::pow(std::fabs(v) - meanAbs, 2.0);
    const double sdAbs = std::sqrt(squares / static_cast<double>(n));

    double factor = 0.5;
    double growth = 1.2;
    for (;;) {
        const double threshold = sdAbs * factor + meanAbs;
        for (const int64_t s : tried) {
            const int64_t e = std::min(s + baselineLength - 1, n - 1);
            if (e <= s) break;
            const std::vector<double> window(x.begin() + s, x.begin() + e + 1);
            if (!hasPeakAtOrAbove(window, threshold))
                return SampleWindow{static_cast<int32_t>(s), static_cast<int32_t>(e)};
        }
        factor = factor * growth;
        growth = std::pow(growth, 2.0);
    }
}

}  // namespace ictoscan::literal
