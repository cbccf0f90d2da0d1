// The bounds of the spread of |x| against the spread itself, summed as the
// detector sums it: they must hold it on values whose sums round at every
// step, and be narrow enough to decide thresholds.
#include "ictoscan/detect/spread_bounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ictoscan/detect/stages.hpp"

namespace ictoscan {
namespace {

// The sums one pass takes beside the mean: of |v| and of v * v, in order.
struct PassSums {
    double absolute = 0.0;
    double squares = 0.0;
};
PassSums sumsOf(const std::vector<double>& values) {
    PassSums sums;
    for (const double v : values) {
        sums.absolute += std::fabs(v);
        sums.squares += v * v;
    }
    return sums;
}

struct SpreadCase {
    std::string name;
    std::size_t count;
    std::function<double(std::mt19937_64&)> value;
    double widest;  // the largest (high - low) / spread expected
};

class SpreadBoundsTest : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(SpreadBoundsTest, HoldTheSpreadNarrowly) {
    const SpreadCase& c = GetParam();
    std::mt19937_64 rng(20261217);
    for (int round = 0; round < 20; ++round) {
        std::vector<double> values(c.count);
        for (double& v : values) v = c.value(rng);
        const PassSums sums = sumsOf(values);
        const AbsoluteStats stats = absoluteStats(values);
        ASSERT_EQ(stats.mean, sums.absolute / static_cast<double>(c.count));
        const auto bounds = spreadBounds(sums.absolute, sums.squares, stats.mean, static_cast<int64_t>(c.count));
        ASSERT_TRUE(bounds);
        EXPECT_LE(bounds->low, stats.sd) << "round " << round;
        EXPECT_GE(bounds->high, stats.sd) << "round " << round;
        EXPECT_LE(bounds->high - bounds->low, c.widest * stats.sd) << "round " << round;
    }
}

std::normal_distribution<double> gauss(0.0, 1.0);

INSTANTIATE_TEST_SUITE_P(
    Values, SpreadBoundsTest,
    ::testing::Values(
        SpreadCase{"noise", 200000, [](std::mt19937_64& r) { return 37.1 * gauss(r); }, 1e-8},
        // |x| far from 0 and close together: the sums cancel to a small spread.
        SpreadCase{"offset", 200000, [](std::mt19937_64& r) { return 1000.0 + 0.25 * gauss(r); }, 1e-2},
        SpreadCase{"spikes", 100000,
                   [](std::mt19937_64& r) { return (r() % 500 == 0 ? 4000.0 : 0.0) + 3.0 * gauss(r); }, 1e-8},
        SpreadCase{"counts", 100000, [](std::mt19937_64& r) { return 0.3183 * std::round(20.0 * gauss(r)) - 0.011; },
                   1e-8},
        SpreadCase{"two", 2, [](std::mt19937_64& r) { return gauss(r); }, 1e-9}),
    [](const auto& info) { return info.param.name; });

TEST(SpreadBounds, ConstantValuesHoldZero) {
    const std::vector<double> values(1000, 0.1);
    const PassSums sums = sumsOf(values);
    const AbsoluteStats stats = absoluteStats(values);
    const auto bounds = spreadBounds(sums.absolute, sums.squares, stats.mean, 1000);
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->low, 0.0);
    EXPECT_GE(bounds->high, stats.sd);
}

TEST(SpreadBounds, NoBoundsWithoutFiniteSums) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(spreadBounds(nan, 1.0, nan, 10));
    EXPECT_FALSE(spreadBounds(inf, inf, inf, 10));
    EXPECT_FALSE(spreadBounds(1e300, inf, 1e299, 10));  // squares past the largest double
    EXPECT_FALSE(spreadBounds(1.0, 1.0, 1.0, 0));
}

}  // namespace
}  // namespace ictoscan
