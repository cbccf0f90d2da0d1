// Turns a recording file into calibrated, mean-centred channels.
#pragma once

#include <string>
#include <vector>

#include "ictoscan/records.hpp"

namespace ictoscan {

// One ChannelData per channel-table entry, in table order. Uses HDF5 on the
// calling thread only; throws std::runtime_error on failure.
std::vector<ChannelData> loadRecording(const std::string& filePath);

// The recording's sampling rate, read on an open of the file of its own. An
// HDF5 failure is reported like one inside the loader, stack printed once,
// and leaves as "Error reading HDF5 file".
double readSamplingRate(const std::string& filePath);

}  // namespace ictoscan
