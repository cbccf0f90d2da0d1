#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ictoscan/detect/stages.hpp"

namespace ictoscan {
namespace {

// Times of the centres of the moving-variance windows: t[h] .. t[n - h - 1].
std::span<const double> centreTimes(std::span<const double> times, int32_t halfWindow) {
    const auto h = static_cast<std::size_t>(halfWindow);
    if (times.size() <= 2 * h) return {};
    return times.subspan(h, times.size() - 2 * h);
}

std::size_t lowerBoundIndex(std::span<const double> ascending, double value) {
    return static_cast<std::size_t>(std::lower_bound(ascending.begin(), ascending.end(), value) - ascending.begin());
}

}  // namespace

std::vector<double> movingVariance(std::span<const double> samples, int32_t window) {
    const auto w = static_cast<std::size_t>(window);
    if (samples.size() < w) return {};
    const double count = static_cast<double>(window);
    std::vector<double> variances(samples.size() - w + 1);
    double sum = 0.0;
    double squares = 0.0;
    for (std::size_t i = 0; i < w; ++i) {
        sum += samples[i];
        squares += samples[i] * samples[i];
    }
    for (std::size_t k = 0;; ++k) {
        const double mean = sum / count;
        const double d = squares / count - mean * mean;
        // NaN fails the test as well as rounding residue below zero.
        variances[k] = d > 0.0 ? d : 0.0;
        if (k + 1 == variances.size()) break;
        const double leaving = samples[k];
        const double entering = samples[k + w];
        sum = sum - leaving + entering;
        squares = squares - leaving * leaving + entering * entering;
    }
    return variances;
}

std::span<const double> baselineVariances(std::span<const double> movingVar, std::span<const double> times,
                                          int32_t halfWindow, SampleWindow baseline) {
    const auto centres = centreTimes(times, halfWindow);
    const std::size_t lo = lowerBoundIndex(centres, times[static_cast<std::size_t>(baseline.first)]);
    const std::size_t hi = lowerBoundIndex(centres, times[static_cast<std::size_t>(baseline.last)]);
    return movingVar.subspan(lo, hi - lo);
}

double varianceThreshold(std::span<const double> baselineVars) {
    if (baselineVars.empty()) return std::numeric_limits<double>::quiet_NaN();
    const auto count = static_cast<double>(baselineVars.size());
    const double reference = baselineVars.front();
    double spread = 0.0;
    for (const double v : baselineVars) spread += std::pow(v - reference, 2.0);
    double sum = 0.0;
    for (const double v : baselineVars) sum += v;
    return 6.0 * std::sqrt(spread / count) + sum / count;
}

std::vector<double> varianceTrack(std::span<const double> movingVar, std::span<const double> times,
                                  int32_t halfWindow) {
    std::vector<double> track(times.size(), 0.0);
    if (movingVar.empty()) return track;
    // Each variance goes to the sample just before its window's centre time.
    const std::size_t centre = lowerBoundIndex(times, times[static_cast<std::size_t>(halfWindow)]);
    const std::size_t offset = centre > 0 ? centre - 1 : 0;
    std::copy(movingVar.begin(), movingVar.end(), track.begin() + static_cast<std::ptrdiff_t>(offset));
    return track;
}

Positions confirmSpikes(std::span<const double> samples, std::span<const double> track, double spikeThreshold,
                        double varianceThreshold, double firstSecondLimit) {
    Positions spikes;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > spikeThreshold && static_cast<double>(i) > firstSecondLimit &&
            track[i] > varianceThreshold)
            spikes.push_back(static_cast<int32_t>(i));
    }
    return spikes;
}

}  // namespace ictoscan
