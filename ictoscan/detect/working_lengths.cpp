/*
 * Derives the detector's lengths in samples from the sampling rate, and returns nothing for rates
 * that are not finite, are below 1 Hz, or are so high that the longest length would not fit a
 * 32-bit count.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include "ictoscan/detect/stages.hpp"

namespace ictoscan {
namespace {

// Converts toward zero, so positive lengths round down.
int32_t truncated(double value) { return static_cast<int32_t>(value); }

}  // namespace

std::optional<WorkingLengths> workingLengths(double samplingRate) {
    const double fs = samplingRate;
    if (!std::isfinite(fs) || fs < 1.0) return std::nullopt;
    // The status-epilepticus length is the longest of all; when it fits, so
    // does every other.
    if (!(std::ceil(300.0 * fs) <= std::numeric_limits<int32_t>::max())) return std::nullopt;

    // Twice a whole number, so it is always even and halfWindow is exact: 250.5 Hz gives 502
    // samples and a half of 251.
    const int32_t varianceWindow = truncated(2.0 * std::ceil(fs));
    return WorkingLengths{
        .firstStart = truncated(std::ceil(15.0 * fs)),
        .startStep = truncated(std::floor(fs)),
        .baselineLength = truncated(std::ceil(60.0 * fs + 60.0 * fs)),
        .varianceWindow = varianceWindow,
        .halfWindow = varianceWindow / 2,
        .firstSecondLimit = (fs + fs) * 0.5,
        .dischargeGap = truncated(std::ceil(fs + fs)),
        .seizureMinLength = truncated(10.0 * fs),
        .extensionReach = truncated(std::ceil(10.0 * fs)),
        .seGap = truncated(25.0 * fs),
        .seMinLength = truncated(std::ceil(300.0 * fs)),
    };
}

}  // namespace ictoscan
