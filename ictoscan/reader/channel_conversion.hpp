// Turns frame-major raw converter counts into calibrated, mean-centred
// channel traces.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Fills every channel's empty samples with its frameCount converted counts
// from raw (frame-major: element f * channels.size() + k is frame f of
// channel k, at least frameCount frames of them), each trace centred on its
// mean: the sum of the converted samples in frame order, from 0.0, divided by
// frameCount.
//
// Spread over parallel::threadsFor threads by channel, each channel computed
// alone, so the result is the same for any number of threads. A sample's
// first write is its final value: the traces' fresh memory is first touched
// by the conversion itself, never filled with zeros before.
void fillCentredTraces(const int16_t* raw, int64_t frameCount, const Conversion& conversion,
                       std::vector<ChannelData>& channels);

}  // namespace ictoscan
