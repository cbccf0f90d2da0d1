// Each stage of the detector on small hand-made inputs with known answers.
#include "ictoscan/detect/stages.hpp"

#include "ictoscan/detect/detect_kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/detect/mask_text.hpp"
#include "tests/cpp/detect/sample_times.hpp"

namespace ictoscan {
namespace {

using test::maskFromText;
using test::maskToText;

// The NaN and infinities serve as unusable rates and poisoned samples, and -kInf is also what
// largestLocalPeak returns when a window holds no peak.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a mask of the given size with a bit set at each listed position; every position must be
// below size. For example {2, 5} with size 12 reads "..#..#......" in the mask text used below.
BitVector marksAt(const Positions& positions, std::size_t size) {
    BitVector marks(size);
    for (const int32_t p : positions) marks.set(static_cast<std::size_t>(p));
    return marks;
}

// --- working lengths -------------------------------------------------------

struct LengthsCase {
    double fs;
    WorkingLengths expected;
};

class WorkingLengthsTest : public ::testing::TestWithParam<LengthsCase> {};

// The whole WorkingLengths is compared at once, so every field must match exactly; the fractional
// rates 1000.25 and 999.5 show which lengths round up and which truncate.
TEST_P(WorkingLengthsTest, RoundsEachLengthItsOwnWay) {
    const auto lengths = workingLengths(GetParam().fs);
    ASSERT_TRUE(lengths.has_value());
    EXPECT_EQ(*lengths, GetParam().expected);
}

// The sixth field equals the rate itself in each row, unrounded.
INSTANTIATE_TEST_SUITE_P(
    Rates, WorkingLengthsTest,
    ::testing::Values(
        LengthsCase{1000.0, {15000, 1000, 120000, 2000, 1000, 1000.0, 2000, 10000, 10000, 25000, 300000}},
        // Truncated seizure length and status-epilepticus gap sit one below the
        // rounded-up lengths next to them.
        LengthsCase{1000.25, {15004, 1000, 120030, 2002, 1001, 1000.25, 2001, 10002, 10003, 25006, 300075}},
        LengthsCase{999.5, {14993, 999, 119940, 2000, 1000, 999.5, 1999, 9995, 9995, 24987, 299850}},
        LengthsCase{1.0, {15, 1, 120, 2, 1, 1.0, 2, 10, 10, 25, 300}}));

// Every rate listed must give nullopt: NaN, both infinities, zero, a negative rate, 0.999 (while
// 1.0 above is accepted) and rates too large for the lengths to fit.
class UnusableRateTest : public ::testing::TestWithParam<double> {};

TEST_P(UnusableRateTest, GivesNoLengths) { EXPECT_FALSE(workingLengths(GetParam()).has_value()); }

// 7158279 Hz is the first rate whose five-minute length exceeds 32 bits.
INSTANTIATE_TEST_SUITE_P(Rates, UnusableRateTest,
                         ::testing::Values(kNaN, kInf, -kInf, 0.0, -5.0, 0.999, 7158279.0, 1e300));

// Pins the upper edge against its neighbour: 300 × 7158278 = 2147483400 fits under 2^31 - 1 =
// 2147483647, while 300 × 7158279 = 2147483700 does not.
TEST(WorkingLengthsTest, LargestRateThatFits) { EXPECT_TRUE(workingLengths(7158278.0).has_value()); }

// --- absolute statistics and peaks --------------------------------------------

struct AbsoluteStatsCase {
    std::string name;
    std::vector<double> values;
    double mean;
    double sd;
};

class AbsoluteStatsTest : public ::testing::TestWithParam<AbsoluteStatsCase> {};

// Statistics are of |x| with a population divisor and are compared exactly. For "Small" the
// magnitudes 1, 1, 3, 3 have mean 2 and deviations of ±1, so variance 1 and sd 1.
TEST_P(AbsoluteStatsTest, PopulationSpreadOfAbsoluteValues) {
    const AbsoluteStats stats = absoluteStats(GetParam().values);
    EXPECT_EQ(stats.mean, GetParam().mean);
    EXPECT_EQ(stats.sd, GetParam().sd);
}

// Rows where summing left to right differs from any other grouping.
std::vector<double> squaresRoundInOrder() {
    // Mean exactly 2^27; squared deviations 2^52, 2^52, then sixteen 1s that
    // each round away at 2^53, while any grouping that adds some of them
    // together first keeps them.
    std::vector<double> values{0x1p27 + 0x1p26, 0x1p26};
    // All values are positive, so |x| equals x; alternating +1 and -1 makes the sixteen sum to
    // exactly 16 × 2^27, the total 18 × 2^27 and the mean exactly 2^27, with every partial sum an
    // exact integer.
    for (int i = 0; i < 16; ++i) values.push_back(0x1p27 + (i % 2 ? -1.0 : 1.0));
    // The two leading deviations are ±2^26, so summed in order the squared deviations give 2^53
    // and the sd is sqrt(2^53 / 18) = 2^26 / 3, the 0x1.5555555555555p+24 expected; a larger
    // result would mean some of the 1s survived.
    return values;
}

// The kernel sums the whole channel's |x| and squared deviations in its own
// passes, fused with other work; the same rows hold for them.
TEST_P(AbsoluteStatsTest, SameFromTheKernelsSweep) {
    // Besides the values the sweep takes a candidate window, another argument and two vectors;
    // only its stats are read here, and they must equal the absoluteStats rows bit for bit.
    std::vector<RunningSums> checkpoints;
    std::vector<double> amplitudes;
    const CandidateWindows oneWindow{0, 1, 1, 3};
    const kernel::ChannelSweep sweep = kernel::sweepChannel(GetParam().values, oneWindow, 2, {checkpoints, amplitudes});
    EXPECT_EQ(sweep.stats.mean, GetParam().mean);
    EXPECT_EQ(sweep.stats.sd, GetParam().sd);
}

// In "MeanSummedInOrder" the deviations from 2e15 are 8e15 and four of -2e15; exact arithmetic
// would give sd 4e15, and the expected value is the double just below it.
INSTANTIATE_TEST_SUITE_P(
    Values, AbsoluteStatsTest,
    ::testing::Values(AbsoluteStatsCase{"Small", {-1.0, 1.0, -3.0, 3.0}, 2.0, 1.0},
                      // Each 1 rounds away against 1e16; the 1s summed first give 2e15 + 0.75.
                      AbsoluteStatsCase{"MeanSummedInOrder", {1e16, 1, 1, 1, 1}, 2e15, 0x1.c6bf52633ffffp+51},
                      AbsoluteStatsCase{"SquaresSummedInOrder", squaresRoundInOrder(), 0x1p27, 0x1.5555555555555p+24}),
    [](const auto& info) { return info.param.name; });

// A single NaN sample makes both the mean and the sd NaN rather than being skipped.
TEST(AbsoluteStatsTest, NaNSpreadsToBoth) {
    const AbsoluteStats stats = absoluteStats(std::vector<double>{1.0, kNaN, 2.0});
    EXPECT_TRUE(std::isnan(stats.mean));
    EXPECT_TRUE(std::isnan(stats.sd));
}

struct PeakCase {
    std::string name;
    std::vector<double> window;
    double expected;
};

class LargestLocalPeakTest : public ::testing::TestWithParam<PeakCase> {};

// A peak must be strictly greater than both neighbours and lie strictly inside the window; the
// result is the largest such signed value, or -inf. Since every comparison with NaN is false, a
// NaN is never a peak and a value beside a NaN never qualifies either.
TEST_P(LargestLocalPeakTest, LargestStrictInteriorMaximum) {
    EXPECT_EQ(largestLocalPeak(GetParam().window), GetParam().expected);
}

// "SignedMaximum" shows values compared with their sign, not as magnitudes: -1 beats its -3
// neighbours. "TooShort" has no interior position at all.
INSTANTIATE_TEST_SUITE_P(Windows, LargestLocalPeakTest,
                         ::testing::Values(PeakCase{"Single", {0, 1, 0}, 1.0},
                                           PeakCase{"EdgesAreNoPeaks", {5, 0, 5}, -kInf},
                                           PeakCase{"FlatTopIsNoPeak", {0, 1, 1, 0}, -kInf},
                                           PeakCase{"NegativeDeflection", {0, -5, 0}, -kInf},
                                           PeakCase{"SignedMaximum", {-3, -1, -3}, -1.0},
                                           PeakCase{"NaNIsNoPeak", {0, kNaN, 0}, -kInf},
                                           PeakCase{"NaNNeighbourIsNeverBeaten", {kNaN, 1, 0, 2, kNaN}, -kInf},
                                           PeakCase{"Largest", {0, 3, 1, 4, 2}, 4.0},
                                           PeakCase{"TooShort", {0, 1}, -kInf}),
                         [](const auto& info) { return info.param.name; });

// Windows of every length up to several blocks, with ties and NaNs.
TEST(LargestLocalPeakTest, SameAsScanningEveryPosition) {
    // A fixed seed keeps the random windows the same on every run.
    std::mt19937_64 rng(9);
    for (std::size_t size = 0; size < 1100; ++size) {
        std::vector<double> window(size);
        // Rounding to whole numbers makes equal neighbours frequent, exercising the flat-top rule.
        for (double& v : window) v = std::round(std::normal_distribution<double>(0.0, 3.0)(rng));
        // Every seventh size gets one NaN at a random position.
        if (size > 0 && size % 7 == 0) window[rng() % size] = kNaN;
        double expected = -kInf;
        // The reference checks each interior position with strict comparisons on both sides, so
        // ties and NaNs fail exactly as in the rows above.
        for (std::size_t i = 1; i + 1 < size; ++i)
            if (window[i] > window[i - 1] && window[i] > window[i + 1]) expected = std::max(expected, window[i]);
        ASSERT_EQ(largestLocalPeak(window), expected) << "size " << size;
    }
}

// --- moving variance, baseline variances, track -----------------------------------

struct MovingVarianceCase {
    std::string name;
    std::vector<double> samples;
    int32_t window;
    std::vector<double> expected;
};

// Sizes the output to one variance per full window, samples.size() - window + 1; for example 4
// samples with window 2 give 3 values, so window must not exceed the sample count.
std::vector<double> movingVariances(const std::vector<double>& samples, int32_t window) {
    std::vector<double> variances(samples.size() - static_cast<std::size_t>(window) + 1);
    movingVariance(samples, window, variances);
    return variances;
}

class MovingVarianceTest : public ::testing::TestWithParam<MovingVarianceCase> {};

// Results are compared exactly. "Ramp" gives 0.25 for each pair one apart; "Step" gives 0 for (0,
// 0) and 4 for (0, 4) and (4, 0); "MeanSquaredAfterDividing" on 1, 2, 4 is 21/3 - (7/3)^2 = 14/9.
TEST_P(MovingVarianceTest, PopulationVarianceOfEveryWindow) {
    EXPECT_EQ(movingVariances(GetParam().samples, GetParam().window), GetParam().expected);
}

// In "NaNReadsAsZero" even the windows (3, 5) and (5, 7), which hold no NaN, are expected as 0, so
// a NaN earlier in the signal also zeroes every later window.
INSTANTIATE_TEST_SUITE_P(Signals, MovingVarianceTest,
                         ::testing::Values(MovingVarianceCase{"Ramp", {1, 2, 3, 4}, 2, {0.25, 0.25, 0.25}},
                                           MovingVarianceCase{"Step", {0, 0, 4, 0}, 2, {0, 4, 4}},
                                           MovingVarianceCase{"WholeSignal", {1, 2, 3, 4}, 4, {1.25}},
                                           // (1e16 - 1e16) + 1 keeps the 1 that (1e16 + 1) - 1e16 loses.
                                           MovingVarianceCase{"LeavingSubtractedFirst", {1e16, 0, 1}, 2, {2.5e31, 0.25}},
                                           // Q/W - (S/W)^2, not (Q - S^2/W)/W (0x1.8e38e38e38e3bp+0).
                                           MovingVarianceCase{"MeanSquaredAfterDividing", {1, 2, 4}, 3,
                                                              {0x1.8e38e38e38e34p+0}},
                                           MovingVarianceCase{"NaNReadsAsZero", {1, kNaN, 3, 5, 7}, 2,
                                                              {0, 0, 0, 0}}),
                         [](const auto& info) { return info.param.name; });

// The naive formula on six copies of 0.3 comes out below zero; the function must give exactly 0
// instead of that residue.
TEST(MovingVarianceTest, ConstantWindowIsZeroDespiteRounding) {
    const std::vector<double> samples(6, 0.3);
    double sum = 0.0, squares = 0.0;
    for (const double v : samples) {
        sum += v;
        squares += v * v;
    }
    // Guards the premise: if the arithmetic stopped producing a negative residue, this case would
    // test nothing, and the failure message says so.
    ASSERT_LT(squares / 6.0 - (sum / 6.0) * (sum / 6.0), 0.0) << "the sample no longer shows the residue";
    EXPECT_EQ(movingVariances(samples, 6), std::vector<double>{0.0});
}

// Random samples are checked against a two-pass direct computation at every 60th window within
// 1e-9, so running-sum drift across the windows stays small.
TEST(MovingVarianceTest, RunningSumsMatchDirectWindows) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> noise(0.0, 2.0);
    std::vector<double> samples(500);
    for (double& v : samples) v = noise(rng);
    const std::vector<double> variances = movingVariances(samples, 20);
    // 500 samples with window 20 give 500 - 20 + 1 = 481 windows.
    ASSERT_EQ(variances.size(), 481u);
    for (std::size_t k = 0; k < variances.size(); k += 60) {
        double mean = 0.0;
        // The direct reference divides each sample by 20 before adding, then sums squared
        // deviations from that mean, independent of any running sums.
        for (std::size_t i = k; i < k + 20; ++i) mean += samples[i] / 20.0;
        double direct = 0.0;
        for (std::size_t i = k; i < k + 20; ++i) direct += (samples[i] - mean) * (samples[i] - mean) / 20.0;
        EXPECT_NEAR(variances[k], direct, 1e-9) << k;
    }
}

struct TrackCase {
    double fs;
    std::size_t n;
};

class VarianceTrackTest : public ::testing::TestWithParam<TrackCase> {};

// The track holds mv[i - h + 1] from h - 1 through n - h - 1 and zeros outside.
TEST_P(VarianceTrackTest, PlacesEachVarianceBeforeItsCentre) {
    // For mv.back() to sit at track position n - h - 1 under the mapping above, mv must have n -
    // 2h + 1 entries, so the variance window is 2h.
    const auto [fs, n] = GetParam();
    const WorkingLengths lengths = *workingLengths(fs);
    const auto h = static_cast<std::size_t>(lengths.halfWindow);
    std::vector<double> samples(n);
    std::mt19937_64 rng(11);
    for (double& v : samples) v = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
    const std::vector<double> mv = movingVariances(samples, lengths.varianceWindow);
    const std::vector<double> track = varianceTrack(samples, timesFor(n, fs), lengths.varianceWindow);
    ASSERT_EQ(track.size(), n);
    // The last leading zero at h - 2 and the first trailing zero at n - h bracket the filled
    // stretch.
    EXPECT_EQ(track[h - 2], 0.0);
    EXPECT_EQ(track[h - 1], mv[0]);
    EXPECT_EQ(track[h + 100], mv[101]);
    EXPECT_EQ(track[n - h - 1], mv.back());
    EXPECT_EQ(track[n - h], 0.0);
    EXPECT_EQ(track[n - 1], 0.0);
}

// Three samples cannot fill a window of 4, so no variance exists and every position stays zero.
TEST(VarianceTrackTest, ShorterThanTheWindowIsAllZero) {
    EXPECT_EQ(varianceTrack(std::vector<double>{1, 5, 2}, timesFor(3, 1.0), 4), std::vector<double>(3, 0.0));
}

// Besides 1000 Hz, the placement is checked at two fractional rates and at the odd count 5003.
INSTANTIATE_TEST_SUITE_P(Rates, VarianceTrackTest,
                         ::testing::Values(TrackCase{1000.0, 5000}, TrackCase{999.5, 5000},
                                           TrackCase{1000.25, 5003}));

struct BaselineVariancesCase {
    SampleWindow baseline;
    std::size_t expectedFirst;  // track position of the first baseline variance
    std::size_t expectedCount;
};

class BaselineVariancesTest : public ::testing::TestWithParam<BaselineVariancesCase> {};

// At fs = 1000 (h = 1000) on 5000 samples the centre times are t[1000..3999]
// and moving variance k sits at track position k + 999.
TEST_P(BaselineVariancesTest, SliceOfCentresInsideTheWindow) {
    const std::vector<double> track(5000, 1.0);
    // The slice must point into the track itself, which comparing data pointers checks; its size
    // is the number of centres falling inside the baseline window.
    const auto slice = baselineVariances(track, timesFor(5000, 1000.0), 1000, GetParam().baseline);
    ASSERT_EQ(slice.size(), GetParam().expectedCount);
    // Only a non-empty slice has a start to compare; the third row begins at 4500, past the last
    // centre 3999, so its slice is empty.
    if (!slice.empty()) EXPECT_EQ(slice.data(), track.data() + GetParam().expectedFirst);
}

// The second window runs past the last centre, so its 500 variances are those centred at 3500
// through 3999.
INSTANTIATE_TEST_SUITE_P(Windows, BaselineVariancesTest,
                         ::testing::Values(BaselineVariancesCase{{1500, 2500}, 1499, 1000},
                                           BaselineVariancesCase{{3500, 4999}, 3499, 500},
                                           BaselineVariancesCase{{4500, 4999}, 0, 0}));

struct ThresholdCase {
    std::string name;
    std::vector<double> variances;
    double expected;
};

class VarianceThresholdTest : public ::testing::TestWithParam<ThresholdCase> {};

// The threshold is the mean plus six times a spread of deviations from the first value; in "Drift"
// the squared deviations 0, 1, 4 sum to 5, giving sqrt(5/3) over mean 2. "Empty" must give NaN,
// checked with isnan because NaN never compares equal.
TEST_P(VarianceThresholdTest, MeanPlusSixSpreadsAroundTheFirst) {
    const double threshold = varianceThreshold(GetParam().variances);
    if (std::isnan(GetParam().expected))
        EXPECT_TRUE(std::isnan(threshold));
    else
        EXPECT_EQ(threshold, GetParam().expected);
}

// "AllEqual" has zero spread, so its threshold is just the mean 2.
INSTANTIATE_TEST_SUITE_P(
    Baselines, VarianceThresholdTest,
    ::testing::Values(ThresholdCase{"Empty", {}, kNaN}, ThresholdCase{"AllEqual", {2, 2, 2}, 2.0},
                      // Deviations from the first value (0, 1, 2), not from the mean.
                      ThresholdCase{"Drift", {1, 2, 3}, 6.0 * std::sqrt(5.0 / 3.0) + 2.0},
                      // Rows where summing left to right differs from any other
                      // grouping: squared deviations 1e16 then eight 1s that
                      // each round away; values near 1 and 3 a few units of
                      // the last place apart, whose running sum rounds at
                      // every step.
                      ThresholdCase{"SpreadSummedInOrder", {0, 1e8, 1, 1, 1, 1, 1, 1, 1, 1}, 0x1.7cf7aa8d1f8fdp+27},
                      ThresholdCase{"SumInOrder", {1 + 3 * 0x1p-51, 3, 1 + 3 * 0x1p-51, 1 + 3 * 0x1p-51},
                                    0x1.dfffffffffffep+2}),
    [](const auto& info) { return info.param.name; });

// --- spike confirmation ------------------------------------------------------

struct ConfirmCase {
    std::string name;
    double firstSecondLimit;
    int32_t position;
    double amplitude;
    double trackValue;
    bool confirmed;
};

class ConfirmSpikesTest : public ::testing::TestWithParam<ConfirmCase> {};

// One nonzero sample sits among 3000 zeros, with 2.0 as the amplitude threshold and 3.0 as the
// track threshold; a candidate is confirmed only when both are strictly exceeded and its position
// lies beyond firstSecondLimit.
TEST_P(ConfirmSpikesTest, StrictThresholdsAndFirstSecond) {
    const ConfirmCase c = GetParam();
    std::vector<double> samples(3000, 0.0);
    std::vector<double> track(3000, 0.0);
    samples[static_cast<std::size_t>(c.position)] = c.amplitude;
    track[static_cast<std::size_t>(c.position)] = c.trackValue;
    // The expected mask holds the single position when confirmed and is empty otherwise.
    const Positions expected = c.confirmed ? Positions{c.position} : Positions{};
    EXPECT_EQ(confirmSpikes(samples, StoredTrack(track), stretchAmplitudes(samples), 2.0, 3.0, c.firstSecondLimit),
              marksAt(expected, 3000));
}

// At limit 1000 position 1000 is dropped and 1001 kept, while at 999.5 position 1000 is kept;
// values equal to either threshold fail, a -5 sample still passes, and a NaN sample never does.
INSTANTIATE_TEST_SUITE_P(Candidates, ConfirmSpikesTest,
                         ::testing::Values(ConfirmCase{"Fs1000DropsPosition1000", 1000.0, 1000, 5, 4, false},
                                           ConfirmCase{"Fs1000KeepsPosition1001", 1000.0, 1001, 5, 4, true},
                                           ConfirmCase{"Fs999p5KeepsPosition1000", 999.5, 1000, 5, 4, true},
                                           ConfirmCase{"AmplitudeEqualToThreshold", 1000.0, 1500, 2.0, 4, false},
                                           ConfirmCase{"NegativeAmplitude", 1000.0, 1500, -5, 4, true},
                                           ConfirmCase{"TrackEqualToThreshold", 1000.0, 1500, 5, 3.0, false},
                                           ConfirmCase{"NaNSample", 1000.0, 1500, kNaN, 4, false}),
                         [](const auto& info) { return info.param.name; });

// --- masks --------------------------------------------------------------------

struct LinkCase {
    std::string name;
    Positions spikes;
    std::string expected;
};

class LinkSpikesTest : public ::testing::TestWithParam<LinkCase> {};

// Spikes at most 3 samples apart are linked and the stretch between them marked, while a spike
// with no neighbour in reach stays unmarked. In "Chain" 1–3 and 3–6 link into 1..6, 6 to 10 is 4
// apart and breaks, and 10–11 link.
TEST_P(LinkSpikesTest, LinksNeighboursAtMostTheGapApart) {
    EXPECT_EQ(maskToText(linkSpikes(marksAt(GetParam().spikes, GetParam().expected.size()), 3)), GetParam().expected);
}

// "IsolatedBetween" shows the spike at 6 dropped even though linked runs lie on both sides of it.
INSTANTIATE_TEST_SUITE_P(Spikes, LinkSpikesTest,
                         ::testing::Values(LinkCase{"None", {}, "............"},
                                           LinkCase{"Single", {5}, "............"},
                                           LinkCase{"ExactlyTheGap", {2, 5}, "..####......"},
                                           LinkCase{"OneFarther", {2, 6}, "............"},
                                           LinkCase{"Chain", {1, 3, 6, 10, 11}, ".######...##"},
                                           LinkCase{"IsolatedBetween", {0, 2, 6, 10, 11}, "###.......##"}),
                         [](const auto& info) { return info.param.name; });

struct RunsCase {
    std::string name;
    std::string mask;
    std::string expected;
};

class KeepLongRunsTest : public ::testing::TestWithParam<RunsCase> {};

TEST_P(KeepLongRunsTest, KeepsRunsOfAtLeastThreeEndingBeforeTheLastSample) {
    EXPECT_EQ(maskToText(keepLongRuns(maskFromText(GetParam().mask), 3)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Masks, KeepLongRunsTest,
                         ::testing::Values(RunsCase{"ExactlyMinimum", "..###....", "..###...."},
                                           RunsCase{"OneShort", "..##.....", "........."},
                                           RunsCase{"FromFirstSample", "###......", "###......"},
                                           RunsCase{"ReachingLastSample", "......###", "........."},
                                           RunsCase{"LongReachingLastSample", "...######", "........."},
                                           RunsCase{"Mixed", "#####.##.####.", "#####....####."}),
                         [](const auto& info) { return info.param.name; });

// Each closed run yields its last index; a run touching the last sample, as 6..9 in "#.....####",
// yields no end.
TEST(SeizureEndsTest, LastSampleOfEachClosedRun) {
    EXPECT_EQ(seizureEnds(maskFromText("..###..##.")), (Positions{4, 8}));
    EXPECT_EQ(seizureEnds(maskFromText("#.....####")), (Positions{0}));
}

struct ExtensionCase {
    std::string name;
    std::string discharge;
    Positions ends;
    std::string expected;
};

class ExtendSeizuresTest : public ::testing::TestWithParam<ExtensionCase> {};

// From each end the extension marks the end and the sample before it, then hops to any discharge
// sample within 4 after the last one reached, marking the gap. "RunAtReach" reaches sample 8 from
// end 4 and marks 3..9, while "RunOneBeyondReach" finds nothing in 5..8 and stops at 3..4.
TEST_P(ExtendSeizuresTest, BridgesDischargeWithinReach) {
    const ExtensionCase& c = GetParam();
    EXPECT_EQ(maskToText(extendSeizures(c.ends, maskFromText(c.discharge), 4)), c.expected);
}

// "Chained" shows an extension crossing a second end at 9 and continuing to 12; "ToTheLastSample"
// shows the hops clamped at the final sample.
INSTANTIATE_TEST_SUITE_P(
    Reach4, ExtendSeizuresTest,
    ::testing::Values(ExtensionCase{"NothingFollows", "..###...........", {4}, "...##..........."},
                      ExtensionCase{"RunAtReach", "..###...##......", {4}, "...#######......"},
                      ExtensionCase{"RunOneBeyondReach", "..###....##.....", {4}, "...##..........."},
                      ExtensionCase{"Chained", "..###..###.##...", {4, 9}, "...##########..."},
                      ExtensionCase{"ToTheLastSample", "..###..####", {4}, "...########"},
                      ExtensionCase{"SeparateEnds", "..###......###.....", {4, 13}, "...##.......##....."}),
    [](const auto& info) { return info.param.name; });

// The extension as first described: hop one discharge sample at a time, every
// end walked on its own.
BitVector stepwiseExtension(const Positions& ends, const BitVector& discharge, int64_t reach) {
    const auto n = static_cast<int64_t>(discharge.size());
    BitVector extension(discharge.size());
    for (const int32_t end : ends) {
        for (int64_t pos = end; pos < n;) {
            // The search window is clamped so it never runs past the last sample.
            const int64_t last = std::min(pos + reach - 1, n - 1);
            int64_t found = pos;
            while (found <= last && !discharge.test(static_cast<std::size_t>(found))) ++found;
            // No discharge sample within reach ends the walk from this end.
            if (found > last) break;
            // Marking starts at pos - 1, so the first hop also covers the sample before the end
            // and each later hop repaints the previous discharge sample.
            for (int64_t i = pos - 1; i <= found; ++i) extension.set(static_cast<std::size_t>(i));
            // The next search begins right after the sample just reached.
            pos = found + 1;
        }
    }
    return extension;
}

// 400 random masks: spikes at 15% density linked with gap 3, seizure ends from runs of a random
// minimum length 2..8, and reach 1..12; comparing mask text makes a mismatch print both masks.
TEST(ExtendSeizuresTest, SameAsHoppingSampleBySample) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 400; ++round) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(20, 400)(rng);
        const int32_t reach = std::uniform_int_distribution<int32_t>(1, 12)(rng);
        Positions spikes;
        for (std::size_t i = 0; i < n; ++i)
            if (std::bernoulli_distribution(0.15)(rng)) spikes.push_back(static_cast<int32_t>(i));
        const BitVector discharge = linkSpikes(marksAt(spikes, n), 3);
        const Positions ends = seizureEnds(keepLongRuns(discharge, std::uniform_int_distribution<int32_t>(2, 8)(rng)));
        ASSERT_EQ(maskToText(extendSeizures(ends, discharge, reach)),
                  maskToText(stepwiseExtension(ends, discharge, reach)))
            << "round " << round;
    }
}

