// Columns gathered out of a frame-major block against a plain copy, count by
// count: runs of neighbouring columns (transposed eight by eight) of every
// alignment and length, scattered and repeated columns, frame counts that
// leave part of a square.
#include "ictoscan/engine/column_gather.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace ictoscan::engine {
namespace {

struct GatherCase {
    std::string name;
    uint64_t rowLength;
    std::vector<uint64_t> columns;
};

std::vector<uint64_t> run(uint64_t first, uint64_t count) {
    std::vector<uint64_t> columns(count);
    std::iota(columns.begin(), columns.end(), first);
    return columns;
}

std::vector<uint64_t> joined(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class GatherColumns : public ::testing::TestWithParam<GatherCase> {};

TEST_P(GatherColumns, CopiesEveryCountOfEveryColumn) {
    const GatherCase& c = GetParam();
    std::mt19937_64 rng(11);
    for (const int64_t frames : {1, 7, 8, 9, 64, 1003}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        std::vector<uint16_t> block(static_cast<size_t>(frames) * c.rowLength);
        for (uint16_t& count : block) count = static_cast<uint16_t>(rng());
        // Rows longer than the frames, with a guard past each, filled with a
        // mark the gather must leave.
        const uint64_t stride = static_cast<uint64_t>(frames) + 5;
        constexpr uint16_t kMark = 0xA5A5;
        std::vector<uint16_t> into(c.columns.size() * stride, kMark);
        gatherColumns(block.data(), c.rowLength, frames, c.columns, into.data(), stride);
        for (size_t k = 0; k < c.columns.size(); ++k) {
            for (int64_t f = 0; f < frames; ++f)
                ASSERT_EQ(into[k * stride + static_cast<uint64_t>(f)],
                          block[static_cast<uint64_t>(f) * c.rowLength + c.columns[k]])
                    << "column " << k << ", frame " << f;
            for (uint64_t f = static_cast<uint64_t>(frames); f < stride; ++f) ASSERT_EQ(into[k * stride + f], kMark);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, GatherColumns,
    ::testing::Values(GatherCase{"eight_of_eight", 8, run(0, 8)},
                      GatherCase{"all_of_a_wide_block", 300, run(0, 300)},
                      GatherCase{"a_run_off_the_row_start", 100, run(3, 90)},
                      GatherCase{"seven_then_a_gap", 20, joined(run(0, 7), run(9, 11))},
                      GatherCase{"every_other_column", 64, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}},
                      GatherCase{"runs_across_two_groups", 200, joined(run(60, 8), joined({5}, run(100, 70)))},
                      GatherCase{"descending", 16, {15, 14, 13, 12, 11, 10, 9, 8, 7}},
                      GatherCase{"one_column_twice", 10, {4, 4, 4, 4, 4, 4, 4, 4, 4}},
                      GatherCase{"none", 10, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ictoscan::engine
