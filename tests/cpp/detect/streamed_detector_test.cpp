// The detector run block by block against the whole-channel detector, bit for
// bit: blocks that split every stretch, baseline window and interval, coarse
// stretches, and the spans the later stages read.
#include "ictoscan/detect/streamed_detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ictoscan/detect/detect_events.hpp"
#include "ictoscan/detect/spread_bounds.hpp"
#include "ictoscan/detect/stages.hpp"
#include "tests/cpp/detect/random_channel.hpp"
#include "tests/cpp/detect/same_bits.hpp"

namespace ictoscan {
namespace {

struct Streamed {
    std::vector<DetectionResult> results;
    std::vector<ChannelFindings> findings;
    int64_t partialPositions = 0;  // read by the stages after the sweep
    int64_t spikePositions = 0;    // read by the spikes stage
    // Channels that read again for their spread of |x| and for their
    // baseline's: those whose bounds did not decide it.
    std::size_t spreadsTakenWhole = 0;
    std::size_t baselineSpreadsTakenWhole = 0;
};

// Channels as a scan reads them: 16-bit counts, converted by a table of a
// fractional step, and the centred traces they make (each converted count
// less the channel's mean), which the whole-channel detector is given.
struct CountedChannels {
    std::vector<double> values;  // by a count's bits
    std::vector<std::vector<uint16_t>> counts;
    std::vector<double> means;
    std::vector<test::Channel> traces;
};

CountedChannels countedOf(const std::vector<test::Channel>& channels) {
    constexpr double kStep = 0.3183;
    constexpr double kOffset = 0.07;
    CountedChannels out;
    out.values.resize(65536);
    for (size_t bits = 0; bits < out.values.size(); ++bits)
        out.values[bits] = static_cast<double>(static_cast<int16_t>(static_cast<uint16_t>(bits))) * kStep + kOffset;
    for (const test::Channel& channel : channels) {
        std::vector<uint16_t> counts;
        double sum = 0.0;
        for (const double x : channel.samples) {
            const double count = std::isnan(x) ? 0.0 : std::clamp(std::round((x - kOffset) / kStep), -32768.0, 32767.0);
            counts.push_back(static_cast<uint16_t>(static_cast<int16_t>(count)));
            sum += out.values[counts.back()];
        }
        const double mean = sum / static_cast<double>(counts.size());
        test::Channel trace{channel.fs, {}};
        for (const uint16_t count : counts) trace.samples.push_back(out.values[count] - mean);
        out.counts.push_back(std::move(counts));
        out.means.push_back(mean);
        out.traces.push_back(std::move(trace));
    }
    return out;
}

bool overlaps(const std::vector<PositionSpan>& spans, int64_t first, int64_t end) {
    return std::any_of(spans.begin(), spans.end(), [&](const PositionSpan& s) { return s.first < end && first < s.last; });
}

// Passes every span of every stage in blocks of `block` positions, each with
// the history the detector asks for, as a scan of a file does. With
// leaveOut, a channel is given only the blocks its own spans touch, and a
// block without its history where the block before was left out for it.
// With `counted`, the detector reads the channels' counts instead.
Streamed streamChannels(const std::vector<test::Channel>& channels, int64_t block, std::size_t stretch,
                        bool leaveOut = false, const CountedChannels* counted = nullptr) {
    const auto n = static_cast<int64_t>(channels[0].samples.size());
    StreamedDetector detector(channels.size(), n, channels[0].fs, stretch, true);
    if (counted) detector.readsCounts(counted->values.data(), counted->means);
    Streamed out;
    const auto samplesOf = [&](std::size_t c, int64_t first, int64_t end) {
        return std::span<const double>(channels[c].samples)
            .subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
    };
    // Channels [from, to) at positions [first, end).
    const auto advance = [&](std::size_t from, std::size_t to, int64_t first, int64_t end) {
        if (counted) {
            std::vector<CountedSamples> samples;
            for (std::size_t c = from; c < to; ++c)
                samples.push_back({std::span<const uint16_t>(counted->counts[c])
                                       .subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first)),
                                   counted->values.data(), counted->means[c]});
            detector.advance(from, first, samples);
        } else {
            std::vector<std::span<const double>> samples;
            for (std::size_t c = from; c < to; ++c) samples.push_back(samplesOf(c, first, end));
            detector.advance(from, first, samples);
        }
    };
    while (detector.stage() != StreamStage::Done) {
        const bool partial = detector.stage() != StreamStage::Sweep;
        std::vector<std::vector<PositionSpan>> own;
        for (std::size_t c = 0; c < channels.size(); ++c) own.push_back(detector.channelSpans(c));
        const auto reading = static_cast<std::size_t>(
            std::count_if(own.begin(), own.end(), [](const auto& spans) { return !spans.empty(); }));
        if (detector.stage() == StreamStage::Deviations) out.spreadsTakenWhole += reading;
        if (detector.stage() == StreamStage::BaselineDeviations) out.baselineSpreadsTakenWhole += reading;
        for (const PositionSpan& span : detector.spans()) {
            EXPECT_LE(0, span.first);
            EXPECT_LT(span.first, span.last);
            EXPECT_LE(span.last, n);
            if (partial) out.partialPositions += span.last - span.first;
            if (detector.stage() == StreamStage::Spikes) out.spikePositions += span.last - span.first;
            std::vector<bool> given(channels.size(), false);  // the block before, with its history
            for (int64_t start = span.first; start < span.last; start += block) {
                const int64_t first = std::max(span.first, start - detector.history());
                const int64_t end = std::min(span.last, start + block);
                if (!leaveOut) {
                    advance(0, channels.size(), first, end);
                    continue;
                }
                for (std::size_t c = 0; c < channels.size(); ++c) {
                    const bool wanted = overlaps(own[c], first, end);
                    if (wanted) advance(c, c + 1, given[c] ? first : start, end);
                    given[c] = wanted;
                }
            }
        }
        for (std::size_t c = 0; c < channels.size(); ++c) detector.finish(c);
        detector.nextStage();
    }
    for (std::size_t c = 0; c < channels.size(); ++c) {
        out.results.push_back(detector.takeResult(c));
        out.findings.push_back(detector.takeFindings(c));
    }
    return out;
}

