// The detector fused into two passes over the channel plus short stretches,
// run on several channels side by side; detect_kernel.cpp says why it is
// shaped as it is. detectEvents, detectChannel and detectChannels are thin
// wrappers of kernel::detect; the pieces are declared here so that the tests
// can hold each against the stage it replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ictoscan/detect/detect_events.hpp"
#include "ictoscan/detect/stages.hpp"
#include "ictoscan/records.hpp"

namespace ictoscan::kernel {

// The variance track worked out on demand from the running sums of window 0
// and of the window closing each stretch of kStretchLength samples after the
// first window: a range is recomputed from the last checkpoint before it (less
// than kStretchLength updates away) by the very update that produced the
// checkpoints, so every value equals the stored track's to the bit.
class RecomputedTrack final : public TrackValues {
public:
    // offset: the track position of moving variance 0 (see trackOffset).
    RecomputedTrack(std::span<const double> samples, int32_t varianceWindow, std::size_t offset,
                    std::span<const RunningSums> checkpoints);
    void forEach(std::size_t first, std::size_t last, const Visit& visit) const override;
    // The running sums of moving-variance window k (track position offset + k).
    RunningSums windowSums(std::size_t k) const;

private:
    std::span<const double> samples_;
    std::size_t window_;
    std::size_t offset_;
    std::size_t windowCount_;
    std::span<const RunningSums> checkpoints_;
};

// The most channels the kernel runs side by side.
inline constexpr std::size_t kLanes = kDetectorLanes;

// What the two passes over the whole channel learn.
struct ChannelSweep {
    AbsoluteStats stats;      // as absoluteStats(samples) gives them
    double lowestWindowPeak;  // as lowestWindowPeak gives it
};

// What pass 1 leaves for later: the checkpoints of RecomputedTrack and the
// largest |x| of every stretch (see stretchAmplitudes). Storage reused from
// call to call.
struct SweepBuffers {
    std::vector<RunningSums>& checkpoints;
    std::vector<double>& amplitudes;
};

// Both passes over 1 to kLanes channels of the same length side by side, with
// buffers and a sweep for each; windows and varianceWindow are the channels'.
void sweepChannels(std::span<const std::span<const double>> channels, const CandidateWindows& windows,
                   int32_t varianceWindow, std::span<const SweepBuffers> buffers, std::span<ChannelSweep> sweeps);

// Both passes over one channel.
ChannelSweep sweepChannel(std::span<const double> samples, const CandidateWindows& windows, int32_t varianceWindow,
                          SweepBuffers buffers);

// What the spike search needs of a channel's baseline.
struct BaselineLevels {
    double spike;     // the amplitude a spike must exceed: six standard deviations above the mean |x|
    double variance;  // what the moving variance around a spike must exceed (VarianceThresholdSums)
};

// The levels of 1 to kLanes channels side by side, from each channel's
// baseline window (all of one length) and its variance track (positions
// trackOffset + k for moving variance k): as absoluteStats of the window and
// varianceThreshold of the window's baseline variances give them.
void baselineLevels(std::span<const std::span<const double>> channels, std::span<const SampleWindow> baselines,
                    std::span<const RecomputedTrack> tracks, std::size_t trackOffset, const WorkingLengths& lengths,
                    SampleTimes times, std::span<BaselineLevels> levels);

// The detector on 1 to kLanes channels of times.size() samples each, side by
// side, with buffers and a result for each: every result is the one the
// channel gets alone. A result stays empty when nothing can be detected. With
// findings (one per channel), each channel's baseline window and confirmed
// spikes go there too.
void detect(std::span<const std::span<const double>> channels, double samplingRate, SampleTimes times,
            std::span<const SweepBuffers> buffers, std::span<DetectionResult> results,
            std::span<ChannelFindings> findings = {});

// The detector on one channel.
DetectionResult detect(std::span<const double> samples, double samplingRate, SampleTimes times, SweepBuffers buffers);

// Upper bound of the heap detect holds at its peak for `channels` channels
// side by side, the buffers included.
std::size_t workingBytes(std::size_t sampleCount, std::size_t channels);

}  // namespace ictoscan::kernel
