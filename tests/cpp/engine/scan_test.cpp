// Whole scans against the loader and the detector run channel by channel:
// the same intervals, bit for bit, whatever the limit and the thread count;
// a progress hook that throws leaves the scan with its exception.
#include "ictoscan/engine/scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <tuple>
#include <stdexcept>
#include <string>

#include "ictoscan/detect/detect_events.hpp"
#include "ictoscan/engine/raw_groups.hpp"
#include "ictoscan/reader/hdf5_errors.hpp"
#include "ictoscan/reader/loader.hpp"
#include "tests/cpp/reader/recording_fixture.hpp"

namespace ictoscan::engine {
namespace {

constexpr double kRate = 100.3;  // fractional: every time and length rounds
constexpr int64_t kFrames = 26'000;
constexpr size_t kChannels = 5;

// The one channel of noise only; every other carries a seizure, so that in
// every plan of several passes each pass (those read backwards included)
// holds a channel with events: a frame lost in one shows.
constexpr size_t kQuietChannel = 2;

// Noise on every channel; all but the quiet one carry a 20 s train of spikes
// five a second (a seizure), shifted per channel.
std::vector<int16_t> noisyCounts() {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<int16_t> raw(kFrames * kChannels);
    for (int64_t f = 0; f < kFrames; ++f)
        for (size_t k = 0; k < kChannels; ++k) raw[f * kChannels + k] = static_cast<int16_t>(std::lround(noise(rng)));
    for (size_t k = 0; k < kChannels; ++k) {
        if (k == kQuietChannel) continue;
        for (int64_t f = static_cast<int64_t>((170 + 5 * k) * kRate); f < static_cast<int64_t>((190 + 5 * k) * kRate);
             f += 20)
            raw[f * kChannels + k] += 400;
    }
    return raw;
}

struct Recording {
    fixture::TempDir dir;
    std::string path = dir.file("noisy.h5").string();
    Recording() {
        fixture::RecordingLayout layout =
            fixture::calibratedLayout({{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}, kFrames, noisyCounts());
        layout.variables["SamplingRate"] = kRate;
        fixture::writeRecording(path, layout);
    }
};

std::vector<DetectionResult> expectedResults(const std::string& path) {
    std::vector<DetectionResult> expected;
    fixture::runCaptured([&] {
        for (const ChannelData& channel : loadRecording(path)) {
            std::vector<double> times(channel.samples.size());
            for (size_t i = 0; i < times.size(); ++i) times[i] = static_cast<double>(i) / kRate;
            expected.push_back(detectEvents(channel.samples, kRate, times, true));
        }
    });
    return expected;
}

// The measures of each loaded channel, from the detector's findings on it.
std::vector<ChannelMeasures> expectedMeasures(const std::string& path) {
    std::vector<ChannelMeasures> expected;
    fixture::runCaptured([&] {
        DetectorWorkspace workspace;
        for (const ChannelData& channel : loadRecording(path)) {
            const std::span<const double> trace(channel.samples);
            ChannelFindings findings;
            const auto found = detectChannels(std::span(&trace, 1), kRate, workspace, std::span(&findings, 1));
            expected.push_back(measureChannel(trace, kRate, found[0], findings));
        }
    });
    return expected;
}

bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

bool sameMeasures(const std::vector<IntervalMeasures>& a, const std::vector<IntervalMeasures>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const IntervalMeasures& x, const IntervalMeasures& y) {
        return sameBits(x.peakAbs, y.peakAbs) && sameBits(x.lineLength, y.lineLength) && x.spikes == y.spikes &&
               sameBits(x.spikeRateHz, y.spikeRateHz);
    });
}

bool sameMeasures(const ChannelMeasures& a, const ChannelMeasures& b) {
    return sameMeasures(a.seizure, b.seizure) && sameMeasures(a.discharge, b.discharge) &&
           sameMeasures(a.statusEpilepticus, b.statusEpilepticus) && a.baselineFound == b.baselineFound &&
           sameBits(a.noiseLevel, b.noiseLevel);
}

// Which intervals' envelopes a scan kept, and what they hold.
using EnvelopeKey = std::tuple<size_t, int, uint64_t, int64_t, int64_t, std::vector<float>, std::vector<float>>;
std::vector<EnvelopeKey> keptEnvelopes(const std::vector<ChannelEvents>& results) {
    std::vector<EnvelopeKey> kept;
    for (size_t k = 0; k < results.size(); ++k)
        for (const Envelope& e : results[k].envelopes)
            kept.emplace_back(k, static_cast<int>(e.of.kind), e.of.interval, e.firstSample, e.lastSample, e.lows,
                              e.highs);
    return kept;
}

std::vector<uint64_t> allColumns() { return {0, 1, 2, 3, 4}; }

// The smallest limit whose plan holds exactly channelsPerPass channels a pass
// (a channel's counts are 52,000 bytes here, far more than a step).
uint64_t limitFor(const RecordingDescription& recording, uint64_t channelsPerPass, unsigned threads) {
    for (uint64_t limit = uint64_t{1} << 16; limit < uint64_t{1} << 30; limit += uint64_t{1} << 10) {
        try {
            if (planScan(recording, kChannels, limit, threads).channelsPerPass == channelsPerPass) return limit;
        } catch (const std::length_error&) {
        }
    }
    throw std::logic_error("no limit holds " + std::to_string(channelsPerPass) + " channels a pass");
}

struct ScanCase {
    uint64_t channelsPerPass;  // held a pass; 0: streamed
    unsigned threads;
    uint64_t blockFrames = 0;  // streamed: frames a block
    uint64_t stretch = 0;      // streamed: samples between checkpoints
};

// The plan of a case: passes over channels held whole, or every channel
// streamed in blocks.
MemoryPlan planOf(const RecordingDescription& recording, const ScanCase& c) {
    MemoryPlan plan;
    plan.workers = c.threads;
    if (c.channelsPerPass == 0) {
        plan.channelsPerPass = kChannels;
        plan.passes = kStreamedFullReads;
        plan.blockFrames = c.blockFrames;
        plan.streamed = true;
        plan.stretch = c.stretch;
    } else {
        plan.channelsPerPass = c.channelsPerPass;
        plan.passes = (kChannels + c.channelsPerPass - 1) / c.channelsPerPass;
        plan.blockFrames = blockFramesFor(recording.rawColumns, recording.frameCount, uint64_t{1} << 20);
    }
    return plan;
}

class ScanRecording : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanRecording, FindsWhatTheDetectorFindsOnTheLoadedChannels) {
    const Recording file;
    const RecordingDescription recording = describeRecording(file.path);
    const auto expected = expectedResults(file.path);
    for (size_t k = 0; k < kChannels; ++k)  // the comparison sees real intervals in every pass
        ASSERT_EQ(expected[k].SzTimes.empty(), k == kQuietChannel) << "channel " << k;

