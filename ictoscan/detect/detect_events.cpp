/*
 * Public entry points that all funnel into kernel::detect. detectEvents checks its flag and
 * lengths and gives the kernel fresh local buffers, so nothing outlives the call. detectChannel is
 * detectChannels run on a one-element span. detectChannels cuts the channels into runs of
 * consecutive equal-length channels, at most kDetectorLanes long. It runs each run with the
 * workspace's buffer pairs and writes that run's results and findings into the matching slice of
 * the outputs.
 */
#include "ictoscan/detect/detect_events.hpp"

#include <algorithm>
#include <stdexcept>

#include "ictoscan/detect/detect_kernel.hpp"

namespace ictoscan {

DetectionResult detectEvents(std::vector<double> samples, double samplingRate, const std::vector<double>& times,
                             bool doAnalysis) {
    // A length mismatch gives the same empty result as a disabled analysis, not an error.
    if (!doAnalysis || samples.size() != times.size()) return {};
    std::vector<RunningSums> checkpoints;
    std::vector<double> amplitudes;
    return kernel::detect(samples, samplingRate, SampleTimes(times), {checkpoints, amplitudes});
}

DetectorWorkspace::DetectorWorkspace() = default;
DetectorWorkspace::~DetectorWorkspace() = default;

DetectionResult detectChannel(std::span<const double> samples, double samplingRate, DetectorWorkspace& workspace) {
    return detectChannels(std::span(&samples, 1), samplingRate, workspace)[0];
}

std::vector<DetectionResult> detectChannels(std::span<const std::span<const double>> channels, double samplingRate,
                                            DetectorWorkspace& workspace) {
    return detectChannels(channels, samplingRate, workspace, {});
}

std::vector<DetectionResult> detectChannels(std::span<const std::span<const double>> channels, double samplingRate,
                                            DetectorWorkspace& workspace, std::span<ChannelFindings> findings) {
    // An empty findings span means none are wanted; any other size must match the channel count
    // exactly.
    if (!findings.empty() && findings.size() != channels.size())
        throw std::invalid_argument("one findings record per channel");
    static_assert(kDetectorLanes == 4, "one buffer pair per lane below");
    // Lane i of every group reuses buffer pair i, so the buffers are overwritten group after
    // group.
    const std::array<kernel::SweepBuffers, kDetectorLanes> buffers{{
        {workspace.checkpoints_[0], workspace.amplitudes_[0]},
        {workspace.checkpoints_[1], workspace.amplitudes_[1]},
        {workspace.checkpoints_[2], workspace.amplitudes_[2]},
        {workspace.checkpoints_[3], workspace.amplitudes_[3]},
    }};
    std::vector<DetectionResult> results(channels.size());
    // Lengths 100, 100, 100, 100, 100, 50 give groups [0,4), [4,5) and [5,6). The fifth channel
    // starts a new group because four is the cap, and the sixth because its length differs. No
    // channels give an empty vector.
    for (std::size_t first = 0, last; first < channels.size(); first = last) {
        const std::size_t n = channels[first].size();
        for (last = first + 1; last < channels.size() && last - first < kDetectorLanes && channels[last].size() == n;)
            ++last;
        // The times come from the group's length and the rate, not from the caller.
        kernel::detect(channels.subspan(first, last - first), samplingRate, SampleTimes(n, samplingRate), buffers,
                       std::span(results).subspan(first, last - first),
                       findings.empty() ? findings : findings.subspan(first, last - first));
    }
    return results;
}

std::size_t detectorWorkingBytes(std::size_t sampleCount, std::size_t sideBySide) {
    // A sideBySide of 0 counts as 1, and anything above kDetectorLanes counts as kDetectorLanes.
    return kernel::workingBytes(sampleCount, std::clamp<std::size_t>(sideBySide, 1, kDetectorLanes));
}

}  // namespace ictoscan
