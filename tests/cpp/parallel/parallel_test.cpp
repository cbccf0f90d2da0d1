/*
 * Checks the parallel helpers. partition splits a count into contiguous ranges whose leading ones
 * are one longer. threadsFor follows the innermost live ForcedThreads scope, and otherwise stays
 * at least one. runParts and runPartsTicking run every part exactly once and all at the same time:
 * part zero on the calling thread, each other part on a thread of its own. A shared Handout gives
 * out each index once and stops once a part or a tick throws. The lowest failing part's exception,
 * or a throwing tick's ahead of any part's, is rethrown after every part has run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ictoscan/parallel.hpp"

namespace ictoscan::parallel {
namespace {

using namespace std::chrono_literals;

// ---- partition ----

struct PartitionCase {
    size_t count;
    unsigned parts;
    std::vector<Range> expected;
};

class Partition : public testing::TestWithParam<PartitionCase> {};

TEST_P(Partition, ContiguousRangesFirstOnesLonger) {
    EXPECT_EQ(partition(GetParam().count, GetParam().parts), GetParam().expected);
}

std::vector<Range> twelvePartsOver4096() {
    std::vector<Range> ranges;
    size_t first = 0;
    for (int i = 0; i < 12; ++i) {
        // 4096 = 12 * 341 + 4, so the first four ranges take one extra: 4 * 342 + 8 * 341 = 4096.
        const size_t length = i < 4 ? 342 : 341;
        ranges.push_back({first, first + length});
        first += length;
    }
    return ranges;
}

// For 10 over 4 the remainder is 2, so only the first two ranges have 3. Zero items give empty
// ranges at 0. Two items over four parts leave trailing empty ranges at 2.
INSTANTIATE_TEST_SUITE_P(Cases, Partition,
                         testing::Values(PartitionCase{10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
                                         PartitionCase{4096, 12, twelvePartsOver4096()},
                                         PartitionCase{0, 3, {{0, 0}, {0, 0}, {0, 0}}},
                                         PartitionCase{2, 4, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}},
                                         PartitionCase{5, 1, {{0, 5}}}));

TEST(PartitionWithoutParts, IsRefused) { EXPECT_THROW(partition(5, 0), std::invalid_argument); }

// ---- thread counts ----

TEST(ThreadsFor, IsTheForcedCountWhileForcedAndBoundedOtherwise) {
    // Unforced, only a lower bound is known; the value is kept to check that it comes back once
    // every forced scope has ended.
    const unsigned unforced = threadsFor(1000);
    EXPECT_GE(unforced, 1u);
    // Unforced, the count bounds the threads: one item gets one thread, and zero items still get
    // one.
    EXPECT_EQ(threadsFor(1), 1u);
    EXPECT_EQ(threadsFor(0), 1u);
    {
        ForcedThreads seven(7);
        // While forced, the count is ignored: even a single item gets seven threads.
        EXPECT_EQ(threadsFor(1), 7u);
        {
            ForcedThreads three(3);
            EXPECT_EQ(threadsFor(1000), 3u);
        }
        // Leaving the inner scope restores the outer forced count rather than the unforced one.
        EXPECT_EQ(threadsFor(0), 7u);
    }
    EXPECT_EQ(threadsFor(1000), unforced);
}

// ---- runParts and runPartsTicking: 1, 3 and 7 parts on any machine ----

class Parts : public testing::TestWithParam<unsigned> {};

TEST_P(Parts, RunEveryPartOnceAndPartZeroOnTheCallingThread) {
    const unsigned parts = GetParam();
    std::vector<int> runs(parts, 0);
    std::vector<std::thread::id> threads(parts);
    // Each part writes only its own slot, so the two vectors need no lock.
    runParts(parts, [&](unsigned part, const parallel::Run&) {
        ++runs[part];
        threads[part] = std::this_thread::get_id();
    });
    EXPECT_EQ(runs, std::vector<int>(parts, 1));
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    // As many distinct thread ids as parts: no two parts shared a thread.
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), parts);
}

// Arrives at the latch, then waits a bounded time for every other part:
// whether they all arrived (parts run one after another never do, and a
// part that waited unbounded would hang the test instead of failing it).
bool allArrive(std::latch& latch) {
    latch.count_down();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // try_wait polls instead of blocking, so a part that never gets company returns false after
    // five seconds.
    while (!latch.try_wait()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST_P(Parts, AllPartsRunConcurrently) {
    const unsigned parts = GetParam();
    std::latch everyPartStarted(parts);
    std::atomic<unsigned> met{0};
    // A part adds one only if every part reached the latch within the deadline, so met equals
    // parts only when all ran at once.
    runParts(parts, [&](unsigned, const parallel::Run&) { met += allArrive(everyPartStarted); });
    EXPECT_EQ(met, parts) << "runParts";
    std::latch everyTickingPartStarted(parts);
    std::atomic<unsigned> metTicking{0};
    // The same check with a no-op tick every millisecond, so ticking on the calling thread must
    // not keep part zero from starting.
    runPartsTicking(parts, [&](unsigned, const parallel::Run&) { metTicking += allArrive(everyTickingPartStarted); },
                    [] {}, 1ms);
    EXPECT_EQ(metTicking, parts) << "runPartsTicking";
}

TEST_P(Parts, HandOutEveryIndexOnce) {
    const unsigned parts = GetParam();
    constexpr size_t kCount = 1000;
    // Atomic counters, since parts increment concurrently; an index handed out twice shows up as
    // 2.
    std::vector<std::atomic<int>> taken(kCount);
    Handout handout(kCount);
    runParts(parts, [&](unsigned, const parallel::Run& run) {
        // next yields an empty optional once the indices run out, which ends each part's loop.
        for (auto index = handout.next(run); index; index = handout.next(run)) ++taken[*index];
    });
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(taken[i], 1) << "index " << i;
}

TEST_P(Parts, RethrowTheLowestFailingPartsFailureAfterAllAreDone) {
    const unsigned parts = GetParam();
    std::atomic<unsigned> finished{0};
    try {
        runParts(parts, [&](unsigned part, const parallel::Run&) {
            ++finished;
            // With one part, part 0 is the last and throws "last part". With 3 or 7 parts, part 1
            // is odd and the lowest failing part, so "odd part 1" must win over the later parts'
            // failures.
            if (part == parts - 1) throw std::runtime_error("last part");
            if (part % 2 == 1) throw std::runtime_error("odd part " + std::to_string(part));
        });
        FAIL() << "nothing rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), parts > 2 ? std::string("odd part 1") : std::string("last part"));
    }
    // Every part ran despite the failures; a failing part does not cancel the parts still to run.
    EXPECT_EQ(finished, parts);
}

TEST_P(Parts, TickOnTheCallingThreadUntilThePartsAreDone) {
    // The parts finish only once the calling thread has ticked three times.
    const unsigned parts = GetParam();
    // Every part blocks until three ticks have happened, so runPartsTicking can only return after
    // ticking at least three times.
    std::latch ticked(3);
    std::vector<std::thread::id> tickers;
    runPartsTicking(
        parts, [&](unsigned, const parallel::Run&) { ticked.wait(); },
        [&] {
            tickers.push_back(std::this_thread::get_id());
            // Only the first three ticks count down; ticks keep coming while parts are still
            // waking, and counting a latch below zero is undefined.
            if (tickers.size() <= 3) ticked.count_down();
        },
        1ms);
    ASSERT_GE(tickers.size(), 3u);
    // The tickers vector needs no lock because every tick ran on the calling thread, which this
    // loop confirms.
    for (const auto& ticker : tickers) EXPECT_EQ(ticker, std::this_thread::get_id());
}

TEST_P(Parts, AThrowingTickStopsTheHandoutAndIsRethrownFirst) {
    // Far more indices than the parts get through before the first tick:
    // only stopping ends the handout early.
    constexpr size_t kCount = 100'000;
    const unsigned parts = GetParam();
    Handout handout(kCount);
    std::atomic<size_t> handedOut{0};
    try {
        runPartsTicking(
            parts,
            [&](unsigned part, const parallel::Run& run) {
                while (handout.next(run)) {
                    ++handedOut;
                    std::this_thread::sleep_for(100us);
                }
                // Part 0 also throws after its loop, yet the tick's exception is the one expected.
                if (part == 0) throw std::runtime_error("a part");
            },
            [] { throw std::runtime_error("the tick"); }, 1ms);
        FAIL() << "nothing rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the tick");
    }
    // Fewer than all indices were handed out, so the tick's failure stopped the handout.
    EXPECT_LT(handedOut, kCount);
}

TEST_P(Parts, AFailingPartStopsTheHandoutOfTheOthers) {
    constexpr size_t kCount = 100'000;
    const unsigned parts = GetParam();
    Handout handout(kCount);
    std::atomic<size_t> handedOut{0};
    EXPECT_THROW(runPartsTicking(
                     parts,
                     [&](unsigned, const parallel::Run& run) {
                         for (auto index = handout.next(run); index; index = handout.next(run)) {
                             ++handedOut;
                             // One part fails at index 50, long before the 100000 indices run out.
                             if (*index == 50) throw std::runtime_error("index 50");
                             std::this_thread::sleep_for(10us);
                         }
                     },
                     [] {}, 1ms),
                 std::runtime_error);
    // The other parts stopped taking indices once that part failed.
    EXPECT_LT(handedOut, kCount);
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, Parts, testing::Values(1u, 3u, 7u));

TEST(RunParts, WithoutPartsRunsNothing) {
    // FAIL inside the body would record a failure if any part were ever run.
    runParts(0, [](unsigned, const parallel::Run&) { FAIL(); });
    runPartsTicking(0, [](unsigned, const parallel::Run&) { FAIL(); }, [] {}, 1ms);
}

}  // namespace
}  // namespace ictoscan::parallel
