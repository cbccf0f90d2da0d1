// Turns frame-major raw converter counts into calibrated, mean-centred
// channel traces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ictoscan/records.hpp"

namespace ictoscan {

// A count becomes (((count - shift) * scale) + offset) / divisor, in that
// order of operations. Both layouts' formulas are this one: the older one
// ((count * scale) + offset) / divisor leaves shift at 0.0, the newer one
// ((count - minDigital) * step) + minAnalog leaves divisor at 1.0, and
// subtracting 0.0 or dividing by 1.0 gives back the very same bits.
struct Conversion {
    double scale = 1.0;
    double offset = 0.0;
    double divisor = 1.0;
    double shift = 0.0;  // last, so that {scale, offset, divisor} still reads as before

    double operator()(double count) const { return (((count - shift) * scale) + offset) / divisor; }
};

// How the counts of a raw dataset are held in memory: 16 bits, signed or not.
enum class CountType { Signed16, Unsigned16 };

// Every converted value a 16-bit count can have, computed by the one formula,
// so that looking a count up gives the very bits converting it would.
class ConvertedCounts {
public:
    ConvertedCounts(const Conversion& conversion, CountType type);
    // Indexed by the count's 16 bits as they lie in memory.
    const double* byBits() const { return values_.data(); }

private:
    std::vector<double> values_;
};

// One channel's counts converted and centred into out (of the same length):
// the mean is the sum of the converted samples in frame order, from 0.0,
// divided by their number.
void centreTrace(std::span<const uint16_t> counts, const ConvertedCounts& converted, std::span<double> out);

// Calls readRaw on the calling thread to get the raw counts (frame-major:
// element f * channels.size() + k is frame f of channel k, at least
// frameCount frames of them), then fills every channel's samples with its
// frameCount converted counts, each trace centred on its mean. The mean is
// the sum of the converted samples in frame order divided by frameCount.
//
// Fresh memory costs about as much to touch for the first time as the raw
// read takes, so helper threads size the traces while readRaw runs; the
// conversion is then spread over the same threads, each channel computed
// alone, so the result is the same for any number of threads. Only readRaw
// can throw; the traces are then left unfilled.
void loadCentredTraces(const std::function<const int16_t*()>& readRaw, int64_t frameCount,
                       const Conversion& conversion, std::vector<ChannelData>& channels);

}  // namespace ictoscan