    const MemoryPlan plan = planOf(recording, GetParam());
    const auto columns = allColumns();
    uint64_t lastDone = 0;
    uint64_t lastPass = 0;
    uint64_t lastRead = 0;
    uint64_t lastTotal = 0;
    const auto results = scanRecording(recording, columns, plan, [&](const ScanProgress& p) {
        lastDone = p.channelsDone;
        lastPass = p.pass;
        lastRead = p.bytesRead;
        lastTotal = p.bytesTotal;
    });
    EXPECT_EQ(lastDone, kChannels);
    EXPECT_EQ(lastRead, lastTotal);
    if (!plan.streamed) EXPECT_EQ(lastPass, plan.passes);
    ASSERT_EQ(results.size(), kChannels);
    for (size_t k = 0; k < kChannels; ++k) {
        EXPECT_EQ(results[k].Row, recording.channels.rows[k]);
        EXPECT_EQ(results[k].Col, recording.channels.cols[k]);
        EXPECT_EQ(results[k].result.SzTimes, expected[k].SzTimes) << "channel " << k;
        EXPECT_EQ(results[k].result.DischargeTimes, expected[k].DischargeTimes) << "channel " << k;
        EXPECT_EQ(results[k].result.SETimes, expected[k].SETimes) << "channel " << k;
    }
}

