/*
 * Checks findBaselineWindow, which picks a baseline window from a channel's samples, times and
 * rate. Fixed cases pin where the first window falls at 1 kHz and at 1 Hz, which short recordings
 * get a window cut at their last sample, which rates get none, and how a peak exactly at its own
 * threshold is treated. A random comparison then requires the same window as
 * literal::baselineSearch and counts each kind of outcome, so that all of them are seen to occur.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "ictoscan/detect/stages.hpp"
#include "tests/cpp/detect/literal_baseline_search.hpp"
#include "tests/cpp/detect/sample_times.hpp"

namespace ictoscan {
namespace {

// The channel is constant, so the result shows only where windows may lie, not which ones are
// quiet.
std::optional<SampleWindow> searchConstant(std::size_t n, double fs) {
    return findBaselineWindow(std::vector<double>(n, 1.5), timesFor(n, fs), fs);
}

TEST(FindBaselineWindowTest, FirstWindowAt1kHz) {
    // At 1 kHz the start and the length are the 1 Hz values of 15 and 120 times the rate: 15000 +
    // 120000 - 1 = 134999.
    EXPECT_EQ(searchConstant(200000, 1000.0), (SampleWindow{15000, 134999}));
}

struct LengthCase {
    std::size_t n;
    std::optional<SampleWindow> expected;
};

class RecordingLengthTest : public ::testing::TestWithParam<LengthCase> {};

// At fs = 1 the first window starts at 15 and is 120 samples long. Shorter
// recordings try only the first window, cut at the last sample.
TEST_P(RecordingLengthTest, FirstWindowCutOnlyWhenNoFullOneFits) {
    EXPECT_EQ(searchConstant(GetParam().n, 1.0), GetParam().expected);
}

// With n = 17 the window is cut to [15, 16]. n = 135 is the first length that holds the full [15,
// 134], and more samples do not move it. A window holding only sample 15 (n = 16) is not returned.
INSTANTIATE_TEST_SUITE_P(Fs1, RecordingLengthTest,
                         ::testing::Values(LengthCase{15, std::nullopt}, LengthCase{16, std::nullopt},
                                           LengthCase{17, SampleWindow{15, 16}},
                                           LengthCase{134, SampleWindow{15, 133}},
                                           LengthCase{135, SampleWindow{15, 134}},
                                           LengthCase{136, SampleWindow{15, 134}}));

TEST(FindBaselineWindowTest, RatesWithoutWindows) {
    // Half a sample per second, zero and NaN all give no window, even on 1000 samples.
    for (const double fs : {0.5, 0.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(searchConstant(1000, fs), std::nullopt) << fs;
}

// A cut window that is tried alongside full ones would be accepted first.
TEST(FindBaselineWindowTest, NoisyRecordingKeepsToFullWindows) {
    std::mt19937_64 rng(1);
    std::normal_distribution<double> noise;
    std::vector<double> x(300);
    for (double& v : x) v = noise(rng);
    const auto window = findBaselineWindow(x, timesFor(x.size(), 1.0), 1.0);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->last - window->first + 1, 120);
}

// A rising ramp (no peaks of its own) with one peak of value p: the first
// window holds it, the second does not. Whether the first is quiet depends on p against the
// pass-0 threshold, which itself depends on p.
struct PeakAtThresholdCase {
    const char* name;
    int ulpsAbove;  // p relative to its own threshold
    int32_t expectedFirst;
};

class PeakAtThresholdTest : public ::testing::TestWithParam<PeakAtThresholdCase> {};

// The threshold is the mean plus half the sd from absoluteStats over the whole channel, the peak
// included.
double passZeroThreshold(const std::vector<double>& x) {
    const AbsoluteStats stats = absoluteStats(x);
    return stats.sd * 0.5 + stats.mean;
}

TEST_P(PeakAtThresholdTest, PeakEqualToThresholdIsNotQuiet) {
    std::vector<double> x(300);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.01 * static_cast<double>(i);
    double& peak = x[16];
    peak = 2.0;
    // Setting the peak to the threshold changes the threshold, so the assignment repeats until it
    // reaches a fixed point or 100 tries have passed. The assertion below stops the test if no
    // fixed point is found.
    for (int i = 0; i < 100 && peak != passZeroThreshold(x); ++i) peak = passZeroThreshold(x);
    ASSERT_EQ(peak, passZeroThreshold(x)) << "no peak equal to its own threshold";
    // Each nudge moves p by one ulp, up toward 2.0 or down toward 0.0. The threshold moves with p,
    // so the next assertion checks that p is still on the intended side of it.
    for (int i = 0; i < GetParam().ulpsAbove; ++i) peak = std::nextafter(peak, 2.0);
    for (int i = 0; i > GetParam().ulpsAbove; --i) peak = std::nextafter(peak, 0.0);
    const double threshold = passZeroThreshold(x);
    ASSERT_EQ(peak >= threshold, GetParam().expectedFirst == 16) << "the nudge crossed the threshold back";
    // A peak at or above the threshold makes the window from 15 unquiet, so the search moves on to
    // the window from 16. A peak below the threshold leaves the first window accepted.
    EXPECT_EQ(findBaselineWindow(x, timesFor(x.size(), 1.0), 1.0),
              (SampleWindow{GetParam().expectedFirst, GetParam().expectedFirst + 119}));
}

INSTANTIATE_TEST_SUITE_P(Fs1, PeakAtThresholdTest,
                         ::testing::Values(PeakAtThresholdCase{"Equal", 0, 16},
                                           PeakAtThresholdCase{"Above", 4, 16},
                                           PeakAtThresholdCase{"Below", -4, 15}),
                         [](const auto& info) { return info.param.name; });

// --- against the literal search ----------------------------------------------

struct Channel {
    double fs;
    std::vector<double> samples;
};

template <typename T>
T uniformIn(std::mt19937_64& rng, T lo, T hi) {
    if constexpr (std::is_integral_v<T>)
        return std::uniform_int_distribution<T>(lo, hi)(rng);
    else
        return std::uniform_real_distribution<T>(lo, hi)(rng);
}

bool chance(std::mt19937_64& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// Lengths cluster around the shortest recording with a window, the shortest
// with a full window, and a few steps beyond.
std::size_t channelLength(std::mt19937_64& rng, const WorkingLengths& lengths) {
    // At fs = 1, with firstStart 15 and baselineLength 120, case 0 gives 14 to 18 samples, case 1
    // gives 132 to 138, and the default gives 135 to 495.
    const auto first = static_cast<int64_t>(lengths.firstStart);
    const int64_t full = first + lengths.baselineLength;
    int64_t n = 0;
    switch (uniformIn(rng, 0, 4)) {
        case 0: n = first + uniformIn<int64_t>(rng, -1, 3); break;
        case 1: n = full + uniformIn<int64_t>(rng, -3, 3); break;
        case 2: n = full + lengths.startStep * uniformIn<int64_t>(rng, 0, 6) + uniformIn<int64_t>(rng, -1, 1); break;
        default: n = uniformIn(rng, full, first + 4 * lengths.baselineLength);
    }
    return static_cast<std::size_t>(n);
}

Channel randomChannel(std::mt19937_64& rng) {
    // Half the channels get a whole-number rate from 1 to 12; the rest get any real rate in that
    // range.
    const double fs = chance(rng, 0.5) ? uniformIn(rng, 1, 12) : uniformIn(rng, 1.0, 12.0);
    const WorkingLengths lengths = *workingLengths(fs);
    const std::size_t n = channelLength(rng, lengths);
    const double sigma = uniformIn(rng, 0.1, 10.0);
    std::vector<double> x(n);
    std::normal_distribution<double> noise(0.0, sigma);
    for (double& v : x) v = noise(rng);
    if (chance(rng, 0.3))  // coarse converter steps: ties and flat tops
        for (double& v : x) v = std::round(v / sigma * 2.0);
    const int bursts = uniformIn(rng, 0, 12);
    for (int b = 0; b < bursts; ++b) {
        const std::size_t at = uniformIn<std::size_t>(rng, 0, n - 1);
        const std::size_t length = uniformIn<std::size_t>(rng, 1, static_cast<std::size_t>(3 * fs) + 1);
        const std::size_t every = uniformIn<std::size_t>(rng, 1, 4);
        const double amplitude = uniformIn(rng, -20.0, 60.0) * sigma;
        // Each burst adds its amplitude to every every-th sample of its span, stopping at the end
        // of the channel.
        for (std::size_t i = at; i < std::min(n, at + length); i += every) x[i] += amplitude;
    }
    const int plateaus = uniformIn(rng, 0, 6);
    for (int p = 0; p < plateaus; ++p) {
        const std::size_t at = uniformIn<std::size_t>(rng, 0, n - 1);
        // The loop bound draws a new length on each pass, so both how far the plateau runs and how
        // many numbers it takes from rng vary from pass to pass.
        for (std::size_t i = at; i < std::min(n, at + uniformIn<std::size_t>(rng, 2, 12)); ++i) x[i] = x[at];
    }
    if (chance(rng, 0.04)) x[uniformIn<std::size_t>(rng, 0, n - 1)] = std::numeric_limits<double>::quiet_NaN();
    if (chance(rng, 0.02)) x[uniformIn<std::size_t>(rng, 0, n - 1)] = std::numeric_limits<double>::infinity();
    if (chance(rng, 0.03)) std::fill(x.begin(), x.end(), uniformIn(rng, -3.0, 3.0));
    return {fs, std::move(x)};
}

TEST(FindBaselineWindowTest, SameWindowAsTheLiteralSearch) {
    std::mt19937_64 rng(2024);
    int none = 0, cut = 0, later = 0, first = 0;
    for (int round = 0; round < 800; ++round) {
        const Channel c = randomChannel(rng);
        const std::vector<double> t = timesFor(c.samples.size(), c.fs);
        const auto expected = literal::baselineSearch(c.samples, t, c.fs);
        ASSERT_EQ(findBaselineWindow(c.samples, t, c.fs), expected)
            << "round " << round << " fs " << c.fs << " n " << c.samples.size();
        const WorkingLengths lengths = *workingLengths(c.fs);
        // Cut means shorter than a full baseline; later means a full window that starts after the
        // first candidate.
        if (!expected)
            ++none;
        else if (expected->last - expected->first + 1 < lengths.baselineLength)
            ++cut;
        else if (expected->first > lengths.firstStart)
            ++later;
        else
            ++first;
    }
    // The channels must exercise every outcome, or the comparison proves little.
    EXPECT_GE(none, 20);
    EXPECT_GE(cut, 20);
    EXPECT_GE(later, 100);
    EXPECT_GE(first, 100);
}

}  // namespace
}  // namespace ictoscan
