#include "ictoscan/engine/scan.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ictoscan/detect/detect_events.hpp"
#include "ictoscan/engine/raw_groups.hpp"
#include "ictoscan/platform.hpp"
#include "ictoscan/reader/hdf5_errors.hpp"

namespace ictoscan::engine {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTickInterval = std::chrono::milliseconds(100);

// Progress shared between the workers and the calling thread, which alone
// calls the hook: the hook may need the interpreter, which the workers never
// touch.
class ProgressReporter {
public:
    ProgressReporter(const ProgressHook& hook, ScanProgress start) : hook_(hook), totals_(start) {}

    void channelDone() {
        ++channelsDone_;
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    void bytesRead(uint64_t bytes) { bytesRead_ += bytes; }
    void startPass(uint64_t pass) { totals_.pass = pass; }

    // Calls the hook when a tick is due (or always, when forced).
    void tick(bool force = false) {
        const auto now = Clock::now();
        if (!force && now - lastTick_ < kTickInterval) return;
        lastTick_ = now;
        if (!hook_) return;
        ScanProgress p = totals_;
        p.channelsDone = channelsDone_;
        p.bytesRead = bytesRead_;
        hook_(p);
    }

    // Ticks until `finished` holds, waking at once when a channel is done.
    template <class Predicate>
    void waitTicking(Predicate finished) {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, kTickInterval, finished);
            }
            if (finished()) return;
            tick();
        }
    }

    void wake() {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }

private:
    const ProgressHook& hook_;
    ScanProgress totals_;
    std::atomic<uint64_t> channelsDone_{0};
    std::atomic<uint64_t> bytesRead_{0};
    Clock::time_point lastTick_ = Clock::now();
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Runs work(worker) on `workers` threads while the calling thread ticks.
// The first failure (or a throwing tick) stops the others at their next
// channel; it is rethrown once every thread is joined.
class WorkerTeam {
public:
    std::atomic<bool> stop{false};

    void run(unsigned workers, ProgressReporter& progress, const std::function<void()>& work) {
        std::atomic<unsigned> running{workers};
        {
            std::vector<std::jthread> threads;
            for (unsigned w = 0; w < workers; ++w) {
                threads.emplace_back([&] {
                    try {
                        work();
                    } catch (...) {
                        keepFailure(std::current_exception());
                    }
                    --running;
                    progress.wake();
                });
            }
            try {
                progress.waitTicking([&] { return running == 0; });
            } catch (...) {
                keepFailure(std::current_exception());
            }
        }
        if (failure_) std::rethrow_exception(failure_);
    }

    void keepFailure(std::exception_ptr failure) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = failure;
        stop = true;
    }

private:
    std::mutex mutex_;
    std::exception_ptr failure_;
};

unsigned threadsOrHardware(unsigned threads) { return threads > 0 ? threads : platform::hardwareThreads(); }

ScanShape shapeOf(const RecordingDescription& recording, size_t channels, unsigned threads) {
    return {recording.frameCount, recording.rawColumns, channels, threadsOrHardware(threads)};
}

void requireColumns(const RecordingDescription& recording, std::span<const uint64_t> channels) {
    for (const uint64_t column : channels)
        if (column >= recording.rawColumns) throw std::out_of_range("channel index beyond the channel table");
}

