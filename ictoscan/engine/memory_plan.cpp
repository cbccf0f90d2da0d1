#include "ictoscan/engine/memory_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "ictoscan/detect/detect_events.hpp"
#include "ictoscan/detect/streamed_detector.hpp"
#include "ictoscan/engine/interval_measures.hpp"

namespace ictoscan::engine {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// A read block of a few MiB keeps HDF5's per-call cost small; under a small
// limit the two blocks take at most a sixteenth of it.
constexpr uint64_t kBlockTargetBytes = 8 * kMiB;
constexpr uint64_t kBlockShareOfLimit = 16;
// Rough rates of this machine class, only used to weigh passes against
// workers: reading the file once versus analysing a sample on one core.
constexpr double kReadBytesPerSecond = 1.0e9;
constexpr double kSamplesPerSecondPerWorker = 1.0e8;
// How much faster a worker detects with 1, 2, 3 or 4 channels side by side
// than with one (the detector benchmark's 20 kHz recording).
constexpr std::array<double, kDetectorLanes> kLaneSpeedup{1.0, 1.55, 1.65, 2.2};

// A streamed scan's blocks take about a half of the limit, a read block at
// most this much (the first is read before any work can start).
constexpr uint64_t kBlocksShareOfLimit = 2;
constexpr uint64_t kReadBlockBytes = 512 * kMiB;
constexpr uint64_t kShortestBlockFrames = 4096;
// Stretches of a streamed scan's detector: finer ones keep more checkpoints,
// coarser ones a longer history of every channel.
constexpr uint64_t kFinestStretch = kStretchLength;
constexpr uint64_t kCoarsestStretch = uint64_t{1} << 20;
// A streamed scan reads the file twice whole and, where its channels need
// them, up to five times more in parts, and gathers every block it reads
// for every channel that needs it, where a pass of held channels does so
// once. Where the page cache keeps the file, passes of held channels cost
// little: 256 electrodes for 5 minutes at 20 kHz (3 GB) took 9.2 s in one
// pass and 13.7 s in eight.
constexpr uint64_t kPassesWorthStreaming = 12;
// Where it cannot, every pass of held channels reads the file from the disk
// again, and reading and analysing take turns. On 1,024 electrodes at 20 kHz
// for 10 minutes (24.6 GB, 24 GB of memory, a disk of 1.2 GB/s) three
// passes took 116 s and a streamed scan 95 s; on 4,096 electrodes for 5
// minutes six passes took 224 to 245 s, a streamed scan 230 s, and 25
// passes 995 s.
constexpr uint64_t kPassesWorthStreamingFromDisk = 2;
// A channel's measuring state in a streamed scan: its sums, and the
// envelopes of two overlapping intervals while they are drawn.
constexpr uint64_t kMeasureStateBytes = 256 + 2 * 2 * kEnvelopePairs * sizeof(float);

std::string mebibytes(uint64_t bytes) { return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB"; }

// Every pass reads the whole file, then its channels are detected in rounds:
// in each, every worker takes a batch of `lanes` channels side by side (a
// short batch costs as much as a full one).
double expectedSeconds(const ScanShape& shape, unsigned workers, unsigned lanes, uint64_t perPass, uint64_t passes) {
    const double fileBytes = static_cast<double>(shape.frames) * static_cast<double>(shape.rawColumns) * 2.0;
    const uint64_t batches = (perPass + lanes - 1) / lanes;
    const uint64_t rounds = (batches + workers - 1) / workers;
    const double batchSeconds = static_cast<double>(shape.frames) * lanes /
                                (kSamplesPerSecondPerWorker * kLaneSpeedup[lanes - 1]);
    return static_cast<double>(passes) * (fileBytes / kReadBytesPerSecond + static_cast<double>(rounds) * batchSeconds);
}

}  // namespace

uint64_t rawBytesPerChannel(int64_t frames) { return static_cast<uint64_t>(frames) * sizeof(uint16_t); }

uint64_t workerBytes(int64_t frames, unsigned lanes) {
    const auto n = static_cast<uint64_t>(frames);
    return lanes * n * sizeof(double) + detectorWorkingBytes(n, lanes);
}

uint64_t blockBytes(uint64_t blockFrames, uint64_t rawColumns) {
    return 2 * blockFrames * rawColumns * sizeof(uint16_t);
}

uint64_t blockFramesFor(uint64_t rawColumns, int64_t frames, uint64_t memoryLimit) {
    const uint64_t frameBytes = std::max<uint64_t>(1, rawColumns) * sizeof(uint16_t);
    const uint64_t target = std::min(kBlockTargetBytes, memoryLimit / kBlockShareOfLimit);
    const uint64_t wanted = std::max<uint64_t>(1, target / frameBytes);
    return std::min<uint64_t>(wanted, std::max<int64_t>(1, frames));
}

uint64_t smallestLimit(const ScanShape& shape) {
    const uint64_t oneChannel = shape.sourceBytes + workerBytes(shape.frames) +
                                std::max<uint64_t>(1, rawBytesPerChannel(shape.frames));
    // The blocks grow with the limit (up to a sixteenth of it), so the
    // smallest limit is where the need at that limit fits: approached from
    // below, the need growing by at most a sixteenth of each step.
    for (uint64_t limit = 0;;) {
        const uint64_t needed =
            oneChannel + blockBytes(blockFramesFor(shape.rawColumns, shape.frames, limit), shape.rawColumns);
        if (needed <= limit) return limit;
        limit = needed;
    }
}

uint64_t streamedBytes(const ScanShape& shape, unsigned workers, uint64_t blockFrames, uint64_t stretch) {
    const auto held = static_cast<uint64_t>(StreamedDetector::historyFor(shape.samplingRate, stretch)) + blockFrames;
    const auto perChannel = StreamedDetector::stateBytes(shape.frames, shape.samplingRate, stretch) + kMeasureStateBytes;
    return shape.sourceBytes + 2 * blockFrames * shape.rawColumns * sizeof(uint16_t) +
           shape.channels * (held * sizeof(uint16_t) + perChannel) +
           workers * StreamedDetector::finishBytes(shape.frames);
}

namespace {

// The shortest blocks a streamed scan reads: shorter ones would spend more on
// each block's handing out than on its samples.
uint64_t shortestBlock(const ScanShape& shape) {
    return std::min<uint64_t>(kShortestBlockFrames, static_cast<uint64_t>(shape.frames));
}

}  // namespace

std::optional<MemoryPlan> planStreamed(const ScanShape& shape, uint64_t memoryLimit) {
    if (shape.channels == 0 || shape.frames <= 0 || !workingLengths(shape.samplingRate)) return std::nullopt;
    const uint64_t frameBytes = std::max<uint64_t>(1, shape.rawColumns) * sizeof(uint16_t);
    const uint64_t shortest = shortestBlock(shape);
    const uint64_t longest = std::max(shortest, std::min<uint64_t>(static_cast<uint64_t>(shape.frames),
                                                                   kReadBlockBytes / frameBytes));
    const unsigned mostWorkers =
        static_cast<unsigned>(std::min<uint64_t>(std::max(1u, shape.hardwareThreads), shape.channels));
    for (unsigned workers = mostWorkers; workers >= 1; --workers) {
        std::optional<MemoryPlan> best;
        for (uint64_t stretch = kFinestStretch; stretch <= kCoarsestStretch; stretch *= 2) {
            // The blocks (both read blocks and every channel's counts of one)
            // take about half the limit: the longer the blocks, the smaller
            // the share of each that repeats the one before.
            const auto history = static_cast<uint64_t>(StreamedDetector::historyFor(shape.samplingRate, stretch));
            const uint64_t historyBytes = shape.channels * history * sizeof(uint16_t);
            const uint64_t budget = memoryLimit / kBlocksShareOfLimit;
            const uint64_t perFrame = 2 * frameBytes + shape.channels * sizeof(uint16_t);
            uint64_t blockFrames =
                std::clamp<uint64_t>(budget > historyBytes ? (budget - historyBytes) / perFrame : 0, shortest, longest);
            while (blockFrames > shortest && streamedBytes(shape, workers, blockFrames, stretch) > memoryLimit)
                blockFrames = std::max(shortest, blockFrames / 2);
            const uint64_t bytes = streamedBytes(shape, workers, blockFrames, stretch);
            if (bytes > memoryLimit || (best && blockFrames <= best->blockFrames)) continue;
            best = MemoryPlan{workers, shape.channels, kStreamedFullReads, blockFrames, bytes, 1, true, stretch};
        }
        if (best) return best;
    }
    return std::nullopt;
}

uint64_t smallestStreamedLimit(const ScanShape& shape) {
    uint64_t smallest = UINT64_MAX;
    for (uint64_t stretch = kFinestStretch; stretch <= kCoarsestStretch; stretch *= 2)
        smallest = std::min(smallest, streamedBytes(shape, 1, shortestBlock(shape), stretch));
    return smallest;
}

uint64_t pageCacheBytes(uint64_t physicalMemory, uint64_t scanBytes) {
    constexpr uint64_t kLeastReserve = uint64_t{2} << 30;
    const uint64_t taken = scanBytes + std::max(kLeastReserve, physicalMemory / 8);
    return physicalMemory > taken ? physicalMemory - taken : 0;
}

MemoryPlan planMemory(const ScanShape& shape, uint64_t memoryLimit) {
    const uint64_t blockFrames = blockFramesFor(shape.rawColumns, shape.frames, memoryLimit);
    const uint64_t fixed = blockBytes(blockFrames, shape.rawColumns) + shape.sourceBytes;
    const uint64_t perChannel = std::max<uint64_t>(1, rawBytesPerChannel(shape.frames));
    const uint64_t perWorker = workerBytes(shape.frames);
    const std::optional<MemoryPlan> streamed = planStreamed(shape, memoryLimit);
    if (memoryLimit < fixed + perWorker + perChannel) {
        if (streamed) return *streamed;
        const uint64_t smallest =
            shape.channels > 0 && shape.frames > 0 && workingLengths(shape.samplingRate)
                ? std::min(smallestLimit(shape), smallestStreamedLimit(shape))
                : smallestLimit(shape);
        throw MemoryLimitTooSmall("a memory limit of " + mebibytes(memoryLimit) + " is too small for channels of " +
                                      std::to_string(shape.frames) + " samples: at least " + mebibytes(smallest) +
                                      " is needed",
                                  smallest);
    }
    if (shape.channels == 0) return {1, 0, 0, blockFrames, fixed, 1};

    const unsigned mostWorkers =
        static_cast<unsigned>(std::min<uint64_t>(std::max(1u, shape.hardwareThreads), shape.channels));
    MemoryPlan best;
    double bestSeconds = INFINITY;
    for (unsigned workers = 1; workers <= mostWorkers; ++workers) {
        uint64_t passesWithOneLane = 0;
        for (unsigned lanes = 1; lanes <= kDetectorLanes; ++lanes) {
            const uint64_t used = fixed + workers * workerBytes(shape.frames, lanes);
            if (used + perChannel > memoryLimit) break;
            const uint64_t perPass = std::min(shape.channels, (memoryLimit - used) / perChannel);
            const uint64_t passes = (shape.channels + perPass - 1) / perPass;
            // Lanes speed up the detector less than a pass over a large file
            // costs where reading is slow, so they never add one.
            if (lanes == 1) passesWithOneLane = passes;
            if (passes > passesWithOneLane) break;
            const double seconds = expectedSeconds(shape, workers, lanes, perPass, passes);
            if (seconds < bestSeconds) {
                bestSeconds = seconds;
                best = {workers, perPass, passes, blockFrames, used + perPass * perChannel, lanes};
            }
        }
    }
    const uint64_t fileBytes = rawBytesPerChannel(shape.frames) * shape.rawColumns;
    const bool passesReadTheDisk =
        shape.physicalMemory > 0 && fileBytes > pageCacheBytes(shape.physicalMemory, memoryLimit);
    if (streamed && best.passes > (passesReadTheDisk ? kPassesWorthStreamingFromDisk : kPassesWorthStreaming))
        return *streamed;
    return best;
}

}  // namespace ictoscan::engine
