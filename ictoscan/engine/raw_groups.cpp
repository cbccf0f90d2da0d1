#include "ictoscan/engine/raw_groups.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include <H5Cpp.h>

#include "ictoscan/parallel.hpp"

namespace ictoscan::engine {
namespace {

// Frames copied per tile: the tile's counts (all columns) stay in the core's
// cache while every group column takes its samples from it.
constexpr size_t kTileBytes = 128 * 1024;

const H5::PredType& memoryTypeOf(CountType type) {
    return type == CountType::Signed16 ? H5::PredType::NATIVE_INT16 : H5::PredType::NATIVE_UINT16;
}

// HDF5 decompresses a chunk that two blocks share once only when the chunk
// stays in its cache, so the cache holds at least two chunks.
H5::DSetAccPropList rawAccess(const H5::H5File& file, const std::string& path) {
    H5::DSetAccPropList access;
    const H5::DataSet probe = file.openDataSet(path);
    const H5::DSetCreatPropList creation = probe.getCreatePlist();
    if (creation.getLayout() == H5D_CHUNKED) {
        hsize_t chunk = 0;
        creation.getChunk(1, &chunk);
        const size_t chunkBytes = static_cast<size_t>(chunk) * probe.getDataType().getSize();
        access.setChunkCache(521, std::max<size_t>(size_t{1} << 20, 2 * chunkBytes + 1), 1.0);
    }
    return access;
}

struct Block {
    int64_t firstFrame = 0;
    int64_t frames = 0;
    std::unique_ptr<uint16_t[]> counts;
};

void readBlock(const H5::DataSet& raw, const RecordingDescription& recording, Block& block) {
    const hsize_t offset = static_cast<hsize_t>(block.firstFrame) * recording.rawColumns;
    const hsize_t count = static_cast<hsize_t>(block.frames) * recording.rawColumns;
    H5::DataSpace fileSpace = raw.getSpace();
    fileSpace.selectHyperslab(H5S_SELECT_SET, &count, &offset);
    const H5::DataSpace memorySpace(1, &count);
    raw.read(block.counts.get(), memoryTypeOf(recording.countType), memorySpace, fileSpace);
}

// Copies group columns [first, last) of one block, tile by tile.
void copyColumns(const Block& block, std::span<const uint64_t> columns, size_t first, size_t last,
                 uint64_t rawColumns, int64_t frames, uint16_t* group) {
    const auto tileFrames = static_cast<int64_t>(std::max<size_t>(1, kTileBytes / (rawColumns * sizeof(uint16_t))));
    for (int64_t tile = 0; tile < block.frames; tile += tileFrames) {
        const int64_t tileEnd = std::min(block.frames, tile + tileFrames);
        for (size_t j = first; j < last; ++j) {
            const uint16_t* source = block.counts.get() + columns[j];
            uint16_t* target = group + static_cast<int64_t>(j) * frames + block.firstFrame;
            for (int64_t f = tile; f < tileEnd; ++f) target[f] = source[static_cast<uint64_t>(f) * rawColumns];
        }
    }
}

// The copy of one block, spread over threads by column; joined on destruction.
class BlockCopy {
public:
    BlockCopy(const Block& block, std::span<const uint64_t> columns, unsigned threads, uint64_t rawColumns,
              int64_t frames, uint16_t* group) {
        const auto parts = static_cast<unsigned>(std::min<size_t>(std::max(1u, threads), columns.size()));
        for (const parallel::Range& range : parallel::partition(columns.size(), parts))
            workers_.emplace_back(copyColumns, std::cref(block), columns, range.first, range.last, rawColumns, frames,
                                  group);
    }

private:
    std::vector<std::jthread> workers_;
};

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
    const H5::H5File file(recording.path, H5F_ACC_RDONLY);
    const H5::DataSet raw = file.openDataSet(recording.rawDataset, rawAccess(file, recording.rawDataset));
    const uint64_t blockCounts = blockFrames * recording.rawColumns;
    Block blocks[2];
    for (Block& block : blocks) block.counts = std::make_unique_for_overwrite<uint16_t[]>(blockCounts);

    // Block b is read into blocks[b % 2] while the copy of block b - 1 runs.
    std::unique_ptr<BlockCopy> copying;
    const auto step = static_cast<int64_t>(blockFrames);
    const int64_t blockCount = (frames + step - 1) / step;
    for (int64_t b = 0; b < blockCount; ++b) {
        Block& block = blocks[b % 2];
        block.firstFrame = (direction == ReadDirection::Forward ? b : blockCount - 1 - b) * step;
        block.frames = std::min<int64_t>(frames - block.firstFrame, step);
        readBlock(raw, recording, block);
        copying.reset();  // the previous block's copy is done before this one's starts
        copying = std::make_unique<BlockCopy>(block, columns, threads, recording.rawColumns, frames, group.data());
        afterBlock(static_cast<uint64_t>(block.frames) * recording.rawColumns * sizeof(uint16_t));
    }
}

}  // namespace ictoscan::engine
