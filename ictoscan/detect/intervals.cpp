#include "ictoscan/detect/stages.hpp"

namespace ictoscan {

IntervalList maskToIntervals(const BitVector& mask, const TrackValues& track, SampleTimes times) {
    const std::size_t size = mask.size();
    const auto forEachRun = [&](auto visit) {
        for (std::size_t start = mask.findNextSet(0); start < size;) {
            const std::size_t end = mask.findNextClear(start);
            visit(start, end);
            start = mask.findNextSet(end);
        }
    };
    // Counted first: the list is allocated once, at its size, so that building
    // it holds no second copy (the detector's memory bound counts on it).
    std::size_t count = 0;
    forEachRun([&](std::size_t, std::size_t) { ++count; });
    IntervalList intervals;
    intervals.reserve(count);
    forEachRun([&](std::size_t start, std::size_t end) {
        double sum = 0.0;
        track.forEach(start, end, [&](std::size_t, std::span<const double> values) {
            for (const double v : values) sum += v;
        });
        intervals.push_back({times[start], times[end - 1], sum / static_cast<double>(end - start)});
    });
    return intervals;
}

}  // namespace ictoscan
