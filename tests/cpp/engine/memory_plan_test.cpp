#include "ictoscan/engine/memory_plan.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace ictoscan::engine {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

struct PlanCase {
    std::string name;
    ScanShape shape;
    uint64_t limit;
    unsigned workers;
    uint64_t passes;
    unsigned lanes;
};

class PlanMemory : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanMemory, FitsTheLimitAndCoversEveryChannel) {
    const PlanCase& c = GetParam();
    const MemoryPlan plan = planMemory(c.shape, c.limit);
    EXPECT_EQ(plan.workers, c.workers) << plan.channelsPerPass << " per pass, " << plan.passes << " passes";
    EXPECT_EQ(plan.passes, c.passes);
    EXPECT_EQ(plan.lanes, c.lanes);
    EXPECT_LE(plan.bytes, c.limit);
    EXPECT_GE(plan.channelsPerPass * plan.passes, c.shape.channels);
    EXPECT_LT(plan.channelsPerPass * (plan.passes - 1), c.shape.channels);
    const uint64_t needed = blockBytes(plan.blockFrames, c.shape.rawColumns) +
                            plan.workers * workerBytes(c.shape.frames, plan.lanes) +
                            plan.channelsPerPass * rawBytesPerChannel(c.shape.frames);
    EXPECT_EQ(plan.bytes, needed);
}

// Demo-sized: 64 channels of 1.2 M samples; a large array: 1,024 channels of
// 12 M samples (10 minutes at 20 kHz). Channels side by side take a trace
// each: they are planned where they fit without another pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanMemory,
    ::testing::Values(PlanCase{"everything_fits", {1'200'000, 64, 64, 2}, 8 * kGiB, 2, 1, 4},
                      PlanCase{"more_threads_than_channels", {1'200'000, 3, 3, 8}, 8 * kGiB, 3, 1, 1},
                      // Ten channels on two workers: two rounds of three side by side are as
                      // fast as of four, and hold less.
                      PlanCase{"a_subset_of_the_columns", {1'200'000, 64, 10, 2}, 8 * kGiB, 2, 1, 3},
                      // Two workers would leave room for too few channels a pass:
                      // every extra pass reads the whole file again.
                      PlanCase{"one_worker_when_passes_cost_more", {12'000'000, 1024, 1024, 2}, 1 * kGiB, 1, 27, 1},
                      PlanCase{"large_array_in_8G", {12'000'000, 1024, 1024, 2}, 8 * kGiB, 2, 3, 1},
                      PlanCase{"large_array_in_24G", {12'000'000, 1024, 1024, 2}, 24 * kGiB, 2, 1, 4}),
    [](const auto& info) { return info.param.name; });

struct ChoiceCase {
    std::string name;
    ScanShape shape;
    uint64_t limit;
    bool streamed;
};

class StreamOrHold : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(StreamOrHold, StreamsWhereHeldPassesWouldCostMore) {
    const ChoiceCase& c = GetParam();
    const MemoryPlan plan = planMemory(c.shape, c.limit);
    EXPECT_EQ(plan.streamed, c.streamed) << plan.passes << " passes";
    EXPECT_LE(plan.bytes, c.limit);
}

// 1,024 channels of 10 minutes at 20 kHz (24.6 GB) and 256 of 5 minutes
// (3 GB) on a machine of 24 GiB, of 256 GiB, or of memory not known: where
// the page cache cannot keep the file, held passes beyond two each read it
// from the disk again; where it can, they cost little up to a dozen.
constexpr ScanShape largeArray(uint64_t physicalMemory) {
    return {12'000'000, 1024, 1024, 2, 0, 20000.0, physicalMemory};
}
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamOrHold,
    ::testing::Values(ChoiceCase{"three_passes_from_the_disk", largeArray(24 * kGiB), 8 * kGiB, true},
                      ChoiceCase{"two_passes_from_the_disk", largeArray(24 * kGiB), 16 * kGiB, false},
                      ChoiceCase{"ten_passes_in_the_cache", largeArray(256 * kGiB), 2560 * kMiB, false},
                      ChoiceCase{"ten_passes_memory_not_known", largeArray(0), 2560 * kMiB, false},
                      ChoiceCase{"a_dozen_passes_in_the_cache", {6'000'000, 256, 256, 2, 0, 20000.0, 256 * kGiB},
                                 256 * kMiB, true}),
    [](const auto& info) { return info.param.name; });

TEST(PlanMemory, NamesTheSmallestWorkableLimit) {
    const ScanShape shape{1'200'000, 64, 64, 2};
    try {
        planMemory(shape, 10 * kMiB);
        FAIL() << "a 10 MiB limit cannot hold a channel of 1.2 M samples";
    } catch (const std::length_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("a memory limit of 10 MiB is too small for channels of 1200000 samples: at least "),
                  std::string::npos)
            << message;
        const uint64_t smallest = std::stoull(message.substr(message.find("at least ") + 9)) * kMiB;
        EXPECT_EQ(planMemory(shape, smallest).channelsPerPass, 1u);
        EXPECT_THROW(planMemory(shape, smallest - kMiB), std::length_error);
    }
}

TEST(PlanMemory, AnEmptyRecordingNeedsNoPass) {
    EXPECT_EQ(planMemory({0, 4, 4, 2}, kMiB).passes, 1u);
    EXPECT_EQ(planMemory({100, 4, 0, 2}, kMiB).passes, 0u);
}

}  // namespace
}  // namespace ictoscan::engine