// Measures and kept envelopes are the same whatever the plan: each channel's
// measures are those of its loaded trace, and the envelopes kept (two of the
// intervals) are those a scan of one pass on one thread keeps.
TEST_P(ScanRecording, MeasuresAndEnvelopesDoNotDependOnThePlan) {
    const Recording file;
    const RecordingDescription recording = describeRecording(file.path);
    const auto expected = expectedMeasures(file.path);
    ASSERT_FALSE(expected[0].seizure.empty());
    ASSERT_TRUE(expected[0].baselineFound);
    ASSERT_GT(expected[0].seizure[0].spikes, 0);

    const auto columns = allColumns();
    const MeasureOptions twoEnvelopes{true, 2};
    const auto reference = scanRecording(recording, columns, planOf(recording, {kChannels, 1}), {}, true, twoEnvelopes);
    const auto results = scanRecording(recording, columns, planOf(recording, GetParam()), {}, true, twoEnvelopes);
    for (size_t k = 0; k < kChannels; ++k) EXPECT_TRUE(sameMeasures(results[k].measures, expected[k])) << "channel " << k;
    const auto kept = keptEnvelopes(results);
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept, keptEnvelopes(reference));
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanRecording,
                         // Streamed blocks split every stretch, baseline window
                         // (12,036 frames) and interval, or hold the whole file.
                         ::testing::Values(ScanCase{5, 1}, ScanCase{5, 3}, ScanCase{3, 2}, ScanCase{1, 1},
                                           ScanCase{1, 7}, ScanCase{0, 1, 97, 512}, ScanCase{0, 3, 1000, 1024},
                                           ScanCase{0, 2, 5003, 4096}, ScanCase{0, 7, 26'000, 512}),
                         [](const auto& info) {
                             const ScanCase& c = info.param;
                             return c.channelsPerPass == 0
                                        ? "streamed_" + std::to_string(c.blockFrames) + "_frames_" +
                                              std::to_string(c.stretch) + "_stretch_" + std::to_string(c.threads) +
                                              "_threads"
                                        : std::to_string(c.channelsPerPass) + "_per_pass_" +
                                              std::to_string(c.threads) + "_threads";
                         });

TEST(ScanRecording, AThrowingHookLeavesWithItsException) {
    const Recording file;
    const RecordingDescription recording = describeRecording(file.path);
    const auto columns = allColumns();
    int calls = 0;
    const auto stop = [&](const ScanProgress&) {
        ++calls;
        throw std::runtime_error("stop");
    };
    EXPECT_THROW(scanRecording(recording, columns, uint64_t{1} << 30, stop, 2), std::runtime_error);
    EXPECT_EQ(calls, 1);
}

// The hook may take the interpreter lock, which another thread may hold while
// it waits for the HDF5 lock: the hook must never run under the HDF5 lock.
TEST(ScanRecording, NeverCallsTheHookUnderTheHdf5Lock) {
    const Recording file;
    const RecordingDescription recording = describeRecording(file.path);
    const auto columns = allColumns();
    decideHdf5Serialisation(true);
    int calls = 0;
    int underTheLock = 0;
    const auto hook = [&](const ScanProgress&) {
        ++calls;
        if (Hdf5ErrorLog::heldOnThisThread()) ++underTheLock;
    };
    // Blocks of a few frames, so that the hook runs between many reads.
    for (const ScanCase& c : {ScanCase{1, 2}, ScanCase{0, 2, 97, 512}}) {
        MemoryPlan plan = planOf(recording, c);
        plan.blockFrames = 97;
        scanRecording(recording, columns, plan, hook);
    }
    readTraces(recording, columns, hook);
    decideHdf5Serialisation(std::nullopt);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(underTheLock, 0);
}

// The same between the blocks of a read, where the scan's hook is called
// whenever a tick is due.
TEST(ReadRawGroup, TellsOfEveryBlockOutsideTheHdf5Lock) {
    const Recording file;
    const RecordingDescription recording = describeRecording(file.path);
    const auto columns = allColumns();
    decideHdf5Serialisation(true);
    RawGroup group(columns.size(), recording.frameCount);
    int blocks = 0;
    int underTheLock = 0;
    readRawGroup(recording, columns, 1000, ReadDirection::Backward, 2, group, [&](uint64_t) {
        ++blocks;
        if (Hdf5ErrorLog::heldOnThisThread()) ++underTheLock;
    });
    decideHdf5Serialisation(std::nullopt);
    EXPECT_EQ(blocks, (kFrames + 999) / 1000);
    EXPECT_EQ(underTheLock, 0);
}

struct RefusedRecording {
    std::string name;
    std::function<void(RecordingDescription&)> change;
    std::string problem;
};

class ScanRefuses : public ::testing::TestWithParam<RefusedRecording> {};

// Channels the detector cannot analyse would give no intervals without a word.
TEST_P(ScanRefuses, WhatTheDetectorCannotAnalyse) {
    const Recording file;
    RecordingDescription recording = describeRecording(file.path);
    GetParam().change(recording);
    const auto columns = allColumns();
    try {
        scanRecording(recording, columns, uint64_t{1} << 40, {}, 1);
        FAIL() << "scanned";
    } catch (const UnreadableRecording& e) {
        EXPECT_EQ(e.path(), file.path);
        EXPECT_EQ(e.what(), file.path + ": " + GetParam().problem);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanRefuses,
    ::testing::Values(
        RefusedRecording{"LongerThanThe32BitRange", [](RecordingDescription& r) { r.frameCount = int64_t{1} << 31; },
                         "channels of 2147483648 frames exceed the 2147483647 samples the detector can index "
                         "(5947.39 hours at 100.3 Hz); scan a shorter recording"},
        RefusedRecording{"RateBelowOneHertz", [](RecordingDescription& r) { r.samplingRate = 0.999; },
                         "a sampling rate of 0.999 Hz is outside the detector's working range (1 Hz to about 7 MHz)"},
        RefusedRecording{"RateAboveSevenMegahertz", [](RecordingDescription& r) { r.samplingRate = 7.2e6; },
                         "a sampling rate of 7.2e+06 Hz is outside the detector's working range (1 Hz to about 7 "
                         "MHz)"}),
    [](const auto& info) { return info.param.name; });

// A scan given a plan runs as that plan lays it out; a plan that cannot hold
// the channels is refused before anything is read.
TEST(ScanRecording, RunsThePlanItIsGiven) {
    const Recording file;
    const RecordingDescription recording = describeRecording(file.path);
    const auto expected = expectedResults(file.path);
    const auto columns = allColumns();
    const MemoryPlan plan = planScan(recording, kChannels, limitFor(recording, 2, 1), 1);
    ASSERT_EQ(plan.passes, 3u);
    uint64_t lastPass = 0;
    const auto results = scanRecording(recording, columns, plan, [&](const ScanProgress& p) { lastPass = p.passes; });
    EXPECT_EQ(lastPass, plan.passes);
    ASSERT_EQ(results.size(), kChannels);
    for (size_t k = 0; k < kChannels; ++k) EXPECT_EQ(results[k].result.SzTimes, expected[k].SzTimes) << "channel " << k;

    MemoryPlan tooSmall = plan;
    tooSmall.passes = 2;
    EXPECT_THROW(scanRecording(recording, columns, tooSmall, {}), std::invalid_argument);
}

TEST(ScanRecording, TheHighestWorkingRateIsAccepted) {
    RecordingDescription recording;
    recording.samplingRate = 7.15e6;
    recording.frameCount = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(detectionProblem(recording), std::nullopt);
}

TEST(ReadTraces, AreTheLoadersSamples) {
    const Recording file;
    std::vector<ChannelData> loaded;
    fixture::runCaptured([&] { loaded = loadRecording(file.path); });
    const std::vector<uint64_t> columns{4, 1};
    const auto traces = readTraces(describeRecording(file.path), columns, {});
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0], loaded[4].samples);
    EXPECT_EQ(traces[1], loaded[1].samples);
}

}  // namespace
}  // namespace ictoscan::engine
