// Reads the counts of a group of channels out of the frame-major raw
// dataset, a block of frames at a time, into channel-major storage: the
// whole dataset is never held, only the group's counts and two blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "ictoscan/reader/recording_description.hpp"

namespace ictoscan::engine {

// The counts of `columns.size()` channels, channel j's F counts starting at
// counts() + j * F.
class RawGroup {
public:
    RawGroup(uint64_t capacityChannels, int64_t frames);
    std::span<const uint16_t> channel(size_t j) const;
    uint16_t* data() { return counts_.get(); }

private:
    std::unique_ptr<uint16_t[]> counts_;
    int64_t frames_;
};

// Reading a file from its end first: a pass that follows a forward one then
// starts with the blocks the operating system still holds in its cache.
enum class ReadDirection { Forward, Backward };

// Fills group with the counts of the given raw columns, reading blockFrames
// frames per HDF5 read, from the first block or from the last. While one
// block is read, `threads` threads copy the previous one into the group.
// afterBlock(bytes) is called on the calling thread after every block and may
// throw to stop the read.
void readRawGroup(const RecordingDescription& recording, std::span<const uint64_t> columns, uint64_t blockFrames,
                  ReadDirection direction, unsigned threads, RawGroup& group,
                  const std::function<void(uint64_t bytes)>& afterBlock);

}  // namespace ictoscan::engine
