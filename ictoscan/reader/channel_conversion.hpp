// Turns frame-major raw converter counts into calibrated, mean-centred
// channel traces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ictoscan/records.hpp"

namespace ictoscan {

// A count becomes ((count * scale) + offset) / divisor, in that order of
// operations.
struct Conversion {
    double scale = 1.0;
    double offset = 0.0;
    double divisor = 1.0;
};

// Raw counts stored frame-major: element f * channelCount + k is frame f of
// channel k.
struct RawFrames {
    const int16_t* counts = nullptr;
    size_t channelCount = 0;
};

// Appends frames [0, frameCount) of channel k, converted and centred on the
// trace's mean, to channels[k].samples for every channel. Each trace must
// have room reserved for frameCount more samples. The mean is the sum of the
// converted samples in frame order divided by frameCount, so the result is
// the same whatever the number of threads the work is spread over.
void appendCentredTraces(const RawFrames& raw, int64_t frameCount, const Conversion& conversion,
                         std::vector<ChannelData>& channels);

}  // namespace ictoscan
