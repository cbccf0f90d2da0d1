// Measures of intervals and channels: hand-worked cases for each formula,
// spikes grouped as the dead time says, envelopes that cover their span, and
// a keeper whose choice does not depend on the order of offers.
#include "ictoscan/engine/interval_measures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace ictoscan::engine {
namespace {

// The time i / rate rarely comes out exact in floating point, so samplePosition must round it back
// to i rather than truncate, at fractional rates and for positions up to just below the 32-bit
// limit.
TEST(SamplePosition, RecoversEveryPositionFromItsTime) {
    for (const double rate : {1.0, 100.3, 999.5, 2000.0, 20000.0, 1.0 / 3.0, 7919.77})
        for (const int64_t i : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{12345}, int64_t{99999999},
                                int64_t{2147483646}})
            EXPECT_EQ(samplePosition(static_cast<double>(i) / rate, rate), i) << "rate " << rate;
}

// Spike positions are sample indices, first and last bound the interval with both ends included,
// and dead is the largest gap in samples that still joins two samples into one spike.
struct SpikeCase {
    std::string name;
    std::vector<int32_t> positions;
    int64_t first, last, dead;
    int64_t expected;
};

class CountSpikes : public ::testing::TestWithParam<SpikeCase> {};

TEST_P(CountSpikes, GroupsConfirmedSamplesWithinTheDeadTime) {
    const SpikeCase& c = GetParam();
    EXPECT_EQ(countSpikes(c.positions, c.first, c.last, c.dead), c.expected);
}

// In spike_begun_before_counts, 8 to 11 form one spike that starts before sample 10 but reaches
// into [10, 50], so it counts once, and 30 makes two; with first 11 and last 10 the interval is
// empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, CountSpikes,
    ::testing::Values(SpikeCase{"none", {}, 0, 100, 5, 0},
                      SpikeCase{"every_sample_alone", {10, 20, 30}, 0, 100, 0, 3},
                      SpikeCase{"a_run_is_one_spike", {10, 11, 12, 13}, 0, 100, 1, 1},
                      SpikeCase{"gap_equal_to_the_dead_time_joins", {10, 15}, 0, 100, 5, 1},
                      SpikeCase{"one_more_sample_parts", {10, 16}, 0, 100, 5, 2},
                      SpikeCase{"chain_of_small_gaps_is_one", {10, 14, 18, 22}, 0, 100, 5, 1},
                      SpikeCase{"ends_included", {10, 50}, 10, 50, 1, 2},
                      SpikeCase{"outside_not_counted", {9, 51}, 10, 50, 1, 0},
                      SpikeCase{"spike_begun_before_counts", {8, 9, 10, 11, 30}, 10, 50, 1, 2},
                      SpikeCase{"spike_begun_before_counts_across_a_gap", {8, 12, 30}, 10, 50, 5, 2},
                      SpikeCase{"empty_interval", {10}, 11, 10, 1, 0}),
    [](const auto& info) { return info.param.name; });

// At 2 Hz the line length sums |-2 - 1| = 3, |4 - -2| = 6 and |-5 - 4| = 9 over samples 1 to 4,
// then divides by the 1.5 s from 0.5 s to 2.0 s.
TEST(MeasureInterval, HandWorkedValues) {
    // Rate 2 Hz: the interval [0.5 s, 2.0 s] is samples 1 to 4.
    const std::vector<double> trace{9.0, 1.0, -2.0, 4.0, -5.0, 8.0};
    // Sample 5 lies at 2.5 s, past the interval's end, so only 1, 3 and 4 can count.
    const std::vector<int32_t> spikes{1, 3, 4, 5};
    const IntervalMeasures m = measureInterval(trace, 2.0, {0.5, 2.0, 0.0}, spikes);
    EXPECT_EQ(m.peakAbs, 5.0);                             // the end sample is included, the samples beside are not
    EXPECT_EQ(m.lineLength, (3.0 + 6.0 + 9.0) / 1.5);      // per second of end - start, not per sample
    EXPECT_EQ(m.spikes, 2);                                // 1 alone, then 3 and 4 within the 50 ms dead time (1 sample)
    EXPECT_EQ(m.spikeRateHz, 2.0 / 1.5);
}

