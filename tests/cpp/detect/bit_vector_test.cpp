/*
 * Tests BitVector's setRun, test, findNextSet, findNextClear, |= and clearWhereSet. The first
 * checks use runs placed across 64-bit word boundaries; the later ones compare against a plain
 * vector of flags on random sizes and runs.
 */
#include "ictoscan/detect/bit_vector.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/cpp/detect/mask_text.hpp"

namespace ictoscan {
namespace {

using test::maskFromText;

struct RunCase {
    std::size_t size;
    std::size_t first;
    std::size_t last;
};

class SetRunTest : public ::testing::TestWithParam<RunCase> {};

// findNextClear from the run's first bit gives the bit after its last. That is the size when the
// run reaches the end, as in {64, 0, 63}.
TEST_P(SetRunTest, SetsExactlyTheRun) {
    const RunCase c = GetParam();
    BitVector mask(c.size);
    mask.setRun(c.first, c.last);
    for (std::size_t i = 0; i < c.size; ++i) EXPECT_EQ(mask.test(i), i >= c.first && i <= c.last) << i;
    EXPECT_EQ(mask.findNextSet(0), c.first);
    EXPECT_EQ(mask.findNextClear(c.first), c.last + 1);
}

INSTANTIATE_TEST_SUITE_P(WordBoundaries, SetRunTest,
                         ::testing::Values(RunCase{1, 0, 0}, RunCase{64, 0, 63}, RunCase{65, 63, 64},
                                           RunCase{200, 5, 9}, RunCase{200, 60, 130}, RunCase{200, 64, 127},
                                           RunCase{200, 0, 199}, RunCase{129, 1, 128}));

// Every operation against a plain vector of flags, on random sizes and runs.
TEST(BitVectorTest, AgreesWithPlainFlags) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 300; ++round) {
        const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 300)(rng);
        std::uniform_int_distribution<std::size_t> position(0, size - 1);
        std::vector<bool> flags(size), otherFlags(size);
        BitVector mask(size), other(size);
        for (int op = 0; op < 6; ++op) {
            std::size_t a = position(rng), b = position(rng);
            if (a > b) std::swap(a, b);
            // Odd operations set runs in other and even ones in mask, so both sides of the
            // combination hold runs.
            const bool intoOther = op % 2 == 1;
            (intoOther ? other : mask).setRun(a, b);
            for (std::size_t i = a; i <= b; ++i) (intoOther ? otherFlags : flags)[i] = true;
        }
        if (round % 2 == 0) {
            mask |= other;
            for (std::size_t i = 0; i < size; ++i) flags[i] = flags[i] || otherFlags[i];
        } else {
            mask.clearWhereSet(other);
            for (std::size_t i = 0; i < size; ++i) flags[i] = flags[i] && !otherFlags[i];
        }
        // The loop also starts from size itself, where both searches must return size, the value
        // they give when nothing is found.
        for (std::size_t from = 0; from <= size; ++from) {
            std::size_t nextSet = from, nextClear = from;
            while (nextSet < size && !flags[nextSet]) ++nextSet;
            while (nextClear < size && flags[nextClear]) ++nextClear;
            ASSERT_EQ(mask.findNextSet(from), nextSet) << "size " << size << " from " << from;
            ASSERT_EQ(mask.findNextClear(from), nextClear) << "size " << size << " from " << from;
        }
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(mask.test(i), flags[i]);
    }
}

// With every bit set up to a size of 128, the clear search must stop at the size and not report a
// bit beyond it.
TEST(BitVectorTest, FullLastWordHasNoClearBitBeyondTheEnd) {
    const BitVector mask = maskFromText(std::string(128, '#'));
    EXPECT_EQ(mask.findNextClear(0), 128u);
    EXPECT_EQ(mask.findNextSet(128), 128u);
}

}  // namespace
}  // namespace ictoscan
