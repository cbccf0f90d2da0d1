// detectorWorkingBytes must bound the heap detectChannel holds, workspace
// included: the scan engine plans its memory with it. This executable
// replaces the global allocation functions to count live and peak bytes, so
// it holds this test alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ictoscan/detect/detect_events.hpp"
#include "tests/cpp/detect/random_channel.hpp"

namespace {

// Each block carries its size in front, so that delete can count it off.
constexpr std::size_t kHeader = alignof(std::max_align_t);
std::size_t liveBytes = 0;
std::size_t peakBytes = 0;

void* countedAllocation(std::size_t size) {
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) return nullptr;
    *static_cast<std::size_t*>(block) = size;
    liveBytes += size;
    peakBytes = std::max(peakBytes, liveBytes);
    return static_cast<char*>(block) + kHeader;
}

void countedRelease(void* pointer) {
    if (pointer == nullptr) return;
    void* block = static_cast<char*>(pointer) - kHeader;
    liveBytes -= *static_cast<std::size_t*>(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = countedAllocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
void operator delete(void* p) noexcept { countedRelease(p); }
void operator delete[](void* p) noexcept { countedRelease(p); }
void operator delete(void* p, std::size_t) noexcept { countedRelease(p); }
void operator delete[](void* p, std::size_t) noexcept { countedRelease(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedRelease(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedRelease(p); }

namespace ictoscan {
namespace {

struct Measured {
    std::size_t workingBytes;  // peak during the call, the returned intervals left out
    std::size_t intervals;
};

// outsideBytes: what is live beside the detector and its workspace.
Measured measure(std::span<const std::span<const double>> channels, double fs, DetectorWorkspace& workspace,
                 std::size_t outsideBytes) {
    peakBytes = liveBytes;
    std::size_t intervals = 0;
    std::size_t resultBytes = 0;
    {
        const std::vector<DetectionResult> results = detectChannels(channels, fs, workspace);
        for (const DetectionResult& result : results)
            intervals += result.SzTimes.size() + result.DischargeTimes.size() + result.SETimes.size();
        const std::size_t withResult = liveBytes;
        const std::size_t peak = peakBytes;
        {
            std::vector<DetectionResult> dropped = results;  // the same lists once more
            resultBytes = liveBytes - withResult;
        }
        peakBytes = peak;
    }
    return {peakBytes - outsideBytes - resultBytes, intervals};
}

Measured measure(std::span<const double> samples, double fs, DetectorWorkspace& workspace, std::size_t outsideBytes) {
    return measure(std::span(&samples, 1), fs, workspace, outsideBytes);
}

// A quiet first 140 s, then every sample a spike (alternately +1 and -1)
// until 900 s: every mask of the detector is full over most of the channel.
std::vector<double> everySampleASpike(double fs) {
    std::vector<double> x(static_cast<std::size_t>(1000 * fs), 0.0);
    for (auto i = static_cast<std::size_t>(140 * fs); i < static_cast<std::size_t>(900 * fs); ++i)
        x[i] = i % 2 ? 1.0 : -1.0;
    return x;
}

class SideBySideWorkingMemoryTest : public ::testing::TestWithParam<std::size_t> {};

// The channel alone and side by side with copies of itself.
TEST_P(SideBySideWorkingMemoryTest, ChannelsWithEverySampleASpike) {
    constexpr double kFs = 1000.0;
    const std::size_t sideBySide = GetParam();
    const std::vector<double> x = everySampleASpike(kFs);
    const std::vector<std::span<const double>> channels(sideBySide, x);
    DetectorWorkspace workspace;
    const Measured m = measure(channels, kFs, workspace, liveBytes);
    const std::size_t bound = detectorWorkingBytes(x.size(), sideBySide);
    ASSERT_GT(m.intervals, 0u) << "the channel no longer has intervals";
    EXPECT_LE(m.workingBytes, bound);
    // The bound is what the engine plans with: it should stay close to the need.
    EXPECT_GE(m.workingBytes, bound / 2) << "measured " << m.workingBytes << " of " << bound;
    RecordProperty("measured", std::to_string(m.workingBytes));
    RecordProperty("bound", std::to_string(bound));
}

INSTANTIATE_TEST_SUITE_P(Channels, SideBySideWorkingMemoryTest, ::testing::Values(1, 2, 3, 4));

// One workspace across channels of different lengths and rates, the longest
// first: what a shorter channel holds must still be within its own bound.
TEST(WorkingMemoryTest, RandomChannelsThroughOneWorkspace) {
    std::mt19937_64 rng(31);
    const std::size_t outside = liveBytes;
    DetectorWorkspace workspace;
    {
        const std::vector<double> longest = everySampleASpike(200.0);
        measure(longest, 200.0, workspace, outside + longest.capacity() * sizeof(double));
    }
    for (int round = 0; round < 40; ++round) {
        const test::Channel c = test::randomChannel(rng, round % 2 ? 16.0 : 500.0);
        const Measured m = measure(c.samples, c.fs, workspace, outside + c.samples.capacity() * sizeof(double));
        ASSERT_LE(m.workingBytes, detectorWorkingBytes(c.samples.size()))
            << "round " << round << " n " << c.samples.size() << " fs " << c.fs;
    }
}

}  // namespace
}  // namespace ictoscan