// Start and end at 0.1 s give sample 1 alone: its peak and spike still count, but the span of zero
// seconds leaves both per-second measures NaN.
TEST(MeasureInterval, OneSampleHasNoRate) {
    const std::vector<double> trace{0.0, -3.0, 1.0};
    const std::vector<int32_t> spikes{1};
    const IntervalMeasures m = measureInterval(trace, 10.0, {0.1, 0.1, 0.0}, spikes);
    EXPECT_EQ(m.peakAbs, 3.0);
    EXPECT_EQ(m.spikes, 1);
    EXPECT_TRUE(std::isnan(m.lineLength));
    EXPECT_TRUE(std::isnan(m.spikeRateHz));
}

// Samples 1 to 4 hold 1 to 4, mean 2.5; the squared deviations sum to 5, and 5 / 4 = 1.25, while
// the 100 and -100 outside the window play no part.
TEST(WindowDeviation, IsThePopulationStandardDeviation) {
    const std::vector<double> trace{100.0, 1.0, 2.0, 3.0, 4.0, -100.0};
    EXPECT_EQ(windowDeviation(trace, 1, 4), std::sqrt(1.25));  // divisor 4, not 3; the mean taken out
    EXPECT_EQ(windowDeviation(std::vector<double>(10, 7.25), 0, 9), 0.0);
}

// At 100 Hz the second seizure covers samples 300 to 450 and holds spike 420 alone; the status
// epilepticus interval covers 500 to 900 and holds 600 and 700, far enough apart to be two spikes.
TEST(MeasureChannel, EachListInOrderAndTheBaselinesNoise) {
    std::vector<double> trace(1000);
    // Scaling by i % 7 gives each stretch a different amplitude, so a peak taken from the wrong
    // interval would not match.
    for (std::size_t i = 0; i < trace.size(); ++i) trace[i] = std::sin(0.37 * static_cast<double>(i)) * (i % 7);
    DetectionResult result;
    result.SzTimes = {{1.0, 2.0, 0.0}, {3.0, 4.5, 0.0}};
    result.SETimes = {{5.0, 9.0, 0.0}};
    ChannelFindings findings;
    findings.spikes = {150, 420, 600, 700};
    const double rate = 100.0;

    const ChannelMeasures without = measureChannel(trace, rate, result, findings);
    EXPECT_FALSE(without.baselineFound);
    EXPECT_TRUE(std::isnan(without.noiseLevel));
    ASSERT_EQ(without.seizure.size(), 2u);
    EXPECT_TRUE(without.discharge.empty());
    ASSERT_EQ(without.statusEpilepticus.size(), 1u);
    EXPECT_EQ(without.seizure[1].spikes, 1);
    EXPECT_EQ(without.seizure[1].peakAbs, measureInterval(trace, rate, result.SzTimes[1], findings.spikes).peakAbs);
    EXPECT_EQ(without.statusEpilepticus[0].spikes, 2);

    findings.baselineFound = true;
    findings.baselineFirst = 200;
    findings.baselineLast = 399;
    EXPECT_EQ(measureChannel(trace, rate, result, findings).noiseLevel, windowDeviation(trace, 200, 399));
}

// The expected bounds are the interval widened by 2 s (200 samples) on each side and clamped to
// the trace: 300 s to 420 s gives 29800 to 42200, and 0.5 s clamps to 0.
struct EnvelopeCase {
    std::string name;
    std::size_t samples;
    double start, end;  // seconds, at 100 Hz
    int64_t firstSample, lastSample;
};

class EnvelopeOf : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeOf, CoversTheIntervalAndTwoSecondsEachSideInAtMostAThousandBins) {
    const EnvelopeCase& c = GetParam();
    std::mt19937_64 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> trace(c.samples);
    for (double& v : trace) v = noise(rng);
    const Envelope e = envelopeOf(trace, 100.0, {c.start, c.end, 0.0});
    EXPECT_EQ(e.firstSample, c.firstSample);
    EXPECT_EQ(e.lastSample, c.lastSample);
    // Both ends are included, so the length counts lastSample - firstSample + 1 samples.
    const auto length = static_cast<std::size_t>(c.lastSample - c.firstSample + 1);
    const std::size_t bins = std::min(length, kEnvelopePairs);
    ASSERT_EQ(e.lows.size(), bins);
    ASSERT_EQ(e.highs.size(), bins);
    // Every sample lies in exactly one bin, whose bounds hold it.
    std::size_t covered = 0;
    for (std::size_t j = 0; j < bins; ++j) {
        // Bin j spans [firstSample + j * length / bins, firstSample + (j + 1) * length / bins)
        // with integer division, so the bins tile the span without gaps or overlap and differ in
        // size by at most one sample, as uneven_bins exercises.
        const std::size_t from = c.firstSample + j * length / bins, to = c.firstSample + (j + 1) * length / bins;
        ASSERT_LT(from, to);
        covered += to - from;
        const auto [low, high] = std::minmax_element(trace.begin() + from, trace.begin() + to);
        // The envelope stores floats, so each extreme is compared after the same cast.
        EXPECT_EQ(e.lows[j], static_cast<float>(*low));
        EXPECT_EQ(e.highs[j], static_cast<float>(*high));
    }
    EXPECT_EQ(covered, length);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvelopeOf,
                         ::testing::Values(EnvelopeCase{"inside", 100000, 300.0, 420.0, 29800, 42200},
                                           EnvelopeCase{"short_one_bin_a_sample", 100000, 300.0, 301.0, 29800, 30300},
                                           EnvelopeCase{"at_the_start", 100000, 0.5, 30.0, 0, 3200},
                                           EnvelopeCase{"at_the_end", 100000, 990.0, 999.99, 98800, 99999},
                                           EnvelopeCase{"uneven_bins", 100000, 100.0, 115.06, 9800, 11706}),
                         [](const auto& info) { return info.param.name; });

