#include "ictoscan/engine/raw_groups.hpp"

#include <algorithm>
#include <memory>

#include "ictoscan/parallel.hpp"
#include "ictoscan/reader/raw_source.hpp"

namespace ictoscan::engine {
namespace {

// Frames copied per tile: the tile's counts (all columns) stay in the core's
// cache while every group column takes its samples from it.
constexpr size_t kTileBytes = 128 * 1024;

struct Block {
    int64_t firstFrame = 0;
    int64_t frames = 0;
    std::unique_ptr<uint16_t[]> counts;
};

// Copies group columns [first, last) of one block, tile by tile.
void copyColumns(const Block& block, std::span<const uint64_t> columns, parallel::Range range, uint64_t rawColumns,
                 int64_t frames, uint16_t* group) {
    const auto tileFrames = static_cast<int64_t>(std::max<size_t>(1, kTileBytes / (rawColumns * sizeof(uint16_t))));
    for (int64_t tile = 0; tile < block.frames; tile += tileFrames) {
        const int64_t tileEnd = std::min(block.frames, tile + tileFrames);
        for (size_t j = range.first; j < range.last; ++j) {
            const uint16_t* source = block.counts.get() + columns[j];
            uint16_t* target = group + static_cast<int64_t>(j) * frames + block.firstFrame;
            for (int64_t f = tile; f < tileEnd; ++f) target[f] = source[static_cast<uint64_t>(f) * rawColumns];
        }
    }
}

}  // namespace

RawGroup::RawGroup(uint64_t capacityChannels, int64_t frames)
    // Left uninitialised: the first touch of every page is the copy into it.
    : counts_(std::make_unique_for_overwrite<uint16_t[]>(std::max<uint64_t>(1, capacityChannels * frames))),
      frames_(frames) {}

std::span<const uint16_t> RawGroup::channel(size_t j) const {
    return {counts_.get() + static_cast<int64_t>(j) * frames_, static_cast<size_t>(frames_)};
}

void readRawGroup(const RecordingDescription& recording, std::span<const uint64_t> columns, uint64_t blockFrames,
                  ReadDirection direction, unsigned threads, RawGroup& group,
                  const std::function<void(uint64_t bytes)>& afterBlock) {
    const int64_t frames = recording.frameCount;
    if (frames == 0 || columns.empty()) return;
    RawSource source(recording);
    const uint64_t blockCounts = blockFrames * recording.rawColumns;
    Block blocks[2];
    for (Block& block : blocks) block.counts = std::make_unique_for_overwrite<uint16_t[]>(blockCounts);

    const auto step = static_cast<int64_t>(blockFrames);
    const int64_t blockCount = (frames + step - 1) / step;
    const auto place = [&](Block& block, int64_t b) {
        block.firstFrame = (direction == ReadDirection::Forward ? b : blockCount - 1 - b) * step;
        block.frames = std::min<int64_t>(frames - block.firstFrame, step);
    };
    const auto copiers = static_cast<unsigned>(std::min<size_t>(std::max(1u, threads), columns.size()));
    const std::vector<parallel::Range> ranges = parallel::partition(columns.size(), copiers);
    // Round b reads block b (part 0, on the calling thread) while the other
    // parts copy block b - 1 into the group; the progress is told between
    // rounds, when no HDF5 call is under way.
    for (int64_t b = 0; b <= blockCount; ++b) {
        Block& reading = blocks[b % 2];
        const Block& copying = blocks[(b + 1) % 2];
        if (b < blockCount) place(reading, b);
        parallel::runParts(copiers + 1, [&](unsigned part, const parallel::Run&) {
            if (part == 0) {
                if (b < blockCount) source.read(reading.firstFrame, reading.frames, reading.counts.get());
            } else if (b > 0) {
                copyColumns(copying, columns, ranges[part - 1], recording.rawColumns, frames, group.data());
            }
        });
        if (b < blockCount) afterBlock(static_cast<uint64_t>(reading.frames) * recording.rawColumns * sizeof(uint16_t));
    }
}

}  // namespace ictoscan::engine
