// Every floating-point sum of m terms from 0.0 lies within (m - 1) u of the
// exact sum of its terms' magnitudes (u the unit roundoff), and a term
// (|v| - mean)^2 within 3u of its exact value; the exact S is the exact
// sum of squares less 2 mean times the exact sum of |v| plus count mean^2.
// The bounds below widen each of these by a margin, so that the rounding of
// their own arithmetic stays inside.
#include "ictoscan/detect/spread_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ictoscan {

std::optional<SpreadBounds> spreadBounds(double absoluteSum, double squareSum, double mean, int64_t count) {
    if (count <= 0 || !std::isfinite(absoluteSum) || !std::isfinite(squareSum) || !std::isfinite(mean))
        return std::nullopt;
    constexpr double kUnit = std::numeric_limits<double>::epsilon() / 2;
    const auto m = static_cast<double>(count);
    // The relative drift of a sum of count terms, each rounded itself.
    const double drift = 1.01 * (m + 4.0) * kUnit;
    const double squaresLow = squareSum * (1.0 - drift);
    const double squaresHigh = squareSum * (1.0 + drift);
    const double absoluteLow = absoluteSum * (1.0 - drift);
    const double absoluteHigh = absoluteSum * (1.0 + drift);
    const double meanSquares = m * mean * mean;
    const double largest = squaresHigh + 2.0 * mean * absoluteHigh + meanSquares;
    const double margin = 8.0 * kUnit * largest;
    const double exactLow = std::max(0.0, squaresLow - 2.0 * mean * absoluteHigh + meanSquares - margin);
    const double exactHigh = squaresHigh - 2.0 * mean * absoluteLow + meanSquares + margin;
    // What the pass's own sum of the rounded terms can be; the division and
    // the root keep the order of their arguments.
    const double sumLow = exactLow * (1.0 - 2.0 * drift);
    const double sumHigh = exactHigh * (1.0 + 2.0 * drift);
    const SpreadBounds bounds{std::sqrt(sumLow / m), std::sqrt(sumHigh / m)};
    if (!std::isfinite(bounds.high)) return std::nullopt;
    return bounds;
}

}  // namespace ictoscan
