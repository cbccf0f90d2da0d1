// Masks written as text, one character per sample: '#' set, '.' clear.
#pragma once

#include <string>
#include <string_view>

#include "ictoscan/detect/bit_vector.hpp"

namespace ictoscan::test {

inline BitVector maskFromText(std::string_view text) {
    BitVector mask(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '#') mask.set(i);
    return mask;
}

inline std::string maskToText(const BitVector& mask) {
    std::string text(mask.size(), '.');
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask.test(i)) text[i] = '#';
    return text;
}

}  // namespace ictoscan::test
