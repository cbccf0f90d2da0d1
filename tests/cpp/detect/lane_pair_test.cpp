// Every operation of a lane pair against the scalar expression the stages
// use, bit for bit, in both lanes: signed zeros, infinities, NaN, subnormals
// and ordinary values, in every pairing. The plain pair is what processors
// without SSE2 run, so it is held to the same table here.
//
// A NaN result only has to be NaN: which of two NaN operands an addition
// passes on is not fixed even in scalar code (the compiler may swap the
// operands), and no NaN reaches the detector's results, whose comparisons
// treat every NaN alike and whose variance track reads NaN as 0.
#include "ictoscan/detect/lane_pair.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ictoscan/detect/stages.hpp"
#include "tests/cpp/detect/same_bits.hpp"

namespace ictoscan::kernel {
namespace {

const std::vector<double>& values() {
    static const std::vector<double> v{0.0,
                                       -0.0,
                                       1.0,
                                       -2.5,
                                       1e300,
                                       -1e-310,  // subnormal
                                       0.1,
                                       3.0,
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN(),
                                       -std::numeric_limits<double>::quiet_NaN()};
    return v;
}

double peakOrScalar(double value, double before, double after, double otherwise) {
    return (value > before) & (value > after) ? value : otherwise;
}

bool sameResult(double actual, double expected) {
    return std::isnan(expected) ? std::isnan(actual) : sameBits(actual, expected);
}

template <typename Pair>
void expectLanesAsScalar(Pair pair, double first, double second, const char* what, double a, double b) {
    EXPECT_TRUE(sameResult(pair.first(), first)) << what << " of " << a << ", " << b << " (first lane)";
    EXPECT_TRUE(sameResult(pair.second(), second)) << what << " of " << a << ", " << b << " (second lane)";
}

template <typename Pair>
void checkEveryOperation() {
    for (const double a : values())
        for (const double b : values()) {
            // The second lane holds the operands swapped, so that the lanes differ.
            const Pair x = Pair::load(&a, &b);
            const Pair y = Pair::load(&b, &a);
            expectLanesAsScalar(x + y, a + b, b + a, "+", a, b);
            expectLanesAsScalar(x - y, a - b, b - a, "-", a, b);
            expectLanesAsScalar(x * y, a * b, b * a, "*", a, b);
            expectLanesAsScalar(x / y, a / b, b / a, "/", a, b);
            expectLanesAsScalar(magnitude(x), std::fabs(a), std::fabs(b), "magnitude", a, b);
            expectLanesAsScalar(largerOf(x, y), ictoscan::largerOf(a, b), ictoscan::largerOf(b, a), "largerOf", a, b);
            expectLanesAsScalar(Pair::both(a), a, a, "both", a, b);
            for (const double c : values()) {
                const Pair z = Pair::load(&c, &c);
                expectLanesAsScalar(peakOr(x, y, z, Pair::both(kNoPeak)), peakOrScalar(a, b, c, kNoPeak),
                                    peakOrScalar(b, a, c, kNoPeak), "peakOr", a, b);
            }
        }
    expectLanesAsScalar(Pair(), 0.0, 0.0, "zero", 0.0, 0.0);
}

TEST(LanePairTest, PlainPairIsTheScalarOperations) { checkEveryOperation<PlainLanePair>(); }

TEST(LanePairTest, PairInUseIsTheScalarOperations) { checkEveryOperation<LanePair>(); }

}  // namespace
}  // namespace ictoscan::kernel
