// Channels' counts out of a frame-major block (every channel's count of a
// frame, then the next frame's) into channel-major rows (every frame of a
// channel, then the next channel).
#pragma once

#include <cstdint>
#include <span>

namespace ictoscan::engine {

// Frames [0, frames) of the block's columns `columns` (a frame every
// rowLength counts) into `into`: column columns[k]'s counts of them to
// into + k * intoStride onwards.
void gatherColumns(const uint16_t* block, uint64_t rowLength, int64_t frames, std::span<const uint64_t> columns,
                   uint16_t* into, uint64_t intoStride);

}  // namespace ictoscan::engine
