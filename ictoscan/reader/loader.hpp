// Turns a recording file into calibrated, mean-centred channels.
#pragma once

#include <string>
#include <vector>

#include "ictoscan/records.hpp"

namespace ictoscan {

// One ChannelData per channel-table entry, in table order. Uses HDF5 on the
// calling thread only; throws std::runtime_error on failure.
std::vector<ChannelData> loadRecording(const std::string& filePath);

}  // namespace ictoscan
