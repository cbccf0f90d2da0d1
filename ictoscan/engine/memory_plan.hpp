// How a scan fits a memory limit: how many worker threads, how many channels'
// raw counts are held per pass over the file, and how large the blocks of
// frames read at a time are.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace ictoscan::engine {

struct ScanShape {
    int64_t frames = 0;          // samples per channel
    uint64_t rawColumns = 0;     // counts per frame in the file
    uint64_t channels = 0;       // channels to scan
    unsigned hardwareThreads = 1;
    uint64_t sourceBytes = 0;    // what reading the file needs besides the blocks (rawSourceBytes)
    double samplingRate = 0.0;
    uint64_t physicalMemory = 0;  // the machine's, 0 where not known
};

// A memory limit that cannot hold one channel on one worker; smallestLimit()
// is the smallest that can, in bytes.
class MemoryLimitTooSmall : public std::length_error {
public:
    MemoryLimitTooSmall(const std::string& message, uint64_t smallestLimit)
        : std::length_error(message), smallestLimit_(smallestLimit) {}
    uint64_t smallestLimit() const { return smallestLimit_; }

private:
    uint64_t smallestLimit_;
};

struct MemoryPlan {
    unsigned workers = 1;
    uint64_t channelsPerPass = 0;
    uint64_t passes = 0;
    uint64_t blockFrames = 1;  // frames per read block (two blocks are held)
    uint64_t bytes = 0;        // the planned peak, at most the limit
    unsigned lanes = 1;        // channels each worker detects side by side
    // Streamed: every channel at once, its detector's sums carried from
    // block to block (see streamed_scan.hpp), a checkpoint every `stretch`
    // samples; passes then counts the full reads.
    bool streamed = false;
    uint64_t stretch = 0;

    bool operator==(const MemoryPlan&) const = default;
};

// Raw counts of one channel held for a pass (2 bytes a sample).
uint64_t rawBytesPerChannel(int64_t frames);
// A worker's converted traces, one per lane, plus the detector's working
// memory.
uint64_t workerBytes(int64_t frames, unsigned lanes = 1);
// The two read blocks.
uint64_t blockBytes(uint64_t blockFrames, uint64_t rawColumns);
// Frames per read block: a few MiB at a time, at most a sixteenth of the limit
// for both blocks.
uint64_t blockFramesFor(uint64_t rawColumns, int64_t frames, uint64_t memoryLimit);

// The smallest memory limit that holds one channel on one worker.
uint64_t smallestLimit(const ScanShape& shape);

// What the page cache can keep of a file beside a scan that takes scanBytes:
// the machine's memory less the scan's and a reserve for everything else
// (an eighth, at least 2 GiB).
uint64_t pageCacheBytes(uint64_t physicalMemory, uint64_t scanBytes);

// The full reads of a streamed scan, whatever the recording's size.
inline constexpr uint64_t kStreamedFullReads = 2;

// What a streamed scan of `shape` holds at its peak with `workers` workers,
// blocks of blockFrames frames and a checkpoint every `stretch` samples: the
// two read blocks, every channel's counts of a block and its history and
// its detector's state, and what each worker holds while it ends a channel's
// stage.
uint64_t streamedBytes(const ScanShape& shape, unsigned workers, uint64_t blockFrames, uint64_t stretch);

// The streamed plan within memoryLimit with the largest blocks (up to a few
// hundred MiB) and, for those, the finest stretches; none when not even
// blocks of one frame fit.
std::optional<MemoryPlan> planStreamed(const ScanShape& shape, uint64_t memoryLimit);

// The smallest limit a streamed scan of `shape` fits.
uint64_t smallestStreamedLimit(const ScanShape& shape);

// The plan expected to finish soonest within memoryLimit: more workers, and
// more channels side by side on each, compute faster but leave room for fewer
// channels per pass, and every pass reads the whole file again. Where holding
// the channels would take more than a dozen passes (a streamed scan takes
// about as long as that), or not even one channel fits, the streamed plan. Throws
// MemoryLimitTooSmall when neither fits.
MemoryPlan planMemory(const ScanShape& shape, uint64_t memoryLimit);

}  // namespace ictoscan::engine