struct Whole {
    std::vector<DetectionResult> results;
    std::vector<ChannelFindings> findings;
};

Whole detectWhole(const std::vector<test::Channel>& channels) {
    DetectorWorkspace workspace;
    Whole whole;
    whole.findings.resize(channels.size());
    whole.results = detectChannels(test::samplesOf(channels), channels[0].fs, workspace, whole.findings);
    return whole;
}

void expectSame(const Whole& whole, const Streamed& streamed, const std::string& what) {
    for (std::size_t c = 0; c < whole.results.size(); ++c) {
        SCOPED_TRACE(what + ", channel " + std::to_string(c));
        EXPECT_TRUE(sameBits(whole.results[c], streamed.results[c]));
        EXPECT_EQ(whole.findings[c].baselineFound, streamed.findings[c].baselineFound);
        EXPECT_EQ(whole.findings[c].baselineFirst, streamed.findings[c].baselineFirst);
        EXPECT_EQ(whole.findings[c].baselineLast, streamed.findings[c].baselineLast);
        EXPECT_EQ(whole.findings[c].spikes, streamed.findings[c].spikes);
    }
}

std::size_t intervalCount(const std::vector<DetectionResult>& results) {
    std::size_t count = 0;
    for (const DetectionResult& r : results) count += r.SzTimes.size() + r.DischargeTimes.size() + r.SETimes.size();
    return count;
}

struct BlockCase {
    int64_t block;
    std::size_t stretch;
    bool leaveOut = false;  // each channel given only the blocks it reads
    bool counted = false;   // the channels read as 16-bit counts
};

class StreamedDetectorTest : public ::testing::TestWithParam<BlockCase> {};