// Both ends inclusive: runsText passes them to setRun, and the rows give every(20, 28, 2) linked
// as {20, 28}.
struct Run {
    std::size_t first;
    std::size_t last;
};

std::string runsText(std::size_t size, const std::vector<Run>& runs) {
    BitVector mask(size);
    for (const Run& run : runs) mask.setRun(run.first, run.last);
    return maskToText(mask);
}

struct EventMasksCase {
    std::string name;
    std::size_t size;
    Positions spikes;
    std::vector<Run> seizure;
    std::vector<Run> discharge;
    std::vector<Run> statusEpilepticus;
};

class BuildEventMasksTest : public ::testing::TestWithParam<EventMasksCase> {};

// Every value from first through last in steps of step, last included when a step lands on it.
Positions every(int32_t first, int32_t last, int32_t step) {
    Positions spikes;
    for (int32_t p = first; p <= last; p += step) spikes.push_back(p);
    return spikes;
}

// Sorted union of the two lists with duplicates removed, so overlapping spike sets keep each
// position once.
Positions merged(Positions a, const Positions& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    return a;
}

// At fs = 1: discharge gap 2, seizure 10, reach 10, status-epilepticus gap 25
// and length 300.
TEST_P(BuildEventMasksTest, DisjointMasksWithPrecedence) {
    // Each mask is compared against its own expected runs, so a sample wrongly appearing in two
    // masks fails one of the three checks.
    const EventMasksCase& c = GetParam();
    // At 1 Hz "SeizureOneShort" links 20..28, nine samples, one short of seizure length 10, so it
    // stays discharge; "SeizureExactly" fills 20..29 and becomes seizure with no discharge left.
    const EventMasks masks = buildEventMasks(marksAt(c.spikes, c.size), *workingLengths(1.0));
    EXPECT_EQ(maskToText(masks.seizure), runsText(c.size, c.seizure));
    EXPECT_EQ(maskToText(masks.discharge), runsText(c.size, c.discharge));
    EXPECT_EQ(maskToText(masks.statusEpilepticus), runsText(c.size, c.statusEpilepticus));
}

