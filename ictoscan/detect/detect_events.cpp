#include "ictoscan/detect/detect_events.hpp"

#include "ictoscan/detect/detect_kernel.hpp"

namespace ictoscan {

DetectionResult detectEvents(std::vector<double> samples, double samplingRate, const std::vector<double>& times,
                             bool doAnalysis) {
    if (!doAnalysis || samples.size() != times.size()) return {};
    std::vector<RunningSums> checkpoints;
    std::vector<double> amplitudes;
    return kernel::detect(samples, samplingRate, SampleTimes(times), {checkpoints, amplitudes});
}

DetectorWorkspace::DetectorWorkspace() = default;
DetectorWorkspace::~DetectorWorkspace() = default;

DetectionResult detectChannel(std::span<const double> samples, double samplingRate, DetectorWorkspace& workspace) {
    return kernel::detect(samples, samplingRate, SampleTimes(samples.size(), samplingRate),
                          {workspace.checkpoints_, workspace.amplitudes_});
}

std::size_t detectorWorkingBytes(std::size_t sampleCount) { return kernel::workingBytes(sampleCount); }

}  // namespace ictoscan
