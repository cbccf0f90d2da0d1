// The entry points that read recordings, seen from outside: every one takes
// the process's HDF5 lock when calls are serialised, concurrent calls each
// get their own results and their own error report, and forced thread
// counts change nothing in the results.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ictoscan/driver.hpp"
#include "ictoscan/engine/scan.hpp"
#include "ictoscan/parallel.hpp"
#include "ictoscan/reader/hdf5_errors.hpp"
#include "ictoscan/reader/loader.hpp"
#include "ictoscan/reader/readers.hpp"
#include "ictoscan/reader/recording_description.hpp"
#include "tests/cpp/reader/recording_fixture.hpp"

namespace ictoscan {
namespace {

using namespace std::chrono_literals;

// Three channels of 4 minutes at 100 Hz: noise, with a seizure on channel 1
// (a 20 s train of spikes five a second from 170 s, after a quiet stretch
// long enough for the baseline), so that the results compared hold intervals.
constexpr int64_t kFrames = 24'000;
constexpr size_t kSeizureChannel = 1;

fixture::RecordingLayout smallRecording() {
    std::vector<int16_t> raw(3 * kFrames);
    uint32_t state = 7;
    for (int16_t& count : raw) {
        state = state * 1664525u + 1013904223u;
        count = static_cast<int16_t>(static_cast<int>(state >> 28) - 8);
    }
    for (int64_t f = 17'000; f < 19'000; f += 20) raw[f * 3 + kSeizureChannel] += 400;
    fixture::RecordingLayout layout = fixture::calibratedLayout({{1, 1}, {1, 2}, {2, 1}}, kFrames, raw);
    layout.variables["SamplingRate"] = 100.0;
    return layout;
}

struct Recording {
    fixture::TempDir dir;
    std::string path = dir.file("recording.h5").string();
    std::string out = dir.file("").string();
    Recording() { fixture::writeRecording(path, smallRecording()); }
};

// Gives the library the serialisation decision back, whatever the test did.
class SerialisedCalls : public ::testing::Test {
protected:
    void SetUp() override { decideHdf5Serialisation(true); }
    void TearDown() override { decideHdf5Serialisation(std::nullopt); }
};

struct EntryPoint {
    std::string name;
    std::function<void(const Recording&)> call;
    friend void PrintTo(const EntryPoint& entry, std::ostream* out) { *out << entry.name; }
};

class EntryPointsWaitForTheLock : public SerialisedCalls, public ::testing::WithParamInterface<EntryPoint> {};

TEST_P(EntryPointsWaitForTheLock, WhileAnotherThreadHoldsIt) {
    const Recording recording;
    std::atomic<bool> done{false};
    fixture::runCaptured([&] {
        std::optional<Hdf5ErrorLog> held;
        held.emplace();
        std::jthread caller([&] {
            GetParam().call(recording);
            done = true;
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(done) << GetParam().name << " ran while another thread held the HDF5 lock";
        held.reset();
        caller.join();
    });
    EXPECT_TRUE(done);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, EntryPointsWaitForTheLock,
    ::testing::Values(
        EntryPoint{"loadRecording", [](const Recording& r) { loadRecording(r.path); }},
        EntryPoint{"getChs", [](const Recording& r) { getChs(r.path); }},
        EntryPoint{"processAllChannels", [](const Recording& r) { processAllChannels(r.path, false, r.out); }},
        EntryPoint{"describeRecording", [](const Recording& r) { describeRecording(r.path); }}),
    [](const auto& info) { return info.param.name; });

// The scan engine reads under the lock too; its description is read first,
// before another thread takes the lock.
TEST_F(SerialisedCalls, ScanAndTraceReadsWaitForTheLock) {
    const Recording recording;
    const RecordingDescription description = describeRecording(recording.path);
    const std::vector<uint64_t> columns = {0, 1, 2};
    const std::vector<std::function<void()>> calls = {
        [&] { engine::scanRecording(description, columns, uint64_t{1} << 30, {}, 2); },
        [&] { engine::readTraces(description, columns, {}); },
    };
    for (const auto& call : calls) {
        std::atomic<bool> done{false};
        std::optional<Hdf5ErrorLog> held;
        held.emplace();
        std::jthread caller([&] {
            call();
            done = true;
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(done);
        held.reset();
        caller.join();
        EXPECT_TRUE(done);
    }
}

// Calls from several threads at once, half of them on a missing file: each
// good call gets the same channels as a call alone, each failing call its own
// message and its own stack, printed once.
TEST_F(SerialisedCalls, ConcurrentCallsEachGetTheirOwnResultAndReport) {
    const Recording recording;
    const std::string missing = recording.dir.file("missing.h5").string();
    std::vector<ChannelDetectionResult> alone;
    fixture::runCaptured([&] { alone = processAllChannels(recording.path, true, recording.out); });
    ASSERT_EQ(alone.size(), 3u);
    ASSERT_FALSE(alone[kSeizureChannel].result.SzTimes.empty());

    constexpr int kCalls = 6;
    std::vector<std::vector<ChannelDetectionResult>> results(kCalls);
    std::vector<std::string> errors(kCalls);
    const fixture::Outcome outcome = fixture::runCaptured([&] {
        std::vector<std::jthread> callers;
        for (int i = 0; i < kCalls; ++i) {
            callers.emplace_back([&, i] {
                try {
                    results[i] = processAllChannels(i % 2 == 0 ? recording.path : missing, true, recording.out);
                } catch (const std::exception& e) {
                    errors[i] = e.what();
                }
            });
        }
    });

    for (int i = 0; i < kCalls; ++i) {
        if (i % 2 == 0) {
            ASSERT_EQ(results[i].size(), alone.size()) << errors[i];
            for (size_t k = 0; k < alone.size(); ++k) {
                EXPECT_EQ(results[i][k].signal, alone[k].signal);
                EXPECT_EQ(results[i][k].result.SzTimes, alone[k].result.SzTimes);
                EXPECT_EQ(results[i][k].result.DischargeTimes, alone[k].result.DischargeTimes);
            }
        } else {
            EXPECT_EQ(errors[i], "Error reading HDF5 file");
        }
    }
    size_t stacks = 0;
    for (size_t at = outcome.err.find("HDF5-DIAG"); at != std::string::npos; at = outcome.err.find("HDF5-DIAG", at + 1))
        ++stacks;
    EXPECT_EQ(stacks, size_t{kCalls / 2}) << outcome.err;
}

// ---- forced thread counts ----

class ForcedThreadCounts : public ::testing::TestWithParam<unsigned> {};

TEST_P(ForcedThreadCounts, GiveTheResultsOfOneThread) {
    const Recording recording;
    std::vector<ChannelDetectionResult> single;
    std::vector<ChannelDetectionResult> forced;
    fixture::runCaptured([&] {
        {
            const parallel::ForcedThreads one(1);
            single = processAllChannels(recording.path, true, recording.out);
        }
        const parallel::ForcedThreads threads(GetParam());
        forced = processAllChannels(recording.path, true, recording.out);
    });
    ASSERT_EQ(single.size(), 3u);
    ASSERT_FALSE(single[kSeizureChannel].result.SzTimes.empty());
    ASSERT_EQ(forced.size(), single.size());
    for (size_t k = 0; k < single.size(); ++k) {
        EXPECT_EQ(forced[k].Row, single[k].Row);
        EXPECT_EQ(forced[k].Col, single[k].Col);
        EXPECT_EQ(forced[k].signal, single[k].signal);
        EXPECT_EQ(forced[k].result.SzTimes, single[k].result.SzTimes);
        EXPECT_EQ(forced[k].result.DischargeTimes, single[k].result.DischargeTimes);
        EXPECT_EQ(forced[k].result.SETimes, single[k].result.SETimes);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ForcedThreadCounts, ::testing::Values(2u, 3u, 7u));

}  // namespace
}  // namespace ictoscan
