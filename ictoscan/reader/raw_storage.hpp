// What reading a raw dataset costs beyond the blocks the reader asks for.
#pragma once

#include <cstdint>

namespace ictoscan {

// How a raw dataset is stored, as far as reading it costs memory: the bytes
// of one chunk (0 when not chunked) and whether chunks pass through filters
// (compression), which decompress a whole chunk at a time.
struct RawStorage {
    uint64_t chunkBytes = 0;
    bool filtered = false;
    bool operator==(const RawStorage&) const = default;
};

// The memory RawSource needs for such a dataset besides the caller's blocks:
// its chunk cache (two chunks, so that a chunk two blocks share is read and
// decompressed once) and, for filtered chunks, the buffers of decompressing
// one chunk. Part of every memory plan.
uint64_t rawSourceBytes(const RawStorage& storage);

}  // namespace ictoscan
