// The baseline search tries two-minute windows one second apart, pass after
// pass with a rising peak threshold. Trying each window by scanning it would
// cost a window length per candidate and pass; instead the largest strict
// local maximum inside each candidate's interior is computed from per-second
// pieces of the channel, and the passes only compare those maxima with their
// thresholds. The answer is the same: a window holds a peak at or above the
// threshold exactly when its largest peak is.
//
// No list of the windows' maxima is kept (a 1 Hz channel would need one
// double a sample): a pass finds a quiet window exactly when the smallest
// maximum lies below its threshold, so one sweep finds the smallest and the
// pass, and a second sweep, which stops there, the first quiet window.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "ictoscan/detect/stages.hpp"

namespace ictoscan {
namespace {

// Largest candidate start, from a bound of sixty times the samples of the
// recording's first quarter. Held in 64 bits: for long recordings it exceeds
// 32 bits, and it then lies far beyond the last sample anyway.
std::optional<int64_t> lastCandidateStart(double lastTime, double fs, int32_t baselineLength) {
    const double searchEnd = std::floor(std::floor(lastTime * 0.25) * (60.0 * fs));
    constexpr double kLimit = 9.2e18;  // inside the int64 range, far beyond any recording
    if (!(std::fabs(searchEnd) < kLimit)) return std::nullopt;
    return static_cast<int64_t>(searchEnd) - baselineLength + 1;
}

// visit(k, largest peaks inside window k) for k = 0, 1, ... until it returns
// false, for as many channels side by side as piecePeaks fills peaks for.
//
// The interiors all have length L and start `step` apart, so they are cut into
// segments of `step` samples: interior k covers segments k .. k+q-1 whole and
// the first r samples of segment k+q, with q = L / step and r = L % step.
// Each segment's largest peak is found once, in its head (first r samples) and
// the rest, and a monotone queue per channel keeps the largest of the last q
// segments. A peak is judged against its neighbours, which every window whose
// interior holds the peak also holds.
template <typename Visit>
void forEachWindowPeak(const CandidateWindows& windows, std::size_t channels, const PiecePeaks& piecePeaks,
                       Visit visit) {
    const auto step = static_cast<std::size_t>(windows.step);
    const auto count = static_cast<std::size_t>(windows.count);
    const auto interiorLength = static_cast<std::size_t>(windows.length - 2);
    const std::size_t wholeSegments = interiorLength / step;
    const std::size_t headLength = interiorLength % step;
    const std::size_t segmentCount = count + wholeSegments;
    const auto interiorStart = static_cast<std::size_t>(windows.firstStart) + 1;
    const std::size_t interiorEnd = interiorStart + (count - 1) * step + interiorLength;  // exclusive

    // Pieces are clipped to the union of the interiors.
    const auto peaksIn = [&](std::size_t from, std::size_t to, std::span<double> peaks) {
        to = std::min(to, interiorEnd);
        if (from < to)
            piecePeaks(from, to, peaks);
        else
            std::fill(peaks.begin(), peaks.end(), kNoPeak);
    };
    // Per channel, segments with decreasing largest peaks.
    std::vector<std::deque<std::pair<std::size_t, double>>> recent(channels);
    std::vector<double> head(channels), rest(channels), largest(channels);
    for (std::size_t j = 0; j < segmentCount; ++j) {
        const std::size_t start = interiorStart + j * step;
        peaksIn(start, start + headLength, head);
        if (j >= wholeSegments) {
            const std::size_t k = j - wholeSegments;
            for (std::size_t c = 0; c < channels; ++c) {
                auto& queue = recent[c];
                while (!queue.empty() && queue.front().first < k) queue.pop_front();
                largest[c] = queue.empty() ? kNoPeak : queue.front().second;
                if (headLength > 0) largest[c] = std::max(largest[c], head[c]);
            }
            if (!visit(k, std::span<const double>(largest))) return;
        }
        if (j + 1 == segmentCount) break;  // the last segment only lends its head
        peaksIn(start + headLength, start + step, rest);
        for (std::size_t c = 0; c < channels; ++c) {
            const double segment = std::max(head[c], rest[c]);
            auto& queue = recent[c];
            while (!queue.empty() && queue.back().second <= segment) queue.pop_back();
            queue.emplace_back(j, segment);
        }
    }
}

// The peaks the reference search takes of each piece.
PiecePeaks scannedPiecePeak(std::span<const double> samples) {
    return [samples](std::size_t from, std::size_t to, std::span<double> peaks) {
        peaks[0] = largestLocalPeak(samples.subspan(from - 1, to - from + 2));
    };
}

}  // namespace

AbsoluteStats absoluteStats(std::span<const double> values) {
    const auto count = static_cast<double>(values.size());
    double sum = 0.0;
    for (const double v : values) sum += std::fabs(v);
    const double mean = sum / count;
    double squares = 0.0;
    for (const double v : values) {
        const double deviation = std::fabs(v) - mean;
        squares += deviation * deviation;
    }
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
        for (std::size_t k = 0; k < count; ++k) values[k] = localPeakAt(window.data(), start + k);
        std::fill(values.begin() + static_cast<std::ptrdiff_t>(count),
                  values.begin() + static_cast<std::ptrdiff_t>(width), kNoPeak);
        for (std::size_t half = width / 2; half > 0; half /= 2)
            for (std::size_t k = 0; k < half; ++k) values[k] = largerOf(values[k], values[k + half]);
        largest = largerOf(largest, values[0]);
    }
    return largest;
}

