// Bit-for-bit comparisons of detector results: NaN equals NaN of the same
// bits, and 0.0 differs from -0.0, which == would blur.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "ictoscan/records.hpp"

namespace ictoscan {

inline bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

inline bool sameBits(const IntervalList& a, const IntervalList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)) != 0)
            return false;
    return true;
}

inline bool sameBits(const DetectionResult& a, const DetectionResult& b) {
    return sameBits(a.SzTimes, b.SzTimes) && sameBits(a.DischargeTimes, b.DischargeTimes) &&
           sameBits(a.SETimes, b.SETimes);
}

}  // namespace ictoscan
