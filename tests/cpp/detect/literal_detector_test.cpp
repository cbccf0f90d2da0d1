// The detector against its literal transcription on random channels, bit for
// bit: integer and fractional rates, noisy and constant baselines, spike
// trains, seizures, status epilepticus, NaN and infinities. On noisy data
// every sum rounds differently in another order, so a regrouped or
// rearranged formula anywhere on the way to the intervals shows. Each channel
// also runs side by side with others of its shape: a lane must not change
// its channel's arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ictoscan/detect/detect_events.hpp"
#include "tests/cpp/detect/literal_detector.hpp"
#include "tests/cpp/detect/random_channel.hpp"
#include "tests/cpp/detect/same_bits.hpp"
#include "tests/cpp/detect/sample_times.hpp"

namespace ictoscan {
namespace {

std::string describe(const IntervalList& list) {
    std::ostringstream out;
    out.precision(17);
    for (const Interval& interval : list) out << " [" << interval[0] << ", " << interval[1] << ", " << interval[2] << "]";
    return out.str();
}

std::string describe(const DetectionResult& r) {
    return "seizure" + describe(r.SzTimes) + "\n  discharge" + describe(r.DischargeTimes) + "\n  status" +
           describe(r.SETimes);
}

// Channels come in groups of one shape, which detectChannels runs side by side.
TEST(LiteralDetectorTest, SameIntervalsBitForBitOnRandomChannels) {
    std::mt19937_64 rng(20240611);
    DetectorWorkspace workspace;
    int seizures = 0, discharges = 0, statusEpilepticus = 0, nothing = 0, fractional = 0, sideBySide = 0;
    constexpr int kChannels = 1200;
    for (int round = 0; round < kChannels;) {
        const std::vector<test::Channel> group = test::randomChannels(rng, 16.0, kDetectorLanes + 1);
        const std::vector<DetectionResult> viaChannels = detectChannels(test::samplesOf(group), group[0].fs, workspace);
        sideBySide += group.size() > 1 ? static_cast<int>(group.size()) : 0;
        for (std::size_t k = 0; k < group.size(); ++k, ++round) {
            const test::Channel& c = group[k];
            const std::vector<double> t = timesFor(c.samples.size(), c.fs);
            const DetectionResult expected = literal::detect(c.samples, c.fs, t);
            const DetectionResult viaEvents = detectEvents(c.samples, c.fs, t, true);
            const DetectionResult viaChannel = detectChannel(c.samples, c.fs, workspace);
            const std::string where = "round " + std::to_string(round) + " fs " + std::to_string(c.fs) + " n " +
                                      std::to_string(c.samples.size()) + " lane " + std::to_string(k) + " of " +
                                      std::to_string(group.size()) + "\n  expected " + describe(expected);
            ASSERT_TRUE(sameBits(viaEvents, expected)) << where << "\n  detectEvents " << describe(viaEvents);
            ASSERT_TRUE(sameBits(viaChannel, expected)) << where << "\n  detectChannel " << describe(viaChannel);
            ASSERT_TRUE(sameBits(viaChannels[k], expected)) << where << "\n  detectChannels " << describe(viaChannels[k]);
            seizures += !expected.SzTimes.empty();
            discharges += !expected.DischargeTimes.empty();
            statusEpilepticus += !expected.SETimes.empty();
            nothing += expected.SzTimes.empty() && expected.DischargeTimes.empty() && expected.SETimes.empty();
            fractional += c.fs != std::floor(c.fs) && !expected.DischargeTimes.empty();
        }
    }
    // The channels must reach every kind of interval, or the comparison proves little.
    EXPECT_GE(seizures, 150);
    EXPECT_GE(discharges, 300);
    EXPECT_GE(statusEpilepticus, 40);
    EXPECT_GE(nothing, 100);
    EXPECT_GE(fractional, 100);
    EXPECT_GE(sideBySide, 800);
}

}  // namespace
}  // namespace ictoscan
