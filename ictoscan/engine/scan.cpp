/*
 * Reads selected raw columns of a recording and runs the detector on each, either in
 * bounded-memory passes here or, when the plan says streamed, through streamRecording.
 * scanRecording checks the columns, the detector's limits and the plan, then forEachGroup reads
 * each pass's group of channels with readRawGroup and hands batches of plan.lanes channels to
 * workers. Each batch is converted and centred into the worker's reused traces, detected,
 * optionally measured, and written to the record at the channel's position in `channels`.
 * readTraces uses the same loop with a single pass and returns the centred traces themselves.
 * Progress flows through one ProgressReporter whose hook runs only on the calling thread.
 */
#include "ictoscan/engine/scan.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "ictoscan/detect/detect_events.hpp"
#include "ictoscan/engine/raw_groups.hpp"
#include "ictoscan/engine/scan_progress.hpp"
#include "ictoscan/engine/streamed_scan.hpp"
#include "ictoscan/parallel.hpp"
#include "ictoscan/platform.hpp"
#include "ictoscan/detect/stages.hpp"
#include "ictoscan/reader/raw_source.hpp"
#include "ictoscan/reader/recording_error.hpp"

namespace ictoscan::engine {
namespace {

// Zero threads means one per hardware thread.
unsigned threadsOrHardware(unsigned threads) { return threads > 0 ? threads : platform::hardwareThreads(); }

ScanShape shapeOf(const RecordingDescription& recording, size_t channels, unsigned threads) {
    return {recording.frameCount,
            recording.rawColumns,
            channels,
            threadsOrHardware(threads),
            rawSourceBytes(recording.rawStorage),
            recording.samplingRate,
            platform::physicalMemory().value_or(0)};
}

void requireColumns(const RecordingDescription& recording, std::span<const uint64_t> channels) {
    for (const uint64_t column : channels)
        if (column >= recording.rawColumns) throw std::out_of_range("channel index beyond the channel table");
}

// Reads one group's counts, then hands its channels to the workers
// plan.lanes at a time while the calling thread ticks; analyse(j, counts,
// worker state) runs on the workers, with the counts of channels j, j + 1,
// .... The first failure (or a throwing tick) stops the others at their next
// channels; it is rethrown once every worker is done.
template <class WorkerState, class Analyse>
void forEachGroup(const RecordingDescription& recording, std::span<const uint64_t> channels, const MemoryPlan& plan,
                  ProgressReporter& progress, Analyse analyse) {
    // Sized for the largest group and reused by every pass: 10 channels at 4 per pass allocate
    // room for 4, and the passes fill 4, 4, then 2.
    RawGroup group(std::min<uint64_t>(plan.channelsPerPass, channels.size()), recording.frameCount);
    const size_t lanes = plan.lanes;
    for (uint64_t pass = 0; pass < plan.passes; ++pass) {
        progress.startPass(pass + 1);
        // The last pass takes the remainder: with 10 channels at 4 per pass, pass 2 starts at 8
        // and holds 2 columns.
        const size_t first = pass * plan.channelsPerPass;
        const auto columns = channels.subspan(first, std::min<size_t>(plan.channelsPerPass, channels.size() - first));
        {
            // Every other pass runs backwards: it starts where the last one
            // ended, on blocks the system's cache still holds.
            const ReadDirection direction = pass % 2 == 0 ? ReadDirection::Forward : ReadDirection::Backward;
            // The callback runs on the calling thread between blocks, so ticking here is what lets
            // the hook run, and anything it throws stops the read.
            readRawGroup(recording, columns, plan.blockFrames, direction, plan.workers, group, [&](uint64_t bytes) {
                progress.bytesRead(bytes);
                progress.tick();
            });
        }
        // Ceiling division: 10 columns in lanes of 4 give 3 batches, the last holding 2.
        const size_t batches = (columns.size() + lanes - 1) / lanes;
        parallel::Handout batchesLeft(batches);
        // Workers are capped at the batch count so no thread starts with nothing to take.
        parallel::runPartsTicking(
            static_cast<unsigned>(std::min<size_t>(plan.workers, batches)),
            [&](unsigned, const parallel::Run& run) {
                // Built once per worker and reused for every batch that worker takes.
                WorkerState state(recording.frameCount, lanes);
                std::vector<std::span<const uint16_t>> counts;
                for (auto batch = batchesLeft.next(run); batch; batch = batchesLeft.next(run)) {
                    // Batch b covers group channels [b * lanes, min(b * lanes + lanes, group
                    // size)).
                    const size_t from = *batch * lanes;
                    const size_t to = std::min(from + lanes, columns.size());
                    counts.clear();
                    for (size_t j = from; j < to; ++j) counts.push_back(group.channel(j));
                    // first + from turns a position in the group into a position in `channels`,
                    // and so in the results.
                    analyse(first + from, std::span<const std::span<const uint16_t>>(counts), state);
                    progress.channelsDone(to - from);
                }
            },
            [&] { progress.tick(); }, kTickInterval);
    }
    // Forced, so the hook sees the final counts even when the last regular tick came less than an
    // interval earlier.
    progress.tick(true);
}

// What one worker reuses from batch to batch: a converted trace per lane.
struct DetectionState {
    // One frameCount-long buffer per lane, which centreTrace overwrites for each batch instead of
    // allocating.
    DetectionState(int64_t frames, size_t lanes) : traces(lanes, std::vector<double>(static_cast<size_t>(frames))) {}
    std::vector<std::vector<double>> traces;
    DetectorWorkspace workspace;
};

struct TraceState {
    // readTraces writes straight into its result vectors, so a worker keeps nothing between
    // batches.
    TraceState(int64_t, size_t) {}
};

std::string numberText(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

std::optional<std::string> detectionProblem(const RecordingDescription& recording) {
    // The detector's sample positions are 32-bit, so no channel may exceed int32 max frames.
    constexpr int64_t kMostFrames = std::numeric_limits<int32_t>::max();
    if (recording.frameCount > kMostFrames) {
        // The message gives the limit in hours at this rate: at 20000 Hz, 2147483647 / 20000 /
        // 3600 is about 29.8 hours.
        return "channels of " + std::to_string(recording.frameCount) + " frames exceed the " +
               std::to_string(kMostFrames) + " samples the detector can index (" +
               numberText(static_cast<double>(kMostFrames) / recording.samplingRate / 3600.0) + " hours at " +
               numberText(recording.samplingRate) + " Hz); scan a shorter recording";
    }
    // An empty result means the rate is outside the range the detector's windows can work with.
    if (!workingLengths(recording.samplingRate)) {
        return "a sampling rate of " + numberText(recording.samplingRate) +
               " Hz is outside the detector's working range (1 Hz to about 7 MHz)";
    }
    return std::nullopt;
}

namespace {

// With analysis, a recording whose channels the detector cannot analyse.
void refuseUndetectable(const RecordingDescription& recording, bool analyse) {
    // Without analysis nothing is detected, so the limits are not checked.
    if (const auto problem = analyse ? detectionProblem(recording) : std::nullopt) {
        throw UnreadableRecording(recording.path, "", *problem);
    }
}

}  // namespace

MemoryPlan planScan(const RecordingDescription& recording, size_t channels, uint64_t memoryLimit, unsigned threads) {
    return planMemory(shapeOf(recording, channels, threads), memoryLimit);
}

std::vector<ChannelEvents> scanRecording(const RecordingDescription& recording, std::span<const uint64_t> channels,
                                         uint64_t memoryLimit, const ProgressHook& hook, unsigned threads,
                                         bool analyse, const MeasureOptions& measure) {
    // Both overloads check, since the plan overload can also be called directly.
    requireColumns(recording, channels);
    refuseUndetectable(recording, analyse);
    return scanRecording(recording, channels, planScan(recording, channels.size(), memoryLimit, threads), hook,
                         analyse, measure);
}

std::vector<ChannelEvents> scanRecording(const RecordingDescription& recording, std::span<const uint64_t> channels,
                                         const MemoryPlan& plan, const ProgressHook& hook, bool analyse,
                                         const MeasureOptions& measure) {
    requireColumns(recording, channels);
    refuseUndetectable(recording, analyse);
    // The plan must have channels per pass and workers, and its passes must cover every channel;
    // an empty selection skips the check.
    if (!channels.empty() && (plan.channelsPerPass == 0 || plan.workers == 0 ||
                              plan.channelsPerPass * plan.passes < channels.size())) {
        throw std::invalid_argument("a plan of " + std::to_string(plan.passes) + " passes of " +
                                    std::to_string(plan.channelsPerPass) + " channels cannot scan " +
                                    std::to_string(channels.size()) + " channels");
    }
    // A streamed plan reads the file in blocks for all channels at once and has its own progress
    // and detector.
    if (plan.streamed) return streamRecording(recording, channels, plan, hook, analyse, measure);
    const ConvertedCounts converted(recording.conversion, recording.countType);
    std::vector<ChannelEvents> results(channels.size());
    // A limit of 0 when measures are off, so no envelope is kept.
    EnvelopeKeeper envelopes(measure.enabled ? measure.envelopeLimit : 0);
    // Every pass reads every column of each block, so a pass costs the whole file's counts.
    const uint64_t fileBytes = rawBytesPerChannel(recording.frameCount) * recording.rawColumns;
    // The fields are channelsDone, channelsTotal, bytesRead, bytesTotal, pass and passes in that
    // order.
    ProgressReporter progress(hook, {0, channels.size(), 0, fileBytes * plan.passes, 0, plan.passes});
    forEachGroup<DetectionState>(
        recording, channels, plan, progress,
        [&](size_t first, std::span<const std::span<const uint16_t>> counts, DetectionState& state) {
            std::vector<std::span<const double>> traces;
            for (size_t k = 0; k < counts.size(); ++k) {
                centreTrace(counts[k], converted, state.traces[k]);
                traces.emplace_back(state.traces[k]);
            }
            std::vector<DetectionResult> found(counts.size());
            // Left empty without measures, so detectChannels receives no room for findings.
            std::vector<ChannelFindings> findings(measure.enabled ? counts.size() : 0);
            // Without analysis, found stays default results and the records get empty intervals.
            if (analyse) found = detectChannels(traces, recording.samplingRate, state.workspace, findings);
            for (size_t k = 0; k < counts.size(); ++k) {
                // Batches never overlap, so each record is written by one worker only.
                ChannelEvents& record = results[first + k];
                record.Row = recording.channels.rows[channels[first + k]];
                record.Col = recording.channels.cols[channels[first + k]];
                if (analyse && measure.enabled) {
                    record.measures = measureChannel(traces[k], recording.samplingRate, found[k], findings[k]);
                    offerEnvelopes(traces[k], recording.samplingRate, found[k], record.measures, first + k,
                                   envelopes);
                }
                record.result = std::move(found[k]);
            }
        });
    // Envelopes are placed only after every worker is done, by the channel position each was
    // offered with.
    for (Envelope& envelope : envelopes.take()) results[envelope.of.channel].envelopes.push_back(std::move(envelope));
    return results;
}

std::vector<std::vector<double>> readTraces(const RecordingDescription& recording, std::span<const uint64_t> channels,
                                            const ProgressHook& hook) {
    requireColumns(recording, channels);
    const ConvertedCounts converted(recording.conversion, recording.countType);
    std::vector<std::vector<double>> traces(channels.size());
    const uint64_t fileBytes = rawBytesPerChannel(recording.frameCount) * recording.rawColumns;
    // Every channel in one pass on one worker: the traces are the result.
    MemoryPlan plan;
    plan.channelsPerPass = channels.size();
    // No passes for an empty selection, so the loop never runs and the byte total is zero.
    plan.passes = channels.empty() ? 0 : 1;
    // An unlimited memory bound leaves blockFramesFor free to choose its block size.
    plan.blockFrames = blockFramesFor(recording.rawColumns, recording.frameCount, UINT64_MAX);
    ProgressReporter progress(hook, {0, channels.size(), 0, fileBytes * plan.passes, 0, plan.passes});
    forEachGroup<TraceState>(
        recording, channels, plan, progress,
        [&](size_t first, std::span<const std::span<const uint16_t>> counts, TraceState&) {
            for (size_t k = 0; k < counts.size(); ++k) {
                // The result vectors start empty; sizing them to the frame count gives centreTrace
                // room to write.
                traces[first + k].resize(counts[k].size());
                centreTrace(counts[k], converted, traces[first + k]);
            }
        });
    return traces;
}

}  // namespace ictoscan::engine
