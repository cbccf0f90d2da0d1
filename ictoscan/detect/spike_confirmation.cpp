#include <algorithm>
#include <array>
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

// Track position of the first moving variance: the sample just before the
// first window's centre time.
std::size_t trackOffset(std::span<const double> times, int32_t halfWindow) {
    const std::size_t centre = lowerBoundIndex(times, times[static_cast<std::size_t>(halfWindow)]);
    return centre > 0 ? centre - 1 : 0;
}

}  // namespace

void movingVariance(std::span<const double> samples, int32_t window, std::span<double> out) {
    const auto w = static_cast<std::size_t>(window);
    const double count = static_cast<double>(window);
    double sum = 0.0;
    double squares = 0.0;
    for (std::size_t i = 0; i < w; ++i) {
        sum += samples[i];
        squares += samples[i] * samples[i];
    }
    // The running sums are one chain of dependent additions while the
    // divisions are independent: taking the sums of a short block first and
    // dividing them in a loop of their own lets the divisions run as vector
    // operations, overlapped with the next block's chain.
    constexpr std::size_t kBlock = 32;
    std::array<double, kBlock> sums;
    std::array<double, kBlock> squareSums;
    for (std::size_t first = 0; first < out.size(); first += kBlock) {
        const std::size_t blockLength = std::min(kBlock, out.size() - first);
        for (std::size_t j = 0; j < blockLength; ++j) {
            const std::size_t k = first + j;
            if (k > 0) {
                const double leaving = samples[k - 1];
                const double entering = samples[k + w - 1];
                sum = sum - leaving + entering;
                squares = squares - leaving * leaving + entering * entering;
            }
            sums[j] = sum;
            squareSums[j] = squares;
        }
        double* variances = out.data() + first;
        for (std::size_t j = 0; j < blockLength; ++j) {
            const double mean = sums[j] / count;
            const double d = squareSums[j] / count - mean * mean;
            // NaN fails the test as well as rounding residue below zero.
            variances[j] = d > 0.0 ? d : 0.0;
        }
    }
}

std::vector<double> varianceTrack(std::span<const double> samples, std::span<const double> times,
                                  int32_t varianceWindow) {
    const std::size_t n = samples.size();
    const auto w = static_cast<std::size_t>(varianceWindow);
    std::vector<double> track(n, 0.0);
    if (n >= w)
        movingVariance(samples, varianceWindow,
                       std::span<double>(track).subspan(trackOffset(times, varianceWindow / 2), n - w + 1));
    return track;
}

std::span<const double> baselineVariances(std::span<const double> track, std::span<const double> times,
                                          int32_t halfWindow, SampleWindow baseline) {
    const auto centres = centreTimes(times, halfWindow);
    if (centres.empty()) return {};
    const std::size_t lo = lowerBoundIndex(centres, times[static_cast<std::size_t>(baseline.first)]);
    const std::size_t hi = lowerBoundIndex(centres, times[static_cast<std::size_t>(baseline.last)]);
    return track.subspan(trackOffset(times, halfWindow) + lo, hi - lo);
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

Positions confirmSpikes(std::span<const double> samples, std::span<const double> track, double spikeThreshold,
                        double varianceThreshold, double firstSecondLimit) {
    Positions spikes;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Large amplitudes are rare, so the first test decides almost always.
        if (!(std::fabs(samples[i]) > spikeThreshold)) continue;
        if (static_cast<double>(i) > firstSecondLimit && track[i] > varianceThreshold)
            spikes.push_back(static_cast<int32_t>(i));
    }
    return spikes;
}

}  // namespace ictoscan