// In "SparseSpikesEvery20sFor6Minutes" spikes 20 apart are too far for discharge gap 2 but within
// gap 25, linking 10..370, 361 samples, past length 300, into status epilepticus. A seizure inside
// that stretch is reported only as status epilepticus, and the same pattern ending on the last
// sample yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Fs1, BuildEventMasksTest,
    ::testing::Values(
        EventMasksCase{"OneSpike", 100, {50}, {}, {}, {}},
        EventMasksCase{"SeizureOneShort", 100, every(20, 28, 2), {}, {{20, 28}}, {}},
        EventMasksCase{"SeizureExactly", 100, every(20, 29, 1), {{20, 29}}, {}, {}},
        // The discharge 10 samples after the seizure joins it; the next one,
        // 11 samples after that, stays discharge.
        EventMasksCase{"ExtensionThenDischarge", 100, merged(every(20, 30, 2), merged(every(40, 42, 2), every(53, 55, 2))),
                       {{20, 42}}, {{53, 55}}, {}},
        EventMasksCase{"SeizureReachingLastSample", 40, every(21, 39, 2), {}, {{21, 39}}, {}},
        EventMasksCase{"SparseSpikesEvery20sFor6Minutes", 400, every(10, 370, 20), {}, {}, {{10, 370}}},
        EventMasksCase{"StatusEpilepticusHoldsTheSeizure", 400, merged(every(10, 350, 20), every(100, 130, 2)), {},
                       {}, {{10, 350}}},
        EventMasksCase{"StatusEpilepticusReachingLastSample", 340, every(19, 339, 20), {}, {}, {}},
        EventMasksCase{"SeizureBesideStatusEpilepticus", 500, merged(every(10, 330, 20), every(400, 420, 2)),
                       {{400, 420}}, {}, {{10, 330}}}),
    [](const auto& info) { return info.param.name; });

