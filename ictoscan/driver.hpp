// processAllChannels: load a recording, then detect events on every channel
// with one worker per hardware thread (parallel::threadsFor).
#pragma once

#include <cstdint>
#include <string>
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

// Runs processChannelRange over the ranges of
// parallel::partition(channels, workerCount), one worker each (the first on
// the calling thread), and returns once all are done. A failure inside a
// worker does not stop the others; once all are done, the failure of the
// worker with the earliest range is rethrown.
void runChannelWorkers(ChannelWorkContext& context, unsigned workerCount);

// Body of one worker: detection, result store and empty per-channel file for
// the channels first .. last-1.
void processChannelRange(uint64_t first, uint64_t last, ChannelWorkContext& context);

// directory + "/channel_" + row + "_" + column + ".txt", directory unchanged.
std::string makeChannelFilePath(const std::string& directory, int32_t row, int32_t col);

}  // namespace ictoscan
