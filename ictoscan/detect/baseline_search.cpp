// The baseline search tries two-minute windows one second apart, pass after
// pass with a rising peak threshold. Trying each window by scanning it would
// cost a window length per candidate and pass; instead the strict local maxima
// of the searched stretch are found once, the largest one inside each
// candidate's interior is computed once for all candidates, and a pass only
// compares those maxima with its threshold. The answer is the same: a window
// holds a peak at or above the threshold exactly when its largest peak is.
#include <algorithm>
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
std::vector<double> interiorPeakMaxima(std::span<const double> samples, const CandidateWindows& windows) {
    const auto step = static_cast<std::size_t>(windows.step);
    const auto count = static_cast<std::size_t>(windows.count);
    const auto interiorLength = static_cast<std::size_t>(windows.length - 2);
    const std::size_t wholeSegments = interiorLength / step;
    const std::size_t headLength = interiorLength % step;
    const std::size_t segmentCount = count + wholeSegments;

    // Peaks of the searched stretch are peaks of every window holding them and
    // their neighbours; positions are relative to the first window's start.
    const auto stretch = samples.subspan(static_cast<std::size_t>(windows.firstStart),
                                         (count - 1) * step + static_cast<std::size_t>(windows.length));
    const Positions peaks = findLocalPeaks(stretch, kNoPeak);

    std::vector<double> segmentMax(segmentCount, kNoPeak);
    std::vector<double> headMax(segmentCount, kNoPeak);
    std::size_t segment = 0;
    std::size_t segmentStart = 0;
    for (const int32_t peak : peaks) {
        const auto offset = static_cast<std::size_t>(peak) - 1;  // from the first interior sample
        while (offset >= segmentStart + step) {
            ++segment;
            segmentStart += step;
        }
        const double value = stretch[static_cast<std::size_t>(peak)];
        segmentMax[segment] = std::max(segmentMax[segment], value);
        if (offset - segmentStart < headLength) headMax[segment] = std::max(headMax[segment], value);
    }

    std::vector<double> maxima = slidingMaxima(segmentMax, wholeSegments, count);
    if (headLength > 0)
        for (std::size_t k = 0; k < count; ++k) maxima[k] = std::max(maxima[k], headMax[k + wholeSegments]);
    return maxima;
}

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

Positions findLocalPeaks(std::span<const double> window, double threshold) {
    if (window.size() < 3) return {};
    // Branch-free: on noise every third sample is a maximum, which a branch
    // would mispredict constantly.
    Positions peaks(window.size() - 2);
    std::size_t found = 0;
    for (std::size_t i = 1; i + 1 < window.size(); ++i) {
        const double value = window[i];
        peaks[found] = static_cast<int32_t>(i);
        found += static_cast<std::size_t>((value > window[i - 1]) & (value > window[i + 1]) & (value >= threshold));
    }
    peaks.resize(found);
    return peaks;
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
