// The detector as its stages chain, each stage run whole over the channel:
// the readable reference the fused kernel must match, and the old path the
// benchmark measures beside it.
#pragma once

#include <span>
#include <vector>

#include "ictoscan/detect/stages.hpp"
#include "ictoscan/records.hpp"

namespace ictoscan::reference {

inline DetectionResult detectByStages(std::span<const double> x, double fs, const std::vector<double>& times) {
    if (x.empty() || x.size() != times.size()) return {};
    const auto lengths = workingLengths(fs);
    if (!lengths) return {};
    const auto baseline = findBaselineWindow(x, times, fs);
    if (!baseline) return {};

    const AbsoluteStats baselineStats = absoluteStats(x.subspan(
        static_cast<std::size_t>(baseline->first), static_cast<std::size_t>(baseline->last - baseline->first + 1)));
    const double spikeThreshold = baselineStats.sd * 6.0 + baselineStats.mean;

    const std::vector<double> track = varianceTrack(x, times, lengths->varianceWindow);
    const double trackThreshold =
        varianceThreshold(baselineVariances(track, times, lengths->halfWindow, *baseline));
    const BitVector spikes =
        confirmSpikes(x, StoredTrack(track), stretchAmplitudes(x), spikeThreshold, trackThreshold, lengths->firstSecondLimit);
    if (spikes.findNextSet(0) == spikes.size()) return {};

    const EventMasks masks = buildEventMasks(spikes, *lengths);
    return {maskToIntervals(masks.seizure, StoredTrack(track), times),
            maskToIntervals(masks.discharge, StoredTrack(track), times),
            maskToIntervals(masks.statusEpilepticus, StoredTrack(track), times)};
}

}  // namespace ictoscan::reference