// Random recordings: integer and fractional rates, noisy and coarse
// baselines, spikes, discharges, seizures, status epilepticus, NaN and
// infinities, channels shorter than one baseline window.
TEST_P(StreamedDetectorTest, SameAsTheWholeChannel) {
    const auto [block, stretch, leaveOut, counted] = GetParam();
    std::mt19937_64 rng(20261215 + static_cast<unsigned>(block));
    std::size_t intervals = 0, channelCount = 0, spreadsTakenWhole = 0, baselineSpreadsTakenWhole = 0;
    for (int recording = 0; recording < 30; ++recording) {
        const auto generated = test::randomChannels(rng, 90.0, 7);  // side by side: 4 and the odd 3
        const CountedChannels asCounts = countedOf(generated);
        const auto& channels = counted ? asCounts.traces : generated;
        const Whole whole = detectWhole(channels);
        const Streamed streamed = streamChannels(channels, block, stretch, leaveOut, counted ? &asCounts : nullptr);
        expectSame(whole, streamed, "recording " + std::to_string(recording));
        intervals += intervalCount(whole.results);
        channelCount += channels.size();
        spreadsTakenWhole += streamed.spreadsTakenWhole;
        baselineSpreadsTakenWhole += streamed.baselineSpreadsTakenWhole;
    }
    EXPECT_GT(intervals, 40u) << "the recordings hold too few intervals to compare";
    // Both ways to the baseline window are compared: most channels' windows
    // decided by the sweep, those with a NaN or an infinity (never in counts)
    // after a second read.
    if (!counted) EXPECT_GT(spreadsTakenWhole, 0u);
    EXPECT_LT(spreadsTakenWhole, channelCount / 3);
    // The baseline's spread is decided by its bounds only where every value
    // a sample can take is known (channels read as counts).
    if (counted)
        EXPECT_LT(baselineSpreadsTakenWhole, channelCount / 3);
    else
        EXPECT_GT(baselineSpreadsTakenWhole, channelCount / 2);
}

INSTANTIATE_TEST_SUITE_P(Blocks, StreamedDetectorTest,
                         ::testing::Values(BlockCase{1, 512}, BlockCase{97, 512}, BlockCase{1000, 1024},
                                           BlockCase{4096, 512}, BlockCase{65536, 2048},
                                           BlockCase{int64_t{1} << 40, 512}, BlockCase{97, 512, true},
                                           BlockCase{1000, 2048, true}, BlockCase{4096, 512, true},
                                           BlockCase{1, 512, false, true}, BlockCase{1000, 1024, false, true},
                                           BlockCase{4096, 512, true, true}),
                         [](const auto& info) {
                             return "block" + std::to_string(info.param.block) + "_stretch" +
                                    std::to_string(info.param.stretch) + (info.param.leaveOut ? "_own_spans" : "") +
                                    (info.param.counted ? "_counts" : "");
                         });

// A 2 kHz recording with a seizure, a discharge train and status epilepticus:
// the later stages read the baseline and the events, not the whole channel.
TEST(StreamedDetector, LaterStagesReadOnlyWhatTheyNeed) {
    std::mt19937_64 rng(7);
    constexpr double fs = 2000.0;
    const auto n = static_cast<std::size_t>(1200 * fs);
    std::vector<test::Channel> channels(2, {fs, std::vector<double>(n)});
    std::normal_distribution<double> noise(0.0, 1.0);
    for (auto& c : channels)
        for (double& v : c.samples) v = noise(rng);
    test::plantSpikes(channels[0].samples, fs, 300.0, 40.0, 0.2, 0.6, 1.0, rng);  // a seizure
    test::plantSpikes(channels[0].samples, fs, 500.0, 4.0, 0.3, 1.0, 1.0, rng);   // a discharge
    test::plantSpikes(channels[1].samples, fs, 600.0, 360.0, 2.0, 8.0, 1.0, rng);  // status epilepticus
    const Whole whole = detectWhole(channels);
    ASSERT_FALSE(whole.results[0].SzTimes.empty());
    ASSERT_FALSE(whole.results[1].SETimes.empty());
    for (const int64_t block : {int64_t{777}, int64_t{1} << 20}) {
        const Streamed streamed = streamChannels(channels, block, 512);
        expectSame(whole, streamed, "block " + std::to_string(block));
        // The baseline twice (four minutes each), the stretches around the
        // spikes and the events (six minutes of status epilepticus): less
        // than one more read of the twenty minutes.
        EXPECT_LT(streamed.partialPositions, static_cast<int64_t>(n));
        // The spikes stage reads the stretches around the events, not a
        // moving-variance window around every crossing of the noise.
        EXPECT_LT(streamed.spikePositions, static_cast<int64_t>(n) / 10);
    }
}

