// The raw counts of a described recording, read a block of frames at a time.
// Every HDF5 call of a scan's reading happens in here, each under the HDF5
// lock, which is never held once a call returns: the caller may call out
// (progress, Python) between blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "ictoscan/reader/recording_description.hpp"

namespace ictoscan {

class RawSource {
public:
    // Opens the recording's raw dataset with a chunk cache of rawSourceBytes.
    // Throws UnreadableRecording naming the file.
    explicit RawSource(const RecordingDescription& recording);
    ~RawSource();  // closes every handle; never throws
    RawSource(const RawSource&) = delete;
    RawSource& operator=(const RawSource&) = delete;

    // Frames [firstFrame, firstFrame + frames) of every raw column, frame-major,
    // into counts (room for frames x rawColumns), in the recording's count
    // type. Counts that the type cannot hold (an unsigned 16-bit count above
    // 32767 read as signed, a wider or a floating-point count out of range)
    // are refused, never clamped. Throws UnreadableRecording naming the file.
    void read(int64_t firstFrame, int64_t frames, uint16_t* counts);

    // Where frames [firstFrame, firstFrame + frames) lie in the file, as
    // {offset, bytes}, when the raw dataset is stored in one piece (not
    // chunked); none otherwise.
    std::optional<std::pair<uint64_t, uint64_t>> fileBytes(int64_t firstFrame, int64_t frames) const;

private:
    struct Handles;
    const RecordingDescription& recording_;
    std::unique_ptr<Handles> handles_;
    std::optional<uint64_t> dataOffset_;  // of a raw dataset in one piece
    uint64_t storedBytes_ = 0;            // a count's size in the file
};

}  // namespace ictoscan
