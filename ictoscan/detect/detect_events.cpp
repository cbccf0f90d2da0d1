#include "ictoscan/detect/detect_events.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "ictoscan/detect/stages.hpp"

namespace ictoscan {

DetectionResult detectEvents(std::vector<double> samples, double samplingRate, const std::vector<double>& times,
                             bool doAnalysis) {
    if (!doAnalysis || samples.empty() || samples.size() != times.size()) return {};
    // Sample positions are 32-bit throughout.
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return {};
    const auto lengths = workingLengths(samplingRate);
    if (!lengths) return {};
    const auto baseline = findBaselineWindow(samples, times, samplingRate);
    if (!baseline) return {};

    const std::span<const double> x(samples);
    const AbsoluteStats baselineStats = absoluteStats(
        x.subspan(static_cast<std::size_t>(baseline->first), static_cast<std::size_t>(baseline->last - baseline->first + 1)));
    const double spikeThreshold = baselineStats.sd * 6.0 + baselineStats.mean;

    const std::vector<double> track = varianceTrack(x, times, lengths->varianceWindow);
    const double trackThreshold =
        varianceThreshold(baselineVariances(track, times, lengths->halfWindow, *baseline));
    const Positions spikes = confirmSpikes(x, track, spikeThreshold, trackThreshold, lengths->firstSecondLimit);
    if (spikes.empty()) return {};

    const EventMasks masks = buildEventMasks(spikes, samples.size(), *lengths);
    DetectionResult result;
    result.SzTimes = maskToIntervals(masks.seizure, track, times);
    result.DischargeTimes = maskToIntervals(masks.discharge, track, times);
    result.SETimes = maskToIntervals(masks.statusEpilepticus, track, times);
    return result;
}

}  // namespace ictoscan

namespace ictoscan {

DetectionResult detectChannel(std::span<const double> samples, double samplingRate, DetectorWorkspace& workspace) {
    const std::size_t n = samples.size();
    if (workspace.times_.size() != n || workspace.timesRate_ != samplingRate) {
        workspace.times_.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            workspace.times_[i] = static_cast<double>(static_cast<uint64_t>(i)) / samplingRate;
        workspace.timesRate_ = samplingRate;
    }
    workspace.copy_.assign(samples.begin(), samples.end());
    return detectEvents(std::move(workspace.copy_), samplingRate, workspace.times_, true);
}

std::size_t detectorWorkingBytes(std::size_t sampleCount) {
    // The copy, the time list and the variance track (8 bytes a sample each),
    // the spike positions (4 bytes, if every sample were one), six masks of
    // one bit a sample, and the baseline search's per-second maxima.
    constexpr std::size_t kBytesPerSample = 8 + 8 + 8 + 4 + 1;
    constexpr std::size_t kFixed = 1 << 20;
    return sampleCount * kBytesPerSample + kFixed;
}

}  // namespace ictoscan