// --- intervals -------------------------------------------------------------

struct IntervalsCase {
    std::string name;
    std::string mask;
    IntervalList expected;
};

class MaskToIntervalsTest : public ::testing::TestWithParam<IntervalsCase> {};

// Track value i and time i / 2 at sample i.
TEST_P(MaskToIntervalsTest, OneIntervalPerRun) {
    const std::size_t n = GetParam().mask.size();
    std::vector<double> track(n);
    for (std::size_t i = 0; i < n; ++i) track[i] = static_cast<double>(i);
    // Each run becomes {first time, last time, mean track value over the run}; in
    // "BothEndsAndSingle" the run 7..9 gives times 3.5 and 4.5 and the mean of 7, 8, 9 is 8, while
    // the single sample 4 gives {2.0, 2.0, 4.0}.
    EXPECT_EQ(maskToIntervals(maskFromText(GetParam().mask), StoredTrack(track), timesFor(n, 2.0)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Masks, MaskToIntervalsTest,
                         ::testing::Values(IntervalsCase{"Clear", "......", {}},
                                           IntervalsCase{"Full", "####", {{0.0, 1.5, 1.5}}},
                                           IntervalsCase{"BothEndsAndSingle", "##..#..###",
                                                         {{0.0, 0.5, 0.5}, {2.0, 2.0, 4.0}, {3.5, 4.5, 8.0}}}),
                         [](const auto& info) { return info.param.name; });

// Each 1 rounds away against 1e16 left to right; summed first they would not.
TEST(MaskToIntervalsTest, RunSummedInOrder) {
    const std::vector<double> track{0.0, 1e16, 1, 1, 1, 1, 0.0};
    // The third field is that in-order sum divided by the run length 5, so 2e15, with times 1.0
    // and 5.0 at fs = 1.
    EXPECT_EQ(maskToIntervals(maskFromText(".#####."), StoredTrack(track), timesFor(7, 1.0)),
              (IntervalList{{1.0, 5.0, 2e15}}));
}

}  // namespace
}  // namespace ictoscan
