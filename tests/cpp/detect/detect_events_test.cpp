// Whole channels through detectEvents. At fs = 8 the variance window is 16
// samples, so on a signal of zeros and unit spikes every variance, and every
// sum of variances below, is exact: the expected intervals are compared bit
// for bit. Lengths at fs = 8: first baseline window [120, 1079], discharge gap
// 16, seizure 80, extension reach 80, status-epilepticus gap 200 and length
// 2400.
#include "ictoscan/detect/detect_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/detect/literal_detector.hpp"
#include "tests/cpp/detect/sample_times.hpp"

namespace ictoscan {
namespace {

constexpr double kFs = 8.0;
constexpr std::size_t kHalfWindow = 8;

struct Run {
    std::size_t first;
    std::size_t last;
};

// Variance of the 16 samples around i, two-pass, 0 where the window does not fit.
double windowVariance(const std::vector<double>& x, std::size_t i) {
    if (i + 1 < kHalfWindow || i + kHalfWindow >= x.size()) return 0.0;
    const std::size_t from = i + 1 - kHalfWindow;
    double sum = 0.0;
    for (std::size_t k = from; k <= i + kHalfWindow; ++k) sum += x[k];
    const double mean = sum / 16.0;
    double squares = 0.0;
    for (std::size_t k = from; k <= i + kHalfWindow; ++k) squares += (x[k] - mean) * (x[k] - mean);
    return squares / 16.0;
}

IntervalList intervalsOf(const std::vector<Run>& runs, const std::vector<double>& x) {
    IntervalList intervals;
    for (const Run& run : runs) {
        double sum = 0.0;
        for (std::size_t i = run.first; i <= run.last; ++i) sum += windowVariance(x, i);
        intervals.push_back({static_cast<double>(run.first) / kFs, static_cast<double>(run.last) / kFs,
                             sum / static_cast<double>(run.last - run.first + 1)});
    }
    return intervals;
}

std::vector<std::size_t> every(std::size_t first, std::size_t last, std::size_t step) {
    std::vector<std::size_t> spikes;
    for (std::size_t p = first; p <= last; p += step) spikes.push_back(p);
    return spikes;
}

std::vector<std::size_t> operator+(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ChannelCase {
    std::string name;
    std::size_t n;
    double background;
    std::vector<std::size_t> spikes;  // alternately +1 and -1 above the background
    std::vector<Run> seizure;
    std::vector<Run> discharge;
    std::vector<Run> statusEpilepticus;
};

class DetectEventsTest : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(DetectEventsTest, ExactIntervals) {
    const ChannelCase& c = GetParam();
    std::vector<double> x(c.n, c.background);
    std::vector<std::size_t> spikes = c.spikes;
    std::sort(spikes.begin(), spikes.end());
    spikes.erase(std::unique(spikes.begin(), spikes.end()), spikes.end());
    for (std::size_t j = 0; j < spikes.size(); ++j) x[spikes[j]] += j % 2 == 0 ? 1.0 : -1.0;

    const DetectionResult result = detectEvents(x, kFs, timesFor(c.n, kFs), true);
    EXPECT_EQ(result.SzTimes, intervalsOf(c.seizure, x));
    EXPECT_EQ(result.DischargeTimes, intervalsOf(c.discharge, x));
    EXPECT_EQ(result.SETimes, intervalsOf(c.statusEpilepticus, x));
}

INSTANTIATE_TEST_SUITE_P(
    Fs8, DetectEventsTest,
    ::testing::Values(
        ChannelCase{"Constant", 2000, 3.0, {}, {}, {}, {}},
        ChannelCase{"OneSpike", 2000, 0.0, {1500}, {}, {}, {}},
        // Gaps 10, 10, 16 link; the last spike is 17 samples on and stays alone.
        ChannelCase{"DischargeTrain", 2000, 0.0, {1200, 1210, 1220, 1236, 1253}, {}, {{1200, 1236}}, {}},
        // The seizure ends at 1300; discharge at 1370 lies within reach and
        // joins it; the next, 81 samples after 1380, stays discharge.
        ChannelCase{"SeizureWithExtension", 2000, 0.0, every(1200, 1300, 10) + every(1370, 1380, 10) +
                                                          every(1461, 1471, 10),
                    {{1200, 1380}}, {{1461, 1471}}, {}},
        ChannelCase{"StatusEpilepticusHoldingASeizure", 5000, 0.0,
                    every(1200, 3700, 100) + every(2000, 2100, 10) + every(4000, 4010, 10) + every(4300, 4400, 10),
                    {{4300, 4400}}, {{4000, 4010}}, {{1200, 3700}}}),
    [](const auto& info) { return info.param.name; });

struct EmptyCase {
    std::string name;
    std::size_t samples;
    std::size_t times;
    double fs;
    bool doAnalysis;
};

class NothingToDetectTest : public ::testing::TestWithParam<EmptyCase> {};

// A seizure that would be found in a well-formed call.
TEST_P(NothingToDetectTest, EmptyResult) {
    const EmptyCase& c = GetParam();
    std::vector<double> x(c.samples, 0.0);
    for (std::size_t p = 1200; p <= 1300 && p < x.size(); p += 10) x[p] = 1.0;
    const DetectionResult result = detectEvents(x, c.fs, timesFor(c.times, c.fs), c.doAnalysis);
    EXPECT_TRUE(result.SzTimes.empty());
    EXPECT_TRUE(result.DischargeTimes.empty());
    EXPECT_TRUE(result.SETimes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NothingToDetectTest,
    ::testing::Values(EmptyCase{"AnalysisOff", 2000, 2000, kFs, false}, EmptyCase{"NoSamples", 0, 0, kFs, true},
                      EmptyCase{"NoTimes", 2000, 0, kFs, true}, EmptyCase{"OneTimeShort", 2000, 1999, kFs, true},
                      EmptyCase{"BelowOneHertz", 2000, 2000, 0.5, true},
                      EmptyCase{"RateNotANumber", 2000, 2000, std::numeric_limits<double>::quiet_NaN(), true},
                      EmptyCase{"RateTooHighFor32Bits", 2000, 2000, 1e7, true},
                      EmptyCase{"NoBaselineWindow", 121, 121, kFs, true}),
    [](const auto& info) { return info.param.name; });

// Noise under the spikes: every variance and every sum of them now rounds,
// so the means must come from the running sums in their order. The runs are
// those of SeizureWithExtension.
TEST(DetectEventsTest, NoisyBaseline) {
    std::vector<double> x(2000);
    std::mt19937_64 rng(17);
    std::normal_distribution<double> noise(0.0, 0.01);
    for (double& v : x) v = noise(rng);
    const std::vector<std::size_t> spikes = every(1200, 1300, 10) + every(1370, 1380, 10) + every(1461, 1471, 10);
    for (std::size_t j = 0; j < spikes.size(); ++j) x[spikes[j]] += j % 2 == 0 ? 1.0 : -1.0;

    // Moving variance k belongs to the sample before its window's centre.
    const std::vector<double> variances = literal::movingVariances(x, 2 * kHalfWindow);
    const auto intervalOf = [&](std::size_t first, std::size_t last) {
        double sum = 0.0;
        for (std::size_t i = first; i <= last; ++i) sum += variances[i + 1 - kHalfWindow];
        return Interval{static_cast<double>(first) / kFs, static_cast<double>(last) / kFs,
                        sum / static_cast<double>(last - first + 1)};
    };
    const DetectionResult result = detectEvents(x, kFs, timesFor(x.size(), kFs), true);
    EXPECT_EQ(result.SzTimes, (IntervalList{intervalOf(1200, 1380)}));
    EXPECT_EQ(result.DischargeTimes, (IntervalList{intervalOf(1461, 1471)}));
    EXPECT_EQ(result.SETimes, IntervalList{});
}

TEST(DetectEventsTest, WellFormedCallOfTheEmptyCasesFindsTheSeizure) {
    std::vector<double> x(2000, 0.0);
    for (std::size_t p = 1200; p <= 1300; p += 10) x[p] = 1.0;
    EXPECT_EQ(detectEvents(x, kFs, timesFor(x.size(), kFs), true).SzTimes.size(), 1u);
}

}  // namespace
}  // namespace ictoscan
