// The detector fused into two passes over the channel plus short stretches;
// detect_kernel.cpp says why it is shaped as it is. detectEvents and
// detectChannel are thin wrappers of kernel::detect; the pieces are declared
// here so that the tests can hold each against the stage it replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ictoscan/detect/stages.hpp"
#include "ictoscan/records.hpp"

namespace ictoscan::kernel {

// The running sums of every kCheckpointSpacing-th moving-variance window are
// kept; any track value is then at most this many updates away.
constexpr std::size_t kCheckpointSpacing = 512;

// The variance track worked out on demand: a stretch is recomputed from the
// last checkpoint before it by the very update that produced the checkpoints,
// so every value equals the stored track's to the bit.
class RecomputedTrack final : public TrackValues {
public:
    // offset: the track position of moving variance 0 (see trackOffset).
    RecomputedTrack(std::span<const double> samples, int32_t varianceWindow, std::size_t offset,
                    std::span<const RunningSums> checkpoints);
    void forEach(std::size_t first, std::size_t last, const Visit& visit) const override;

private:
    std::span<const double> samples_;
    std::size_t window_;
    std::size_t offset_;
    std::size_t windowCount_;
    std::span<const RunningSums> checkpoints_;
};

// What the two passes over the whole channel learn.
struct ChannelSweep {
    AbsoluteStats stats;      // as absoluteStats(samples) gives them
    double lowestWindowPeak;  // as lowestWindowPeak gives it
};

// Both passes; the first also leaves the running sums of moving-variance
// windows 0, kCheckpointSpacing, 2 kCheckpointSpacing, ... in checkpoints.
ChannelSweep sweepChannel(std::span<const double> samples, const CandidateWindows& windows, int32_t varianceWindow,
                          std::vector<RunningSums>& checkpoints);

// The detector on one channel; checkpoints is storage reused from call to
// call. Empty when nothing can be detected.
DetectionResult detect(std::span<const double> samples, double samplingRate, SampleTimes times,
                       std::vector<RunningSums>& checkpoints);

// Upper bound of the heap detect holds at its peak, checkpoints included.
std::size_t workingBytes(std::size_t sampleCount);

}  // namespace ictoscan::kernel
