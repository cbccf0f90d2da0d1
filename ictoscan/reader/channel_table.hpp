// Electrode positions of the recorded channels, as both layouts give them.
#pragma once

#include <cstdint>
#include <vector>

namespace ictoscan {

// Entry i of both sequences describes channel i.
struct ChannelTable {
    std::vector<int32_t> rows;
    std::vector<int32_t> cols;
};

}  // namespace ictoscan