// Only the identifying fields and the two ranking keys matter to the keeper; the single low value
// tags the envelope with its channel.
Envelope envelopeFor(uint64_t channel, IntervalKind kind, uint64_t interval, double duration, double peak) {
    Envelope e;
    e.of = {channel, kind, interval, duration, peak};
    e.lows = {static_cast<float>(channel)};
    return e;
}

// Forty channels of five intervals give 200 offers, with durations drawn from 0 to 5 and peaks
// from 0 to 2, so many offers tie on both keys.
TEST(EnvelopeKeeper, KeepsTheLongestThenMostProminentWhateverTheOrderOfOffers) {
    std::vector<Envelope> offers;
    std::mt19937_64 rng(3);
    for (uint64_t channel = 0; channel < 40; ++channel)
        for (uint64_t j = 0; j < 5; ++j)  // durations and peaks repeat, so ties reach the channel order
            offers.push_back(envelopeFor(channel, static_cast<IntervalKind>(j % 3), j, static_cast<double>(rng() % 6),
                                         static_cast<double>(rng() % 3)));
    auto ranked = offers;
    // The reference ranking is longest duration first, then highest peak, then lowest channel,
    // then lowest interval, so every pair of offers has a strict order.
    std::sort(ranked.begin(), ranked.end(), [](const Envelope& a, const Envelope& b) {
        if (a.of.durationS != b.of.durationS) return a.of.durationS > b.of.durationS;
        if (a.of.peakAbs != b.of.peakAbs) return a.of.peakAbs > b.of.peakAbs;
        return a.of.channel != b.of.channel ? a.of.channel < b.of.channel : a.of.interval < b.of.interval;
    });
    ranked.resize(37);
    using Key = std::tuple<uint64_t, int, uint64_t>;  // the order take() lists them in
    const auto keyOf = [](const Envelope& e) { return Key{e.of.channel, static_cast<int>(e.of.kind), e.of.interval}; };
    std::vector<Key> expected;
    for (const Envelope& e : ranked) expected.push_back(keyOf(e));
    std::sort(expected.begin(), expected.end());

    // Each of the five shuffles must keep the same 37, offering only what wouldKeep accepts, as a
    // caller that skips building an envelope the keeper would drop.
    for (int order = 0; order < 5; ++order) {
        std::shuffle(offers.begin(), offers.end(), rng);
        EnvelopeKeeper keeper(37);
        for (const Envelope& e : offers)
            if (keeper.wouldKeep(e.of)) keeper.offer(e);
        std::vector<Key> kept;
        for (const Envelope& e : keeper.take()) kept.push_back(keyOf(e));
        EXPECT_EQ(kept, expected) << "order " << order;
    }
}

// With room for none, wouldKeep refuses and even an offer made anyway leaves take() empty.
TEST(EnvelopeKeeper, ALimitOfZeroKeepsNone) {
    EnvelopeKeeper keeper(0);
    EXPECT_FALSE(keeper.wouldKeep(envelopeFor(0, IntervalKind::Seizure, 0, 100.0, 1.0).of));
    keeper.offer(envelopeFor(0, IntervalKind::Seizure, 0, 100.0, 1.0));
    EXPECT_TRUE(keeper.take().empty());
}

}  // namespace
}  // namespace ictoscan::engine
