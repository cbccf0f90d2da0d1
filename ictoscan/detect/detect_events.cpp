#include "ictoscan/detect/detect_events.hpp"

#include <cstdint>
#include <limits>

#include "ictoscan/detect/stages.hpp"

namespace ictoscan {
namespace {

struct VarianceStage {
    std::vector<double> track;
    double threshold;
};

// The moving variances are needed only until the track and the threshold are
// taken from them.
VarianceStage varianceStage(std::span<const double> samples, std::span<const double> times,
                            const WorkingLengths& lengths, SampleWindow baseline) {
    const std::vector<double> movingVar = movingVariance(samples, lengths.varianceWindow);
    return {varianceTrack(movingVar, times, lengths.halfWindow),
            varianceThreshold(baselineVariances(movingVar, times, lengths.halfWindow, baseline))};
}

}  // namespace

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

    const VarianceStage variance = varianceStage(x, times, *lengths, *baseline);
    const Positions spikes =
        confirmSpikes(x, variance.track, spikeThreshold, variance.threshold, lengths->firstSecondLimit);
    if (spikes.empty()) return {};

    const EventMasks masks = buildEventMasks(spikes, samples.size(), *lengths);
    DetectionResult result;
    result.SzTimes = maskToIntervals(masks.seizure, variance.track, times);
    result.DischargeTimes = maskToIntervals(masks.discharge, variance.track, times);
    result.SETimes = maskToIntervals(masks.statusEpilepticus, variance.track, times);
    return result;
}

}  // namespace ictoscan