// Sets channel `c`'s count at `position` to `count`, and the channel's mean
// and trace to match.
void setCount(CountedChannels& channels, std::size_t c, std::size_t position, uint16_t count) {
    std::vector<uint16_t>& counts = channels.counts[c];
    counts[position] = count;
    double sum = 0.0;
    for (const uint16_t each : counts) sum += channels.values[each];
    channels.means[c] = sum / static_cast<double>(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i)
        channels.traces[c].samples[i] = channels.values[counts[i]] - channels.means[c];
}

// A spike whose magnitude lies between the spike levels at the two ends of
// the bounds of the baseline's spread: only the exact level judges it (one a
// hair high would drop it), so a channel read as counts whose table holds
// such a value takes its baseline's spread whole.
TEST(StreamedDetector, ACountBetweenTheSpikeLevelsTakesTheBaselineSpreadWhole) {
    std::mt19937_64 rng(11);
    constexpr double fs = 2000.0;
    std::vector<test::Channel> generated(1, {fs, std::vector<double>(static_cast<std::size_t>(400 * fs))});
    std::normal_distribution<double> noise(0.0, 3.0);
    for (double& v : generated[0].samples) v = noise(rng);
    test::plantSpikes(generated[0].samples, fs, 300.0, 40.0, 0.2, 0.6, 3.0, rng);  // a seizure
    CountedChannels asCounts = countedOf(generated);
    const std::vector<int32_t> spikes = detectWhole(asCounts.traces).findings[0].spikes;
    ASSERT_FALSE(spikes.empty());
    const auto position = static_cast<std::size_t>(spikes[spikes.size() / 2]);
    // The largest count: no sample of the noise takes it. Its value is moved
    // to the middle of the two levels, the channel's mean moving with it.
    constexpr uint16_t kCount = 0x7fff;
    setCount(asCounts, 0, position, kCount);
    bool between = false;
    for (int round = 0; round < 20 && !between; ++round) {
        const ChannelFindings found = detectWhole(asCounts.traces).findings[0];
        ASSERT_TRUE(found.baselineFound);
        const auto window = std::span<const double>(asCounts.traces[0].samples)
                                .subspan(static_cast<std::size_t>(found.baselineFirst),
                                         static_cast<std::size_t>(found.baselineLast - found.baselineFirst + 1));
        const AbsoluteStats stats = absoluteStats(window);
        const double level = stats.sd * 6.0 + stats.mean;
        double absolute = 0.0, squares = 0.0;
        for (const double x : window) {
            absolute += std::fabs(x);
            squares += x * x;
        }
        const auto count = static_cast<int64_t>(window.size());
        const auto spread = spreadBounds(absolute, squares, absolute / static_cast<double>(count), count);
        ASSERT_TRUE(spread);
        const double high = spread->high * 6.0 + stats.mean;
        ASSERT_LT(level, high);
        const double size = std::fabs(asCounts.traces[0].samples[position]);
        between = size > level && size <= high;
        if (!between) {
            asCounts.values[kCount] = asCounts.means[0] + (level + (high - level) / 2);
            setCount(asCounts, 0, position, kCount);
        }
    }
    ASSERT_TRUE(between);
    const Whole whole = detectWhole(asCounts.traces);
    ASSERT_TRUE(std::binary_search(whole.findings[0].spikes.begin(), whole.findings[0].spikes.end(),
                                   static_cast<int32_t>(position)));
    const Streamed streamed = streamChannels(asCounts.traces, 4096, 512, false, &asCounts);
    expectSame(whole, streamed, "a spike between the levels");
    EXPECT_EQ(streamed.baselineSpreadsTakenWhole, 1u);
}

TEST(StreamedDetector, NothingToDetectEndsAtOnce) {
    for (const auto& [n, fs] : {std::pair<int64_t, double>{0, 100.0}, {1000, 0.5}, {1000, 100.0}}) {
        StreamedDetector detector(2, n, fs);
        EXPECT_EQ(detector.stage(), StreamStage::Done) << n << " samples at " << fs << " Hz";
        EXPECT_FALSE(detector.takeFindings(1).baselineFound);
    }
    EXPECT_THROW(StreamedDetector(1, 1000, 100.0, 700), std::invalid_argument);
}

}  // namespace
}  // namespace ictoscan
