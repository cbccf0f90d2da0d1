// The detector as its stages chain, each stage run whole over the channel:
// the readable reference the fused kernel must match, and the old path the
// benchmark measures beside it.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "ictoscan/detect/stages.hpp"
#include "ictoscan/records.hpp"

namespace ictoscan::reference {

// What the stages find before the masks: the baseline window, the variance
// track and the confirmed spikes; nullopt when the channel offers no baseline.
struct StageFindings {
    SampleWindow baseline;
    std::vector<double> track;
    BitVector spikes;
};

inline std::optional<StageFindings> findingsByStages(std::span<const double> x, double fs,
                                                     const std::vector<double>& times, const WorkingLengths& lengths) {
    const auto baseline = findBaselineWindow(x, times, fs);
    if (!baseline) return std::nullopt;

    const AbsoluteStats baselineStats = absoluteStats(x.subspan(
        static_cast<std::size_t>(baseline->first), static_cast<std::size_t>(baseline->last - baseline->first + 1)));
    const double spikeThreshold = baselineStats.sd * 6.0 + baselineStats.mean;

    std::vector<double> track = varianceTrack(x, times, lengths.varianceWindow);
    const double trackThreshold =
        varianceThreshold(baselineVariances(track, times, lengths.halfWindow, *baseline));
    BitVector spikes =
        confirmSpikes(x, StoredTrack(track), stretchAmplitudes(x), spikeThreshold, trackThreshold, lengths.firstSecondLimit);
    return StageFindings{*baseline, std::move(track), std::move(spikes)};
}

inline DetectionResult detectByStages(std::span<const double> x, double fs, const std::vector<double>& times) {
    if (x.empty() || x.size() != times.size()) return {};
    const auto lengths = workingLengths(fs);
    if (!lengths) return {};
    const auto found = findingsByStages(x, fs, times, *lengths);
    if (!found) return {};
    const BitVector& spikes = found->spikes;
    if (spikes.findNextSet(0) == spikes.size()) return {};

    const EventMasks masks = buildEventMasks(spikes, *lengths);
    const StoredTrack track(found->track);
    return {maskToIntervals(masks.seizure, track, times), maskToIntervals(masks.discharge, track, times),
            maskToIntervals(masks.statusEpilepticus, track, times)};
}

}  // namespace ictoscan::reference
