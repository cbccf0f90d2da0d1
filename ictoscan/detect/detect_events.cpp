#include "ictoscan/detect/detect_events.hpp"

#include <cstdint>
#include <limits>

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
