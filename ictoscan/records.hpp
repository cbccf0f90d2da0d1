// Plain value records shared by the reader, the detector, the driver and the
// Python binding of ictoscan.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ictoscan {

// One loaded channel: converted, mean-centred samples (one per frame) and the
// electrode position {row, column}.
struct ChannelData {
    std::vector<double> samples;
    std::vector<int32_t> position;
};

// An interval is exactly three values: start time (s), inclusive end time (s)
// and the mean of the detector's variance track over the interval.
using Interval = std::vector<double>;
using IntervalList = std::vector<Interval>;

struct DetectionResult {
    IntervalList SzTimes;
    IntervalList DischargeTimes;
    IntervalList SETimes;
};

struct ChannelDetectionResult {
    int32_t Row = 0;
    int32_t Col = 0;
    std::vector<double> signal;
    DetectionResult result;
};

// What the driver lends to every worker for the duration of one call. Each
// worker touches only the channels and result slots of its own range.
struct ChannelWorkContext {
    std::vector<ChannelData>& channels;
    double samplingRate;
    bool doAnalysis;
    std::mutex& resultsLock;
    std::vector<ChannelDetectionResult>& results;
    const std::string& tempDataPath;
};

}  // namespace ictoscan