// Only full-length windows are tried when at least one fits: a window cut at
// the last sample is too short to hold a peak and would win an early pass
// over every real two-minute window. A recording too short for any full
// window tries just its first window, cut at the last sample.
std::optional<CandidateWindows> candidateWindows(std::size_t sampleCount, double lastTime, double samplingRate) {
    const auto lengths = workingLengths(samplingRate);
    if (!lengths || sampleCount == 0) return std::nullopt;
    const auto lastStart = lastCandidateStart(lastTime, samplingRate, lengths->baselineLength);
    if (!lastStart) return std::nullopt;
    const auto n = static_cast<int64_t>(sampleCount);
    const int64_t first = lengths->firstStart;
    const int64_t length = lengths->baselineLength;
    if (first > *lastStart) return std::nullopt;
    const int64_t lastFullStart = std::min(*lastStart, n - length);
    if (lastFullStart >= first)
        return CandidateWindows{first, lengths->startStep, (lastFullStart - first) / lengths->startStep + 1, length};
    if (n - 1 > first) return CandidateWindows{first, lengths->startStep, 1, n - first};
    return std::nullopt;
}

void lowestWindowPeaks(const CandidateWindows& windows, const PiecePeaks& piecePeaks, std::span<double> lowest) {
    std::fill(lowest.begin(), lowest.end(), std::numeric_limits<double>::infinity());
    forEachWindowPeak(windows, lowest.size(), piecePeaks, [&](std::size_t, std::span<const double> peaks) {
        for (std::size_t c = 0; c < lowest.size(); ++c) lowest[c] = std::min(lowest[c], peaks[c]);
        return true;
    });
}

double lowestWindowPeak(const CandidateWindows& windows, const PiecePeak& piecePeak) {
    double lowest;
    lowestWindowPeaks(
        windows, [&](std::size_t from, std::size_t to, std::span<double> peaks) { peaks[0] = piecePeak(from, to); },
        std::span<double>(&lowest, 1));
    return lowest;
}

SampleWindow firstQuietWindow(std::span<const double> samples, const CandidateWindows& windows,
                              AbsoluteStats channelStats, double lowestPeak) {
    return firstQuietWindow(scannedPiecePeak(samples), windows, channelStats, lowestPeak);
}

SampleWindow firstQuietWindow(const PiecePeaks& piecePeaks, const CandidateWindows& windows,
                              AbsoluteStats channelStats, double lowestPeak) {
    double factor = 0.5;
    double growth = 1.2;
    // Ends by pass 13 at the latest: the factor then is infinite, so the
    // threshold is infinite or NaN, which no finite peak reaches. An infinite
    // sample makes the channel's statistics NaN from the first pass on.
    for (;;) {
        const double threshold = channelStats.sd * factor + channelStats.mean;
        // NaN thresholds included: then every window is quiet.
        if (!(lowestPeak >= threshold)) {
            std::size_t quiet = 0;
            forEachWindowPeak(windows, 1, piecePeaks, [&](std::size_t k, std::span<const double> peak) {
                quiet = k;
                return peak[0] >= threshold;
            });
            const int64_t start = windows.firstStart + static_cast<int64_t>(quiet) * windows.step;
            return SampleWindow{static_cast<int32_t>(start), static_cast<int32_t>(start + windows.length - 1)};
        }
        factor = factor * growth;
        growth = growth * growth;
    }
}

std::optional<SampleWindow> findBaselineWindow(std::span<const double> samples, std::span<const double> times,
                                               double samplingRate) {
    if (samples.empty() || samples.size() != times.size()) return std::nullopt;
    const auto windows = candidateWindows(samples.size(), times.back(), samplingRate);
    if (!windows) return std::nullopt;
    double lowest;
    lowestWindowPeaks(*windows, scannedPiecePeak(samples), std::span<double>(&lowest, 1));
    return firstQuietWindow(samples, *windows, absoluteStats(samples), lowest);
}

}  // namespace ictoscan
