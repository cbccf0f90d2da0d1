// The time list every caller of the detector builds: t[i] = i / fs.
#pragma once

#include <cstddef>
#include <vector>

namespace ictoscan {

inline std::vector<double> timesFor(std::size_t n, double fs) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<double>(i) / fs;
    return t;
}

}  // namespace ictoscan
