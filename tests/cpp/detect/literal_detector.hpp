// The whole detector done the obvious way, one step after the other as it is
// described, with every sum written out left to right: the moving variance
// from its running sums, the track, the thresholds, the spikes, the three
// masks sample by sample, and the intervals. Slow but plainly right; the
// detector must give the same intervals, bit for bit, on every channel.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ictoscan/records.hpp"
#include "tests/cpp/detect/literal_baseline_search.hpp"

namespace ictoscan::literal {

using Marks = std::vector<bool>;

// Mean and population standard deviation of |x[first..last]|.
inline void absoluteMeanAndSd(const std::vector<double>& x, int64_t first, int64_t last, double& mean, double& sd) {
    const auto count = static_cast<double>(last - first + 1);
    double sum = 0.0;
    for (int64_t i = first; i <= last; ++i) sum += std::fabs(x[i]);
    mean = sum / count;
    double squares = 0.0;
    for (int64_t i = first; i <= last; ++i) squares += (std::fabs(x[i]) - mean) * (std::fabs(x[i]) - mean);
    sd = std::sqrt(squares / count);
}

// Variance of every run of w samples, from sums updated by the leaving and
// the entering sample; rounding residue below zero (and NaN) reads as 0.
inline std::vector<double> movingVariances(const std::vector<double>& x, int64_t w) {
    const auto n = static_cast<int64_t>(x.size());
    std::vector<double> variances;
    double sum = 0.0;
    double squares = 0.0;
    for (int64_t k = 0; k + w <= n; ++k) {
        if (k == 0) {
            for (int64_t i = 0; i < w; ++i) {
                sum += x[i];
                squares += x[i] * x[i];
            }
        } else {
            sum = sum - x[k - 1] + x[k + w - 1];
            squares = squares - x[k - 1] * x[k - 1] + x[k + w - 1] * x[k + w - 1];
        }
        const double mean = sum / static_cast<double>(w);
        const double variance = squares / static_cast<double>(w) - mean * mean;
        variances.push_back(variance > 0.0 ? variance : 0.0);
    }
    return variances;
}

// Every sample between two consecutive spikes at most `gap` apart.
inline Marks linked(const std::vector<int64_t>& spikes, int64_t gap, int64_t n) {
    Marks marks(n, false);
    for (std::size_t j = 0; j + 1 < spikes.size(); ++j)
        if (spikes[j + 1] - spikes[j] <= gap)
            for (int64_t i = spikes[j]; i <= spikes[j + 1]; ++i) marks[i] = true;
    return marks;
}

// Runs of at least minLength marks that end before the last sample.
inline Marks longRuns(const Marks& marks, int64_t minLength) {
    const auto n = static_cast<int64_t>(marks.size());
    Marks kept(n, false);
    for (int64_t start = 0; start < n; ++start) {
        if (!marks[start] || (start > 0 && marks[start - 1])) continue;
        int64_t end = start;
        while (end + 1 < n && marks[end + 1]) ++end;
        if (end < n - 1 && end - start + 1 >= minLength)
            for (int64_t i = start; i <= end; ++i) kept[i] = true;
    }
    return kept;
}

// From the last sample of every seizure, hop to discharge samples at most
// `reach` ahead, marking from the sample before each hop to where it lands.
inline Marks extension(const Marks& seizure, const Marks& discharge, int64_t reach) {
    const auto n = static_cast<int64_t>(seizure.size());
    Marks marks(n, false);
    for (int64_t end = 0; end + 1 < n; ++end) {
        if (!seizure[end] || seizure[end + 1]) continue;
        for (int64_t pos = end; pos < n;) {
            int64_t found = pos;
            while (found < std::min(pos + reach, n) && !discharge[found]) ++found;
            if (found >= std::min(pos + reach, n)) break;
            for (int64_t i = pos - 1; i <= found; ++i) marks[i] = true;
            pos = found + 1;
        }
    }
    return marks;
}

inline IntervalList intervals(const Marks& marks, const std::vector<double>& track, const std::vector<double>& t) {
    const auto n = static_cast<int64_t>(marks.size());
    IntervalList list;
    for (int64_t start = 0; start < n; ++start) {
        if (!marks[start] || (start > 0 && marks[start - 1])) continue;
        int64_t end = start;
        while (end + 1 < n && marks[end + 1]) ++end;
        double sum = 0.0;
        for (int64_t i = start; i <= end; ++i) sum += track[i];
        list.push_back({t[start], t[end], sum / static_cast<double>(end - start + 1)});
    }
    return list;
}

inline DetectionResult detect(const std::vector<double>& x, double fs, const std::vector<double>& t) {
    const auto n = static_cast<int64_t>(x.size());
    if (n == 0 || x.size() != t.size() || n > std::numeric_limits<int32_t>::max()) return {};
    if (!std::isfinite(fs) || fs < 1.0 || !(std::ceil(300.0 * fs) <= std::numeric_limits<int32_t>::max())) return {};
    const auto baseline = baselineSearch(x, t, fs);
    if (!baseline) return {};

    double baselineMean = 0.0;
    double baselineSd = 0.0;
    absoluteMeanAndSd(x, baseline->first, baseline->last, baselineMean, baselineSd);
    const double spikeThreshold = baselineSd * 6.0 + baselineMean;

    // Moving variance k is placed just before the sample of its centre time.
    const int64_t w = static_cast<int32_t>(2.0 * std::ceil(fs));
    const int64_t h = w / 2;
    const std::vector<double> variances = movingVariances(x, w);
    int64_t centre = 0;
    while (centre < n && t[centre] < t[h]) ++centre;
    const int64_t offset = centre > 0 ? centre - 1 : 0;
    std::vector<double> track(n, 0.0);
    for (std::size_t k = 0; k < variances.size(); ++k) track[offset + k] = variances[k];

    // The moving variances whose centre time lies in [t[first], t[last]).
    std::vector<double> baselineVariances;
    for (int64_t k = 0; h + k < n - h; ++k)
        if (t[h + k] >= t[baseline->first] && t[h + k] < t[baseline->last])
            baselineVariances.push_back(track[offset + k]);
    double varianceThreshold = std::numeric_limits<double>::quiet_NaN();
    if (!baselineVariances.empty()) {
        const auto count = static_cast<double>(baselineVariances.size());
        double spread = 0.0;
        double sum = 0.0;
        for (const double v : baselineVariances) {
            spread += (v - baselineVariances.front()) * (v - baselineVariances.front());
            sum += v;
        }
        varianceThreshold = 6.0 * std::sqrt(spread / count) + sum / count;
    }

    std::vector<int64_t> spikes;
    for (int64_t i = 0; i < n; ++i)
        if (std::fabs(x[i]) > spikeThreshold && static_cast<double>(i) > (fs + fs) * 0.5 &&
            track[i] > varianceThreshold)
            spikes.push_back(i);
    if (spikes.empty()) return {};

    const auto truncated = [](double v) { return static_cast<int64_t>(static_cast<int32_t>(v)); };
    Marks discharge = linked(spikes, truncated(std::ceil(fs + fs)), n);
    Marks seizure = longRuns(discharge, truncated(10.0 * fs));
    const Marks extended = extension(seizure, discharge, truncated(std::ceil(10.0 * fs)));
    const Marks statusEpilepticus = longRuns(linked(spikes, truncated(25.0 * fs), n), truncated(std::ceil(300.0 * fs)));
    for (int64_t i = 0; i < n; ++i) {
        seizure[i] = (seizure[i] || extended[i]) && !statusEpilepticus[i];
        discharge[i] = discharge[i] && !seizure[i] && !statusEpilepticus[i];
    }
    return {intervals(seizure, track, t), intervals(discharge, track, t), intervals(statusEpilepticus, track, t)};
}

}  // namespace ictoscan::literal
