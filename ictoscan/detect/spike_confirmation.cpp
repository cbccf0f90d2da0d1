/*
 * Builds the spike-confirmation stages: a binary search over sample times, moving variances placed
 * on a track aligned with the samples, the part of that track under a baseline window and the
 * threshold drawn from it, and the largest magnitude of each stretch. varianceTrack and
 * baselineVarianceRange both put moving variance k at trackOffset + k, which is how the two stay
 * aligned. confirmSpikes uses the stretch maxima to pass over stretches where nothing can exceed
 * the amplitude level. It then checks each remaining sample against the amplitude level,
 * firstSecondLimit and the variance track.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ictoscan/detect/stages.hpp"

namespace ictoscan {

// Binary search for the first index in [from, to) whose time is not below value, or to when there
// is none; it assumes the times ascend over that range.
std::size_t SampleTimes::lowerBound(std::size_t from, std::size_t to, double value) const {
    while (from < to) {
        const std::size_t middle = from + (to - from) / 2;
        if ((*this)[middle] < value)
            from = middle + 1;
        else
            to = middle;
    }
    return from;
}

// out[k] is the variance of samples[k .. k+w-1], so samples must hold at least out.size() + w - 1
// values and at least w. Each window after the first slides the sums on by one sample instead of
// adding all w again.
void movingVariance(std::span<const double> samples, int32_t window, std::span<double> out) {
    const auto w = static_cast<std::size_t>(window);
    const auto count = static_cast<double>(window);
    RunningSums sums;
    for (std::size_t i = 0; i < w; ++i) sums.add(samples[i]);
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (k > 0) sums.slide(samples[k - 1], samples[k + w - 1]);
        out[k] = sums.variance(count);
    }
}

std::size_t trackOffset(SampleTimes times, int32_t halfWindow) {
    const auto h = static_cast<std::size_t>(halfWindow);
    // With distinct ascending times centre is h, so h = 2 gives offset 1. Repeated times at the
    // start pull centre, and so the offset, earlier.
    const std::size_t centre = times.lowerBound(0, times.size(), times[h]);
    return centre > 0 ? centre - 1 : 0;
}

std::vector<double> varianceTrack(std::span<const double> samples, SampleTimes times, int32_t varianceWindow) {
    const std::size_t n = samples.size();
    const auto w = static_cast<std::size_t>(varianceWindow);
    std::vector<double> track(n, 0.0);
    // A channel shorter than the window keeps an all-zero track. For example, n = 10 and w = 4
    // give seven variances, at positions 1..7 when the times are distinct.
    if (n >= w)
        movingVariance(samples, varianceWindow,
                       std::span<double>(track).subspan(trackOffset(times, varianceWindow / 2), n - w + 1));
    return track;
}

// The centre times of the moving-variance windows are t[h] .. t[n - h - 1].
TrackRange baselineVarianceRange(SampleTimes times, int32_t halfWindow, SampleWindow baseline) {
    const auto h = static_cast<std::size_t>(halfWindow);
    // With 2h or fewer samples no window has a centre, so the range is empty.
    if (times.size() <= 2 * h) return {0, 0};
    const std::size_t end = times.size() - h;
    // lo and hi are window indices: the first centres whose times are not below the baseline's
    // first and last times. The half-open range stops before the window at hi.
    const std::size_t lo = times.lowerBound(h, end, times[static_cast<std::size_t>(baseline.first)]) - h;
    const std::size_t hi = times.lowerBound(h, end, times[static_cast<std::size_t>(baseline.last)]) - h;
    const std::size_t offset = trackOffset(times, halfWindow);
    return {offset + lo, offset + hi};
}

std::span<const double> baselineVariances(std::span<const double> track, SampleTimes times, int32_t halfWindow,
                                          SampleWindow baseline) {
    const TrackRange range = baselineVarianceRange(times, halfWindow, baseline);
    return track.subspan(range.first, range.last - range.first);
}

double varianceThreshold(std::span<const double> baselineVars) {
    VarianceThresholdSums sums;
    for (const double v : baselineVars) sums.add(v);
    return sums.threshold();
}

std::vector<double> stretchAmplitudes(std::span<const double> samples) {
    std::vector<double> amplitudes;
    amplitudes.reserve((samples.size() + kStretchLength - 1) / kStretchLength);
    for (std::size_t first = 0; first < samples.size(); first += kStretchLength) {
        const auto stretch = samples.subspan(first, std::min(kStretchLength, samples.size() - first));
        // Four maxima side by side keep the loop off one long chain.
        std::array<double, 4> largest{kNoPeak, kNoPeak, kNoPeak, kNoPeak};
        std::size_t i = 0;
        for (; i + 4 <= stretch.size(); i += 4)
            for (std::size_t lane = 0; lane < 4; ++lane)
                largest[lane] = largerOf(largest[lane], std::fabs(stretch[i + lane]));
        for (; i < stretch.size(); ++i) largest[0] = largerOf(largest[0], std::fabs(stretch[i]));
        amplitudes.push_back(largerOf(largerOf(largest[0], largest[1]), largerOf(largest[2], largest[3])));
    }
    return amplitudes;
}

BitVector confirmSpikes(std::span<const double> samples, const TrackValues& track,
                        std::span<const double> stretchAmplitudes, double spikeThreshold, double varianceThreshold,
                        double firstSecondLimit) {
    BitVector spikes(samples.size());
    for (std::size_t stretch = 0; stretch < stretchAmplitudes.size(); ++stretch) {
        // The negated test also skips a NaN maximum. A stretch whose largest |x| does not exceed
        // the level holds no sample that could, so skipping it leaves the result unchanged.
        if (!(stretchAmplitudes[stretch] > spikeThreshold)) continue;
        const std::size_t first = stretch * kStretchLength;
        const std::size_t last = std::min(first + kStretchLength, samples.size());
        // forEach may hand the values over in several spans, and position is the sample index of
        // each span's first value.
        track.forEach(first, last, [&](std::size_t position, std::span<const double> values) {
            for (std::size_t j = 0; j < values.size(); ++j) {
                const std::size_t i = position + j;
                if (std::fabs(samples[i]) > spikeThreshold && static_cast<double>(i) > firstSecondLimit &&
                    values[j] > varianceThreshold)
                    spikes.set(i);
            }
        });
    }
    return spikes;
}

}  // namespace ictoscan
