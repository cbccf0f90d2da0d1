// The fused kernel's pieces against the stages they replace, bit for bit, and
// the whole kernel against the stages chained, on channels at real rates
// (too long for the literal transcription).
#include "ictoscan/detect/detect_kernel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ictoscan/detect/detect_events.hpp"
#include "tests/cpp/detect/random_channel.hpp"
#include "tests/cpp/detect/stage_pipeline.hpp"
#include "tests/cpp/detect/same_bits.hpp"
#include "tests/cpp/detect/sample_times.hpp"

namespace ictoscan {
namespace {

std::vector<double> noise(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(3.0, 2.0);
    std::vector<double> x(n);
    for (double& v : x) v = normal(rng);
    return x;
}

// Every lane's checkpoints and amplitudes, and the kernel's view of them.
struct LaneBuffers {
    std::array<std::vector<RunningSums>, kernel::kLanes> checkpoints;
    std::array<std::vector<double>, kernel::kLanes> amplitudes;
    std::vector<kernel::SweepBuffers> buffers;

    LaneBuffers() {
        for (std::size_t l = 0; l < kernel::kLanes; ++l) buffers.push_back({checkpoints[l], amplitudes[l]});
    }
    LaneBuffers(const LaneBuffers&) = delete;
    LaneBuffers& operator=(const LaneBuffers&) = delete;
};

// The candidate windows of a channel of n samples at rate fs.
std::optional<CandidateWindows> windowsOf(std::size_t n, double fs) {
    return candidateWindows(n, static_cast<double>(n - 1) / fs, fs);
}

// --- the recomputed track ---------------------------------------------------------

struct TrackCase {
    double fs;
    std::size_t extra;  // samples beyond three whole stretches after the first window
};

class RecomputedTrackTest : public ::testing::TestWithParam<TrackCase> {};

// Every value from every start, as the stored track holds it: stretches
// starting before, on and after checkpoints, in the zeros at either end, and
// across batch boundaries.
TEST_P(RecomputedTrackTest, SameAsTheStoredTrack) {
    const auto [fs, extra] = GetParam();
    const WorkingLengths lengths = *workingLengths(fs);
    const auto w = static_cast<std::size_t>(lengths.varianceWindow);
    const std::size_t n = 3 * kStretchLength + extra + w - 1;
    const std::vector<double> x = noise(n, 4);
    const std::vector<double> t = timesFor(n, fs);
    const std::vector<double> stored = varianceTrack(x, t, lengths.varianceWindow);

    std::vector<RunningSums> checkpoints;
    std::vector<double> amplitudes;
    const CandidateWindows oneWindow{0, 1, 1, 3};  // the peaks do not matter here
    kernel::sweepChannel(x, oneWindow, lengths.varianceWindow, {checkpoints, amplitudes});
    const kernel::RecomputedTrack track(x, lengths.varianceWindow, trackOffset(t, lengths.halfWindow), checkpoints);

    std::mt19937_64 rng(8);
    for (int round = 0; round < 200; ++round) {
        std::size_t first = rng() % n;
        std::size_t last = first + rng() % (n - first + 1);
        if (round == 0) first = 0, last = n;
        std::size_t expected = first;
        track.forEach(first, last, [&](std::size_t position, std::span<const double> values) {
            ASSERT_EQ(position, expected);
            for (std::size_t j = 0; j < values.size(); ++j)
                ASSERT_TRUE(sameBits(values[j], stored[position + j])) << "position " << position + j;
            expected += values.size();
        });
        ASSERT_EQ(expected, last) << "from " << first;
    }
}

// Windows shorter and longer than a stretch, and exactly one (256 Hz).
INSTANTIATE_TEST_SUITE_P(Rates, RecomputedTrackTest,
                         ::testing::Values(TrackCase{100.0, 0}, TrackCase{100.0, 1}, TrackCase{99.5, 511},
                                           TrackCase{256.0, 0}, TrackCase{256.0, 5}, TrackCase{1000.25, 300},
                                           TrackCase{1.0, 7}));

// --- the sweep --------------------------------------------------------------------

TEST(SweepChannelTest, SameStatisticsPeaksAndAmplitudesAsTheStages) {
    std::mt19937_64 rng(12);
    std::vector<RunningSums> checkpoints;
    std::vector<double> amplitudes;
    for (int round = 0; round < 300; ++round) {
        const test::Channel c = test::randomChannel(rng, 40.0);
        const auto windows = windowsOf(c.samples.size(), c.fs);
        if (!windows) continue;
        const kernel::ChannelSweep sweep =
            kernel::sweepChannel(c.samples, *windows, workingLengths(c.fs)->varianceWindow, {checkpoints, amplitudes});
        const AbsoluteStats stats = absoluteStats(c.samples);
        const double lowest = lowestWindowPeak(*windows, [&](std::size_t from, std::size_t to) {
            return largestLocalPeak(std::span<const double>(c.samples).subspan(from - 1, to - from + 2));
        });
        ASSERT_TRUE(sameBits(sweep.stats.mean, stats.mean)) << round;
        ASSERT_TRUE(sameBits(sweep.stats.sd, stats.sd)) << round;
        ASSERT_EQ(sweep.lowestWindowPeak, lowest) << round;
        ASSERT_EQ(amplitudes, stretchAmplitudes(c.samples)) << round;
    }
}

// Channels side by side: every lane's sweep, checkpoints and amplitudes are
// the ones its channel gets alone, whatever its neighbours hold (NaN and
// infinities included) and whether or not a lane repeats its partner.
TEST(SweepChannelTest, SideBySideEachLaneAsAlone) {
    std::mt19937_64 rng(13);
    LaneBuffers lanes;
    auto& [checkpoints, amplitudes, buffers] = lanes;
    std::vector<RunningSums> aloneCheckpoints;
    std::vector<double> aloneAmplitudes;
    for (int round = 0; round < 120; ++round) {
        const std::vector<test::Channel> group = test::randomChannels(rng, 40.0, kernel::kLanes);
        const double fs = group[0].fs;
        const std::size_t n = group[0].samples.size();
        const auto windows = windowsOf(n, fs);
        if (!windows) continue;
        const int32_t w = workingLengths(fs)->varianceWindow;
        std::array<kernel::ChannelSweep, kernel::kLanes> sweeps;
        kernel::sweepChannels(test::samplesOf(group), *windows, w, buffers, sweeps);
        for (std::size_t k = 0; k < group.size(); ++k) {
            const kernel::ChannelSweep alone =
                kernel::sweepChannel(group[k].samples, *windows, w, {aloneCheckpoints, aloneAmplitudes});
            const std::string where = "round " + std::to_string(round) + " lane " + std::to_string(k) + " of " +
                                      std::to_string(group.size());
            ASSERT_TRUE(sameBits(sweeps[k].stats.mean, alone.stats.mean)) << where;
            ASSERT_TRUE(sameBits(sweeps[k].stats.sd, alone.stats.sd)) << where;
            ASSERT_TRUE(sameBits(sweeps[k].lowestWindowPeak, alone.lowestWindowPeak)) << where;
            ASSERT_EQ(amplitudes[k].size(), aloneAmplitudes.size()) << where;
            for (std::size_t j = 0; j < aloneAmplitudes.size(); ++j)
                ASSERT_TRUE(sameBits(amplitudes[k][j], aloneAmplitudes[j])) << where << " stretch " << j;
            ASSERT_EQ(checkpoints[k].size(), aloneCheckpoints.size()) << where;
            for (std::size_t j = 0; j < aloneCheckpoints.size(); ++j)
                ASSERT_TRUE(sameBits(checkpoints[k][j].sum, aloneCheckpoints[j].sum) &&
                            sameBits(checkpoints[k][j].squares, aloneCheckpoints[j].squares))
                    << where << " checkpoint " << j;
        }
    }
}

// --- the baselines' levels --------------------------------------------------------

// Side by side against the stages on each channel's own baseline, bit for
// bit: noisy windows, where a sum in any other order rounds differently, at
// random candidate starts, now and then the last window, whose moving
// variances the end of the track cuts short.
TEST(BaselineLevelsTest, SideBySideAsTheStages) {
    std::mt19937_64 rng(17);
    LaneBuffers lanes;
    auto& [checkpoints, amplitudes, buffers] = lanes;
    int cutShort = 0;
    for (int round = 0; round < 150; ++round) {
        const std::vector<test::Channel> group = test::randomChannels(rng, 40.0, kernel::kLanes);
        const double fs = group[0].fs;
        const std::size_t n = group[0].samples.size();
        const auto windows = windowsOf(n, fs);
        if (!windows) continue;
        const WorkingLengths lengths = *workingLengths(fs);
        std::array<kernel::ChannelSweep, kernel::kLanes> sweeps;
        kernel::sweepChannels(test::samplesOf(group), *windows, lengths.varianceWindow, buffers, sweeps);
        const std::vector<double> t = timesFor(n, fs);
        const std::size_t offset = trackOffset(t, lengths.halfWindow);
        std::vector<kernel::RecomputedTrack> tracks;
        std::vector<SampleWindow> baselines;
        for (std::size_t k = 0; k < group.size(); ++k) {
            tracks.emplace_back(group[k].samples, lengths.varianceWindow, offset, checkpoints[k]);
            const int64_t window = test::chance(rng, 0.3) ? windows->count - 1 : static_cast<int64_t>(rng() % windows->count);
            const int64_t start = windows->firstStart + window * windows->step;
            baselines.push_back({static_cast<int32_t>(start), static_cast<int32_t>(start + windows->length - 1)});
            cutShort += baselines.back().last >= static_cast<int32_t>(n) - lengths.halfWindow && group.size() > 1;
        }
        std::array<kernel::BaselineLevels, kernel::kLanes> levels;
        kernel::baselineLevels(test::samplesOf(group), baselines, tracks, offset, lengths, SampleTimes(n, fs), levels);
        for (std::size_t k = 0; k < group.size(); ++k) {
            const std::span<const double> x = group[k].samples;
            const SampleWindow b = baselines[k];
            const AbsoluteStats stats = absoluteStats(x.subspan(b.first, b.last - b.first + 1));
            const std::vector<double> track = varianceTrack(x, t, lengths.varianceWindow);
            const double threshold = varianceThreshold(baselineVariances(track, t, lengths.halfWindow, b));
            const std::string where = "round " + std::to_string(round) + " lane " + std::to_string(k) + " of " +
                                      std::to_string(group.size());
            ASSERT_TRUE(sameBits(levels[k].spike, stats.sd * 6.0 + stats.mean)) << where;
            ASSERT_TRUE(sameBits(levels[k].variance, threshold)) << where;
        }
    }
    EXPECT_GE(cutShort, 10);
}

// --- the whole kernel ---------------------------------------------------------------

// Side by side, one channel's baseline is its first window and the other's its
// last, whose moving variances the end of the track cuts short: the levels of
// both must still be their own.
TEST(KernelTest, SideBySideBaselinesOfDifferentReach) {
    constexpr double kFs = 50.0;
    const std::size_t n = static_cast<std::size_t>(12 * 60 * kFs);
    const std::vector<double> quiet = noise(n, 21);
    // A seizure whose spikes grow (where it starts depends on the variance
    // threshold), and single peaks that reach into every two-minute window
    // but the last without raising a moving variance above the baseline's.
    std::vector<double> busy = noise(n, 22);
    for (double s = 200.0; s < 260.0; s += 0.5) busy[static_cast<std::size_t>(s * kFs)] += 10.0 + (s - 200.0);
    for (const double s : {20.0, 120.0, 320.0, 420.0, 520.0, 599.5}) busy[static_cast<std::size_t>(s * kFs)] += 40.0;
    const std::vector<double> t = timesFor(n, kFs);
    ASSERT_EQ(findBaselineWindow(busy, t, kFs)->last, static_cast<int32_t>(n - 1)) << "the busy channel's baseline moved";
    ASSERT_LT(findBaselineWindow(quiet, t, kFs)->last, static_cast<int32_t>(n / 2));

    DetectorWorkspace workspace;
    const std::vector<std::span<const double>> pair{quiet, busy};
    const std::vector<DetectionResult> actual = detectChannels(pair, kFs, workspace);
    for (std::size_t k = 0; k < pair.size(); ++k) {
        const DetectionResult expected = reference::detectByStages(pair[k], kFs, t);
        ASSERT_TRUE(sameBits(actual[k].SzTimes, expected.SzTimes)) << "lane " << k;
        ASSERT_TRUE(sameBits(actual[k].DischargeTimes, expected.DischargeTimes)) << "lane " << k;
        ASSERT_TRUE(sameBits(actual[k].SETimes, expected.SETimes)) << "lane " << k;
    }
    EXPECT_EQ(actual[1].SzTimes.size(), 1u);
}

// Rates up to 2 kHz: checkpoints thousands of windows apart, large-amplitude
// stretches and intervals far from any checkpoint; the channels of one shape
// side by side.
TEST(KernelTest, SameAsTheStagesChainedAtRealRates) {
    std::mt19937_64 rng(77);
    DetectorWorkspace workspace;
    int withIntervals = 0;
    for (int round = 0; round < 20; ++round) {
        const std::vector<test::Channel> group = test::randomChannels(rng, 2000.0, kernel::kLanes);
        const std::vector<DetectionResult> actual = detectChannels(test::samplesOf(group), group[0].fs, workspace);
        for (std::size_t k = 0; k < group.size(); ++k) {
            const test::Channel& c = group[k];
            const std::vector<double> t = timesFor(c.samples.size(), c.fs);
            const DetectionResult expected = reference::detectByStages(c.samples, c.fs, t);
            const std::string where = "round " + std::to_string(round) + " lane " + std::to_string(k) + " fs " +
                                      std::to_string(c.fs);
            ASSERT_TRUE(sameBits(actual[k].SzTimes, expected.SzTimes)) << where;
            ASSERT_TRUE(sameBits(actual[k].DischargeTimes, expected.DischargeTimes)) << where;
            ASSERT_TRUE(sameBits(actual[k].SETimes, expected.SETimes)) << where;
            withIntervals += !expected.SzTimes.empty() || !expected.DischargeTimes.empty();
        }
    }
    EXPECT_GE(withIntervals, 15);
}

// What detectChannels hands out on request is what the stages find on the
// way, and asking for it changes no interval.
TEST(KernelTest, FindingsAreTheStagesBaselineAndSpikes) {
    std::mt19937_64 rng(78);
    DetectorWorkspace workspace;
    int withSpikes = 0;
    for (int round = 0; round < 12; ++round) {
        const std::vector<test::Channel> group = test::randomChannels(rng, 2000.0, kernel::kLanes);
        std::vector<ChannelFindings> findings(group.size());
        const auto samples = test::samplesOf(group);
        const std::vector<DetectionResult> withFindings = detectChannels(samples, group[0].fs, workspace, findings);
        const std::vector<DetectionResult> without = detectChannels(samples, group[0].fs, workspace);
        for (std::size_t k = 0; k < group.size(); ++k) {
            const test::Channel& c = group[k];
            const std::string where = "round " + std::to_string(round) + " lane " + std::to_string(k);
            ASSERT_TRUE(sameBits(withFindings[k].SzTimes, without[k].SzTimes)) << where;
            ASSERT_TRUE(sameBits(withFindings[k].DischargeTimes, without[k].DischargeTimes)) << where;
            ASSERT_TRUE(sameBits(withFindings[k].SETimes, without[k].SETimes)) << where;

            const std::vector<double> t = timesFor(c.samples.size(), c.fs);
            const auto lengths = workingLengths(c.fs);
            const auto expected = lengths ? reference::findingsByStages(c.samples, c.fs, t, *lengths) : std::nullopt;
            ASSERT_EQ(findings[k].baselineFound, expected.has_value()) << where;
            if (!expected) continue;
            EXPECT_EQ((SampleWindow{findings[k].baselineFirst, findings[k].baselineLast}), expected->baseline) << where;
            std::vector<int32_t> spikes;
            for (std::size_t i = 0; i < expected->spikes.size(); ++i)
                if (expected->spikes.test(i)) spikes.push_back(static_cast<int32_t>(i));
            EXPECT_EQ(findings[k].spikes, spikes) << where;
            withSpikes += !spikes.empty();
        }
    }
    EXPECT_GE(withSpikes, 8);
}

}  // namespace
}  // namespace ictoscan
