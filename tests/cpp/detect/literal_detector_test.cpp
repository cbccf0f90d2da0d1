// The detector against its literal transcription on random channels, bit for
// bit: integer and fractional rates, noisy and constant baselines, spike
// trains, seizures, status epilepticus, NaN and infinities. On noisy data
// every sum rounds differently in another order, so a regrouped or
// rearranged formula anywhere on the way to the intervals shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ictoscan/detect/detect_events.hpp"
#include "tests/cpp/detect/literal_detector.hpp"

namespace ictoscan {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Channel {
    double fs;
    std::vector<double> samples;
};

double uniform(std::mt19937_64& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
int uniformInt(std::mt19937_64& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
bool chance(std::mt19937_64& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// A spike of one to three samples, of either sign, far above the noise.
void plantSpike(std::vector<double>& x, double fs, double seconds, double amplitude, std::mt19937_64& rng) {
    const auto at = static_cast<std::size_t>(seconds * fs);
    const int width = uniformInt(rng, 1, 3);
    for (int k = 0; k < width && at + static_cast<std::size_t>(k) < x.size(); ++k) x[at + k] += k % 2 ? -amplitude : amplitude;
}

// Spikes from `start` for `seconds`, `gapLo` to `gapHi` seconds apart.
void plantSpikes(std::vector<double>& x, double fs, double start, double seconds, double gapLo, double gapHi,
                 double sigma, std::mt19937_64& rng) {
    for (double s = start; s < start + seconds; s += uniform(rng, gapLo, gapHi))
        plantSpike(x, fs, s, uniform(rng, 12.0, 60.0) * sigma * (chance(rng, 0.5) ? 1.0 : -1.0), rng);
}

Channel randomChannel(std::mt19937_64& rng) {
    const double fs = chance(rng, 0.5) ? uniformInt(rng, 1, 16) : uniform(rng, 1.0, 16.0);
    double seconds = 0.0;
    switch (uniformInt(rng, 0, 9)) {
        case 0: seconds = uniform(rng, 10.0, 140.0); break;
        case 1: case 2: case 3: case 4: seconds = uniform(rng, 140.0, 330.0); break;
        default: seconds = uniform(rng, 330.0, 700.0);
    }
    const auto n = static_cast<std::size_t>(seconds * fs);
    const double sigma = uniform(rng, 0.1, 10.0);
    std::vector<double> x(std::max<std::size_t>(n, 1));
    if (chance(rng, 0.06)) {
        std::fill(x.begin(), x.end(), chance(rng, 0.5) ? 0.0 : uniform(rng, -3.0, 3.0));
    } else {
        std::normal_distribution<double> noise(0.0, sigma);
        for (double& v : x) v = noise(rng);
        if (chance(rng, 0.2))  // coarse converter steps: ties and flat tops
            for (double& v : x) v = std::round(v / sigma * 4.0) * 0.25;
    }
    // Events mostly after the first baseline window, now and then inside it.
    const auto eventStart = [&] { return chance(rng, 0.8) ? uniform(rng, 140.0, seconds) : uniform(rng, 0.0, seconds); };
    const int events = uniformInt(rng, 0, 6);
    for (int e = 0; e < events; ++e) {
        switch (uniformInt(rng, 0, 4)) {
            case 0: plantSpikes(x, fs, eventStart(), 0.0, 1.0, 1.0, sigma, rng); break;  // one spike
            case 1: plantSpikes(x, fs, eventStart(), uniform(rng, 1.0, 9.0), 0.3, 1.5, sigma, rng); break;
            case 2: case 3: plantSpikes(x, fs, eventStart(), uniform(rng, 8.0, 60.0), 0.15, 0.9, sigma, rng); break;
            default: plantSpikes(x, fs, uniform(rng, 100.0, 200.0), uniform(rng, 280.0, 420.0), 3.0, 24.0, sigma, rng);
        }
    }
    if (chance(rng, 0.03)) x[rng() % x.size()] = std::numeric_limits<double>::quiet_NaN();
    if (chance(rng, 0.02)) x[rng() % x.size()] = chance(rng, 0.5) ? kInf : -kInf;
    return {fs, std::move(x)};
}

std::vector<double> timesFor(std::size_t n, double fs) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<double>(i) / fs;
    return t;
}

// Bit for bit: NaN equals NaN of the same bits, 0.0 differs from -0.0.
bool sameBits(const IntervalList& a, const IntervalList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)) != 0)
            return false;
    return true;
}

bool sameBits(const DetectionResult& a, const DetectionResult& b) {
    return sameBits(a.SzTimes, b.SzTimes) && sameBits(a.DischargeTimes, b.DischargeTimes) &&
           sameBits(a.SETimes, b.SETimes);
}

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

TEST(LiteralDetectorTest, SameIntervalsBitForBitOnRandomChannels) {
    std::mt19937_64 rng(20240611);
    DetectorWorkspace workspace;
    int seizures = 0, discharges = 0, statusEpilepticus = 0, nothing = 0, fractional = 0;
    constexpr int kChannels = 1200;
    for (int round = 0; round < kChannels; ++round) {
        const Channel c = randomChannel(rng);
        const std::vector<double> t = timesFor(c.samples.size(), c.fs);
        const DetectionResult expected = literal::detect(c.samples, c.fs, t);
        const DetectionResult viaEvents = detectEvents(c.samples, c.fs, t, true);
        const DetectionResult viaChannel = detectChannel(c.samples, c.fs, workspace);
        const std::string where = "round " + std::to_string(round) + " fs " + std::to_string(c.fs) + " n " +
                                  std::to_string(c.samples.size()) + "\n  expected " + describe(expected);
        ASSERT_TRUE(sameBits(viaEvents, expected)) << where << "\n  detectEvents " << describe(viaEvents);
        ASSERT_TRUE(sameBits(viaChannel, expected)) << where << "\n  detectChannel " << describe(viaChannel);
        seizures += !expected.SzTimes.empty();
        discharges += !expected.DischargeTimes.empty();
        statusEpilepticus += !expected.SETimes.empty();
        nothing += expected.SzTimes.empty() && expected.DischargeTimes.empty() && expected.SETimes.empty();
        fractional += c.fs != std::floor(c.fs) && !expected.DischargeTimes.empty();
    }
    // The channels must reach every kind of interval, or the comparison proves little.
    EXPECT_GE(seizures, 150);
    EXPECT_GE(discharges, 300);
    EXPECT_GE(statusEpilepticus, 40);
    EXPECT_GE(nothing, 100);
    EXPECT_GE(fractional, 100);
}

}  // namespace
}  // namespace ictoscan