// Reads one group's counts, then hands its channels to the workers one at a
// time; analyse(j, counts, worker state) runs on the workers.
template <class WorkerState, class Analyse>
void forEachGroup(const RecordingDescription& recording, std::span<const uint64_t> channels, const MemoryPlan& plan,
                  ProgressReporter& progress, Analyse analyse) {
    Hdf5ErrorLog quiet;  // HDF5 failures become one message, not a printed stack
    RawGroup group(std::min<uint64_t>(plan.channelsPerPass, channels.size()), recording.frameCount);
    WorkerTeam team;
    for (uint64_t pass = 0; pass < plan.passes; ++pass) {
        progress.startPass(pass + 1);
        const size_t first = pass * plan.channelsPerPass;
        const auto columns = channels.subspan(first, std::min<size_t>(plan.channelsPerPass, channels.size() - first));
        readRawGroup(recording, columns, plan.blockFrames, plan.workers, group, [&](uint64_t bytes) {
            progress.bytesRead(bytes);
            progress.tick();
        });
        std::atomic<size_t> next{0};
        team.run(std::min<unsigned>(plan.workers, static_cast<unsigned>(columns.size())), progress, [&] {
            WorkerState state(recording.frameCount);
            for (size_t j = next++; j < columns.size() && !team.stop; j = next++) {
                analyse(first + j, group.channel(j), state);
                progress.channelDone();
            }
        });
    }
    progress.tick(true);
}

// What one worker reuses from channel to channel.
struct DetectionState {
    explicit DetectionState(int64_t frames) : trace(static_cast<size_t>(frames)) {}
    std::vector<double> trace;
    DetectorWorkspace workspace;
};

struct TraceState {
    explicit TraceState(int64_t) {}
};

template <class Call>
auto namingTheFile(const RecordingDescription& recording, Call call) {
    try {
        return call();
    } catch (const H5::Exception& e) {
        throw std::runtime_error(recording.path + ": HDF5 error in " + e.getFuncName() + ": " + e.getDetailMsg());
    }
}

}  // namespace

MemoryPlan planScan(const RecordingDescription& recording, size_t channels, uint64_t memoryLimit, unsigned threads) {
    return planMemory(shapeOf(recording, channels, threads), memoryLimit);
}

std::vector<ChannelEvents> scanRecording(const RecordingDescription& recording, std::span<const uint64_t> channels,
                                         uint64_t memoryLimit, const ProgressHook& hook, unsigned threads,
                                         bool analyse) {
    requireColumns(recording, channels);
    const MemoryPlan plan = planScan(recording, channels.size(), memoryLimit, threads);
    const ConvertedCounts converted(recording.conversion, recording.countType);
    std::vector<ChannelEvents> results(channels.size());
    const uint64_t fileBytes = rawBytesPerChannel(recording.frameCount) * recording.rawColumns;
    ProgressReporter progress(hook, {0, channels.size(), 0, fileBytes * plan.passes, 0, plan.passes});
    namingTheFile(recording, [&] {
        forEachGroup<DetectionState>(
            recording, channels, plan, progress,
            [&](size_t index, std::span<const uint16_t> counts, DetectionState& state) {
                centreTrace(counts, converted, state.trace);
                ChannelEvents& record = results[index];
                record.Row = recording.channels.rows[channels[index]];
                record.Col = recording.channels.cols[channels[index]];
                if (analyse) record.result = detectChannel(state.trace, recording.samplingRate, state.workspace);
            });
        return 0;
    });
    return results;
}

std::vector<std::vector<double>> readTraces(const RecordingDescription& recording, std::span<const uint64_t> channels,
                                            const ProgressHook& hook) {
    requireColumns(recording, channels);
    const ConvertedCounts converted(recording.conversion, recording.countType);
    std::vector<std::vector<double>> traces(channels.size());
    const uint64_t fileBytes = rawBytesPerChannel(recording.frameCount) * recording.rawColumns;
    MemoryPlan plan = planMemory(shapeOf(recording, channels.size(), 1), UINT64_MAX);
    plan.workers = 1;
    plan.channelsPerPass = std::max<uint64_t>(1, channels.size());
    plan.passes = channels.empty() ? 0 : 1;
    ProgressReporter progress(hook, {0, channels.size(), 0, fileBytes * plan.passes, 0, plan.passes});
    namingTheFile(recording, [&] {
        forEachGroup<TraceState>(recording, channels, plan, progress,
                                 [&](size_t index, std::span<const uint16_t> counts, TraceState&) {
                                     traces[index].resize(counts.size());
                                     centreTrace(counts, converted, traces[index]);
                                 });
        return 0;
    });
    return traces;
}

}  // namespace ictoscan::engine
