// The baseline search tries two-minute windows one second apart, pass after
// pass with a rising peak threshold. Trying each window by scanning it would
// cost a window length per candidate and pass; instead the largest strict
// local maximum inside each candidate's interior is computed once for all
// candidates, and a pass only compares those maxima with its threshold. The
// answer is the same: a window holds a peak at or above the threshold exactly
// when its largest peak is.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>

#include "ictoscan/detect/stages.hpp"

namespace ictoscan {
namespace {

constexpr double kNoPeak = -std::numeric_limits<double>::infinity();

// The windows a pass tries, all of one length: `count` windows whose starts
// are `step` apart from `firstStart` on.
struct CandidateWindows {
    int64_t firstStart;
    int64_t step;
    int64_t count;
    int64_t length;
};

// Largest candidate start, from a bound of sixty times the samples of the
// recording's first quarter. Held in 64 bits: for long recordings it exceeds
// 32 bits, and it then lies far beyond the last sample anyway.
std::optional<int64_t> lastCandidateStart(double lastTime, double fs, int32_t baselineLength) {
    const double searchEnd = std::floor(std::floor(lastTime * 0.25) * (60.0 * fs));
    constexpr double kLimit = 9.2e18;  // inside the int64 range, far beyond any recording
    if (!(std::fabs(searchEnd) < kLimit)) return std::nullopt;
    return static_cast<int64_t>(searchEnd) - baselineLength + 1;
}

// Only full-length windows are tried when at least one fits: a window cut at
// the last sample is too short to hold a peak and would win an early pass
// over every real two-minute window. A recording too short for any full
// window tries just its first window, cut at the last sample.
std::optional<CandidateWindows> candidateWindows(int64_t sampleCount, const WorkingLengths& lengths,
                                                 int64_t lastStart) {
    const int64_t first = lengths.firstStart;
    const int64_t length = lengths.baselineLength;
    if (first > lastStart) return std::nullopt;
    const int64_t lastFullStart = std::min(lastStart, sampleCount - length);
    if (lastFullStart >= first)
        return CandidateWindows{first, lengths.startStep, (lastFullStart - first) / lengths.startStep + 1,
                                length};
    if (sampleCount - 1 > first) return CandidateWindows{first, lengths.startStep, 1, sampleCount - first};
    return std::nullopt;
}

// result[k] = max(values[k .. k + width - 1]) for k < count (a monotone queue).
std::vector<double> slidingMaxima(const std::vector<double>& values, std::size_t width, std::size_t count) {
    std::vector<double> maxima(count, kNoPeak);
    if (width == 0) return maxima;
    std::deque<std::size_t> queue;  // indices of decreasing values
    for (std::size_t i = 0; i < count + width - 1; ++i) {
        while (!queue.empty() && values[queue.back()] <= values[i]) queue.pop_back();
        queue.push_back(i);
        if (i + 1 < width) continue;
        const std::size_t k = i + 1 - width;
        while (queue.front() < k) queue.pop_front();
        maxima[k] = values[queue.front()];
    }
    return maxima;
}

// Largest strict local maximum inside each candidate window (first and last
// sample excluded), kNoPeak when there is none.
//
// The interiors all have length L and start `step` apart, so they are cut into
// segments of `step` samples: interior k covers segments k .. k+q-1 whole and
// the first r samples of segment k+q, with q = L / step and r = L % step.
// Each segment's largest peak is found once, in its head (first r samples) and
// the rest. A peak is judged against its neighbours, which every window whose
// interior holds the peak also holds.
std::vector<double> interiorPeakMaxima(std::span<const double> samples, const CandidateWindows& windows) {
    const auto step = static_cast<std::size_t>(windows.step);
    const auto count = static_cast<std::size_t>(windows.count);
    const auto interiorLength = static_cast<std::size_t>(windows.length - 2);
    const std::size_t wholeSegments = interiorLength / step;
    const std::size_t headLength = interiorLength % step;
    const std::size_t segmentCount = count + wholeSegments;
    const auto interiorStart = static_cast<std::size_t>(windows.firstStart) + 1;
    const std::size_t interiorEnd = interiorStart + (count - 1) * step + interiorLength;  // exclusive

    // Peaks at positions [from, to), clipped to the union of the interiors.
    const auto largestPeakIn = [&](std::size_t from, std::size_t to) {
        to = std::min(to, interiorEnd);
        if (from >= to) return kNoPeak;
        return largestLocalPeak(samples.subspan(from - 1, to - from + 2));
    };
    std::vector<double> segmentMax(segmentCount);
    std::vector<double> headMax(segmentCount);
    for (std::size_t j = 0; j < segmentCount; ++j) {
        const std::size_t start = interiorStart + j * step;
        headMax[j] = largestPeakIn(start, start + headLength);
        segmentMax[j] = std::max(headMax[j], largestPeakIn(start + headLength, start + step));
    }

    std::vector<double> maxima = slidingMaxima(segmentMax, wholeSegments, count);
    if (headLength > 0)
        for (std::size_t k = 0; k < count; ++k) maxima[k] = std::max(maxima[k], headMax[k + wholeSegments]);
    return maxima;
}

double peakValue(std::span<const double> window, std::size_t i) {
    const double value = window[i];
    return (value > window[i - 1]) & (value > window[i + 1]) ? value : kNoPeak;
}

double largerOf(double a, double b) { return a < b ? b : a; }

}  // namespace

AbsoluteStats absoluteStats(std::span<const double> values) {
    const auto count = static_cast<double>(values.size());
    double sum = 0.0;
    for (const double v : values) sum += std::fabs(v);
    const double mean = sum / count;
    double squares = 0.0;
    for (const double v : values) squares += std::pow(std::fabs(v) - mean, 2.0);
    return {mean, std::sqrt(squares / count)};
}

double largestLocalPeak(std::span<const double> window) {
    // Per block, one loop writes every position's peak value and others halve
    // the block pairwise: all of them compile to vector compares and maxima,
    // where a single running maximum would branch on every sample.
    constexpr std::size_t kBlock = 256;
    std::array<double, kBlock> values;
    double largest = kNoPeak;
    for (std::size_t start = 1; start + 1 < window.size(); start += kBlock) {
        const std::size_t count = std::min(kBlock, window.size() - 1 - start);
        const std::size_t width = std::bit_ceil(count);
        for (std::size_t k = 0; k < count; ++k) values[k] = peakValue(window, start + k);
        std::fill(values.begin() + static_cast<std::ptrdiff_t>(count),
                  values.begin() + static_cast<std::ptrdiff_t>(width), kNoPeak);
        for (std::size_t half = width / 2; half > 0; half /= 2)
            for (std::size_t k = 0; k < half; ++k) values[k] = largerOf(values[k], values[k + half]);
        largest = largerOf(largest, values[0]);
    }
    return largest;
}

std::optional<SampleWindow> findBaselineWindow(std::span<const double> samples, std::span<const double> times,
                                               double samplingRate) {
    const auto lengths = workingLengths(samplingRate);
    if (!lengths || samples.empty() || samples.size() != times.size()) return std::nullopt;
    const auto lastStart = lastCandidateStart(times.back(), samplingRate, lengths->baselineLength);
    if (!lastStart) return std::nullopt;
    const auto windows = candidateWindows(static_cast<int64_t>(samples.size()), *lengths, *lastStart);
    if (!windows) return std::nullopt;

    const std::vector<double> peakMaxima = interiorPeakMaxima(samples, *windows);
    const AbsoluteStats stats = absoluteStats(samples);
    double factor = 0.5;
    double growth = 1.2;
    // Ends by pass 13 at the latest: the factor then is infinite, so the
    // threshold is infinite or NaN, which no finite peak reaches. An infinite
    // sample makes the channel's statistics NaN from the first pass on.
    for (;;) {
        const double threshold = stats.sd * factor + stats.mean;
        for (std::size_t k = 0; k < peakMaxima.size(); ++k) {
            if (!(peakMaxima[k] >= threshold)) {
                const int64_t start = windows->firstStart + static_cast<int64_t>(k) * windows->step;
                return SampleWindow{static_cast<int32_t>(start), static_cast<int32_t>(start + windows->length - 1)};
            }
        }
        factor = factor * growth;
        growth = std::pow(growth, 2.0);
    }
}

}  // namespace ictoscan
