// Bounds of absoluteStats' spread from sums that one pass over the values can
// take: the spread proper needs the mean of |x| before its own pass, so a
// stage that only compares thresholds built from it can often be decided a
// pass earlier, at both ends of the bounds at once.
#pragma once

#include <cstdint>
#include <optional>

namespace ictoscan {

// Values the spread sqrt(S / count) can take, S = (|v[0]| - mean)^2 + ...
// summed from 0.0 in ascending order: low <= spread <= high, where each end
// is itself computed as sqrt(bound / count).
struct SpreadBounds {
    double low;
    double high;
};

// From the values' sum of |v| and sum of v * v, each summed from 0.0 in
// ascending order, and mean = absoluteSum / count as the detector takes it.
// nullopt where a sum is not finite (a NaN or infinite value, or squares past
// the largest double): the spread is then to be taken whole.
std::optional<SpreadBounds> spreadBounds(double absoluteSum, double squareSum, double mean, int64_t count);

}  // namespace ictoscan
