#include "ictoscan/detect/stages.hpp"

namespace ictoscan {

IntervalList maskToIntervals(const BitVector& mask, std::span<const double> track, std::span<const double> times) {
    const std::size_t size = mask.size();
    IntervalList intervals;
    for (std::size_t start = mask.findNextSet(0); start < size;) {
        const std::size_t end = mask.findNextClear(start);
        double sum = 0.0;
        for (std::size_t i = start; i < end; ++i) sum += track[i];
        intervals.push_back({times[start], times[end - 1], sum / static_cast<double>(end - start)});
        start = mask.findNextSet(end);
    }
    return intervals;
}

}  // namespace ictoscan
