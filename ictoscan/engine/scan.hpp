// The bounded-memory scan: every selected channel of a recording analysed by
// the detector, holding only as many channels' raw counts at once as the
// memory limit allows and reading the file once per such group.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "ictoscan/engine/interval_measures.hpp"
#include "ictoscan/engine/memory_plan.hpp"
#include "ictoscan/reader/recording_description.hpp"
#include "ictoscan/records.hpp"

namespace ictoscan::engine {

struct ScanProgress {
    uint64_t channelsDone = 0;
    uint64_t channelsTotal = 0;
    uint64_t bytesRead = 0;
    uint64_t bytesTotal = 0;  // the file's counts times the passes
    uint64_t pass = 0;        // 1-based; 0 before the first
    uint64_t passes = 0;
};

// Called on the calling thread about ten times a second and once at the end.
// Whatever it throws stops the scan (workers finish their channel and are
// joined) and leaves the scan call.
using ProgressHook = std::function<void(const ScanProgress&)>;

struct ChannelEvents {
    int32_t Row = 0;
    int32_t Col = 0;
    DetectionResult result;
    ChannelMeasures measures;
    std::vector<Envelope> envelopes;  // those the scan kept of this channel's intervals
};

// The plan of scanning `channels` (raw column indices) of the recording.
MemoryPlan planScan(const RecordingDescription& recording, size_t channels, uint64_t memoryLimit,
                    unsigned threads = 0);

// Why the detector cannot analyse the recording's channels, if it cannot:
// its sample positions are 32-bit, and its windows need a rate from 1 Hz to
// about 7 MHz (where five minutes still fit those positions). Such a
// recording would yield no intervals without a word, so a scan refuses it.
std::optional<std::string> detectionProblem(const RecordingDescription& recording);

// One record per entry of `channels`, in that order, each with exactly the
// intervals detectEvents finds on the channel's converted, centred trace.
// Without analysis every channel is still read and converted, and the
// intervals stay empty. With analysis, a recording with a detectionProblem is
// refused (UnreadableRecording); a limit too small for one channel throws
// MemoryLimitTooSmall. With measures enabled each record carries the
// measures of its intervals and of its channel, and the envelopes the scan
// kept (see EnvelopeKeeper).
std::vector<ChannelEvents> scanRecording(const RecordingDescription& recording, std::span<const uint64_t> channels,
                                         uint64_t memoryLimit, const ProgressHook& progress, unsigned threads = 0,
                                         bool analyse = true, const MeasureOptions& measure = {});

// The same scan laid out by `plan`, planScan's plan for these channels: a
// caller that shows the plan (a log, a batch) scans with the very plan it
// shows. std::invalid_argument for a plan that cannot hold the channels.
std::vector<ChannelEvents> scanRecording(const RecordingDescription& recording, std::span<const uint64_t> channels,
                                         const MemoryPlan& plan, const ProgressHook& progress, bool analyse = true,
                                         const MeasureOptions& measure = {});

// The converted, centred traces of `channels`, in one pass over the file; the
// caller holds them all (10 bytes a sample while reading).
std::vector<std::vector<double>> readTraces(const RecordingDescription& recording, std::span<const uint64_t> channels,
                                            const ProgressHook& progress);

}  // namespace ictoscan::engine
