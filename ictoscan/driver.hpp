// processAllChannels: load a recording, then detect events on every channel
// with one worker thread per hardware thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ictoscan/records.hpp"

namespace ictoscan {

// Loads the recording at filename (a leading tilde expanded), analyses every
// channel on all hardware threads and returns one record per channel, in
// channel-table order. On failure writes "Error in processAllChannels: " and
// the message to standard error and rethrows.
std::vector<ChannelDetectionResult> processAllChannels(const std::string& filename, bool doAnalysis,
                                                       const std::string& tempDataPath);

// "~" at the start of path becomes the profile directory (or, without one,
// the current directory); any other path is returned unchanged.
std::string expandHomePath(const std::string& path);

// Half-open channel ranges [first, last) for workerCount workers: contiguous,
// in order, the first (channelCount mod workerCount) ranges one channel longer.
std::vector<std::pair<uint64_t, uint64_t>> partitionChannels(uint64_t channelCount, unsigned workerCount);

// Runs one worker per range of partitionChannels(channels, workerCount) and
// joins them all. A failure inside a worker does not stop the others; once
// all are joined, the failure of the earliest-started failing worker is
// rethrown on the calling thread.
void runChannelWorkers(ChannelWorkContext& context, unsigned workerCount);

// Body of one worker: detection, result store and empty per-channel file for
// the channels first .. last-1.
void processChannelRange(uint64_t first, uint64_t last, ChannelWorkContext& context);

// directory + "/channel_" + row + "_" + column + ".txt", directory unchanged.
std::string makeChannelFilePath(const std::string& directory, int32_t row, int32_t col);

}  // namespace ictoscan
