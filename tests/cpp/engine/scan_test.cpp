// Whole scans against the loader and the detector run channel by channel:
// the same intervals, bit for bit, whatever the limit and the thread count;
// a progress hook that throws leaves the scan with its exception.
#include "ictoscan/engine/scan.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "ictoscan/detect/detect_events.hpp"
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
    uint64_t channelsPerPass;
    unsigned threads;
};

class ScanRecording : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanRecording, FindsWhatTheDetectorFindsOnTheLoadedChannels) {
    const Recording file;
    const RecordingDescription recording = describeRecording(file.path);
    const auto expected = expectedResults(file.path);
    for (size_t k = 0; k < kChannels; ++k)  // the comparison sees real intervals in every pass
        ASSERT_EQ(expected[k].SzTimes.empty(), k == kQuietChannel) << "channel " << k;

    const auto [perPass, threads] = GetParam();
    const auto columns = allColumns();
    const uint64_t limit = limitFor(recording, perPass, threads);
    EXPECT_EQ(planScan(recording, kChannels, limit, threads).passes, (kChannels + perPass - 1) / perPass);
    uint64_t lastDone = 0;
    uint64_t lastPass = 0;
    const auto results = scanRecording(recording, columns, limit,
                                       [&](const ScanProgress& p) {
                                           lastDone = p.channelsDone;
                                           lastPass = p.pass;
                                       },
                                       threads);
    EXPECT_EQ(lastDone, kChannels);
    EXPECT_EQ(lastPass, (kChannels + perPass - 1) / perPass);
    ASSERT_EQ(results.size(), kChannels);
    for (size_t k = 0; k < kChannels; ++k) {
        EXPECT_EQ(results[k].Row, recording.channels.rows[k]);
        EXPECT_EQ(results[k].Col, recording.channels.cols[k]);
        EXPECT_EQ(results[k].result.SzTimes, expected[k].SzTimes) << "channel " << k;
        EXPECT_EQ(results[k].result.DischargeTimes, expected[k].DischargeTimes) << "channel " << k;
        EXPECT_EQ(results[k].result.SETimes, expected[k].SETimes) << "channel " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanRecording,
                         ::testing::Values(ScanCase{5, 1}, ScanCase{5, 3}, ScanCase{3, 2}, ScanCase{1, 1},
                                           ScanCase{1, 7}),
                         [](const auto& info) {
                             return std::to_string(info.param.channelsPerPass) + "_per_pass_" +
                                    std::to_string(info.param.threads) + "_threads";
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
