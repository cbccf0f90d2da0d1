/*
 * Checks the driver's helpers: how makeChannelFilePath builds a channel's file name, that
 * processAllChannels refuses paths holding a null character, and that runChannelWorkers over a
 * ChannelWorkContext gives the same per-channel results with several workers as with one.
 * eventfulChannels builds repeatable channels with a seizure-like burst, and runWorkers runs them
 * at 200 Hz into a result vector sized to the channel count. A failing worker's exception reaches
 * the caller only after the other workers have filled their results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ictoscan/driver.hpp"

namespace ictoscan {
namespace {

TEST(MakeChannelFilePath, JoinsDirectoryAndPositionUnchanged) {
    // The directory is joined to "channel_<row>_<col>.txt" with a '/' whatever separator it
    // already uses, and it is not normalised.
    EXPECT_EQ(makeChannelFilePath("C:\\tmp", 12, 5), "C:\\tmp/channel_12_5.txt");
    EXPECT_EQ(makeChannelFilePath("out", -1, 3), "out/channel_-1_3.txt");
    // An empty directory still gets the slash, so the path starts at the root.
    EXPECT_EQ(makeChannelFilePath("", 0, 0), "/channel_0_0.txt");
    EXPECT_EQ(makeChannelFilePath("d/", INT32_MIN, INT32_MAX), "d//channel_-2147483648_2147483647.txt");
    EXPECT_EQ(makeChannelFilePath("~/x", 1, 2), "~/x/channel_1_2.txt");
}

TEST(ProcessAllChannels, RefusesPathsWithANullCharacter) {
    using namespace std::string_literals;
    // Cut at the null character, each path would name an existing directory.
    EXPECT_THROW(processAllChannels(".\0/recording.h5"s, true, "."), std::invalid_argument);
    // Both the recording path and the output directory are checked for the null character.
    EXPECT_THROW(processAllChannels("missing.h5", true, ".\0/elsewhere"s), std::invalid_argument);
}

// Channels with bursts of large spikes, long enough for a baseline window.
std::vector<ChannelData> eventfulChannels(int count, double samplingRate) {
    std::vector<ChannelData> channels;
    const size_t n = static_cast<size_t>(240 * samplingRate);
    for (int c = 0; c < count; ++c) {
        ChannelData channel;
        channel.position = {c, -c};
        channel.samples.resize(n);
        // Each channel seeds its own generator from its index, so channels differ yet every run
        // repeats bit for bit.
        uint32_t state = 12345u + static_cast<uint32_t>(c);
        for (size_t i = 0; i < n; ++i) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits over 2^24 fall in [0, 1); shifting by 0.5 and scaling by 0.01 keeps
            // the noise within ±0.005.
            channel.samples[i] = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.01;
        }
        // Channel 2's burst starts at 160 s, sample 32000 at 200 Hz; a +1.0 spike every 40 samples
        // gives five a second for 20 s.
        const size_t burst = static_cast<size_t>((150 + 5 * c) * samplingRate);
        for (size_t i = burst; i < burst + static_cast<size_t>(20 * samplingRate); i += 40)
            channel.samples[i] += 1.0;
        channels.push_back(std::move(channel));
    }
    return channels;
}

std::vector<ChannelDetectionResult> runWorkers(std::vector<ChannelData> channels, unsigned workers) {
    std::vector<ChannelDetectionResult> results(channels.size());
    std::mutex lock;
    ChannelWorkContext context{channels, 200.0, true, lock, results, "missing-directory"};
    runChannelWorkers(context, workers);
    return results;
}

class ChannelWorkerCounts : public testing::TestWithParam<unsigned> {};

TEST_P(ChannelWorkerCounts, ThreadedResultsEqualSerialOnes) {
    const auto channels = eventfulChannels(5, 200.0);
    const auto serial = runWorkers(channels, 1);
    // The single-worker run is the reference that each worker count is compared with.
    const auto threaded = runWorkers(channels, GetParam());
    ASSERT_EQ(serial.size(), 5u);
    ASSERT_EQ(threaded.size(), 5u);
    for (size_t i = 0; i < serial.size(); ++i) {
        EXPECT_EQ(threaded[i].Row, static_cast<int32_t>(i));
        EXPECT_EQ(threaded[i].Col, -static_cast<int32_t>(i));
        // The stored signal must equal the input samples, not a filtered copy.
        EXPECT_EQ(threaded[i].signal, channels[i].samples);
        EXPECT_FALSE(serial[i].result.SzTimes.empty());
        EXPECT_EQ(threaded[i].result.SzTimes, serial[i].result.SzTimes);
        EXPECT_EQ(threaded[i].result.DischargeTimes, serial[i].result.DischargeTimes);
        EXPECT_EQ(threaded[i].result.SETimes, serial[i].result.SETimes);
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, ChannelWorkerCounts, testing::Values(2u, 3u, 7u));

TEST(RunChannelWorkers, WorkerFailureIsRethrownAfterAllWorkersFinish) {
    auto channels = eventfulChannels(4, 200.0);
    channels[1].position.clear();  // a malformed record makes its worker throw
    std::vector<ChannelDetectionResult> results(channels.size());
    std::mutex lock;
    ChannelWorkContext context{channels, 200.0, false, lock, results, "missing-directory"};
    EXPECT_THROW(runChannelWorkers(context, 4), std::out_of_range);
    // The other workers ran to the end of their ranges.
    for (size_t i : {0u, 2u, 3u}) {
        EXPECT_EQ(results[i].Row, static_cast<int32_t>(i));
        EXPECT_FALSE(results[i].signal.empty());
    }
}

}  // namespace
}  // namespace ictoscan
