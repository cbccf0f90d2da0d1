// Fuzzes detectEvents with short recordings at low sampling rates, where a few
// thousand samples reach every stage (baseline search, spike confirmation,
// discharge, seizure and status-epilepticus masks), and with hostile rates and
// sample values. Checks what no sanitizer sees: the intervals are well formed.
//
// Input, front to back:
//   flags (1 byte): bit 0  the rate is a raw double, else 1 + u16 / 4096 Hz (1 to 17 Hz)
//                   bit 1  the samples are raw doubles, else int16 counts of 0.001
//                   bit 2  the recording is stretched: the given samples repeat up to
//                          the shortest admissible length, ceil(15 fs) + 2, plus u16 % 4096
//   the rate; the u16 of the stretch when bit 2 is set; the samples.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "ictoscan/detect/detect_events.hpp"
#include "ictoscan/detect/stages.hpp"

namespace {

using fuzzing::FuzzInput;
using fuzzing::require;
using ictoscan::DetectionResult;
using ictoscan::Interval;
using ictoscan::IntervalList;

constexpr std::size_t kMaxSamples = std::size_t{1} << 16;

enum Flags : std::uint8_t { kRawRate = 1, kRawSamples = 2, kStretched = 4 };

double samplingRateFrom(FuzzInput& input, bool raw) {
    if (raw) return input.take<double>();
    return 1.0 + input.take<std::uint16_t>() / 4096.0;
}

std::vector<double> givenSamples(FuzzInput& input, bool raw) {
    const std::size_t width = raw ? sizeof(double) : sizeof(std::int16_t);
    std::vector<double> samples;
    while (input.remaining() >= width && samples.size() < kMaxSamples)
        samples.push_back(raw ? input.take<double>() : input.take<std::int16_t>() * 0.001);
    return samples;
}

// The given samples repeated up to the shortest recording that can hold a
// baseline window, plus `extra` samples; unchanged for rates without one.
std::vector<double> stretched(const std::vector<double>& given, double fs, std::size_t extra) {
    if (!(fs >= 1.0 && fs <= 1000.0)) return given;
    std::vector<double> samples(static_cast<std::size_t>(std::ceil(15.0 * fs)) + 2 + extra, 0.0);
    if (!given.empty())
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = given[i % given.size()];
    return samples;
}

// Times as the channel worker builds them.
std::vector<double> sampleTimes(std::size_t count, double fs) {
    std::vector<double> times(count);
    for (std::size_t k = 0; k < count; ++k) times[k] = static_cast<double>(k) / fs;
    return times;
}

bool isEmpty(const DetectionResult& result) {
    return result.SzTimes.empty() && result.DischargeTimes.empty() && result.SETimes.empty();
}

// Each interval is {start <= end, mean variance >= 0} inside the recording;
// each list ascends with a gap between neighbours; and no two intervals of
// any lists share a sample, so that all of them sorted by start are disjoint.
void checkIntervals(const DetectionResult& result, const std::vector<double>& times) {
    std::vector<Interval> all;
    for (const IntervalList* list : {&result.SzTimes, &result.DischargeTimes, &result.SETimes}) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const Interval& interval = (*list)[i];
            require(interval.size() == 3);
            require(times.front() <= interval[0] && interval[0] <= interval[1] && interval[1] <= times.back());
            require(interval[2] >= 0.0);
            if (i > 0) require((*list)[i - 1][1] < interval[0]);
            all.push_back(interval);
        }
    }
    std::sort(all.begin(), all.end());
    for (std::size_t i = 1; i < all.size(); ++i) require(all[i - 1][1] < all[i][0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const auto flags = input.take<std::uint8_t>();
    const double fs = samplingRateFrom(input, flags & kRawRate);
    const auto extra = static_cast<std::size_t>((flags & kStretched) ? input.take<std::uint16_t>() % 4096 : 0);
    std::vector<double> samples = givenSamples(input, flags & kRawSamples);
    if (flags & kStretched) samples = stretched(samples, fs, extra);
    if (samples.empty()) return 0;
    const std::vector<double> times = sampleTimes(samples.size(), fs);

    const DetectionResult result = ictoscan::detectEvents(samples, fs, times, true);

    const auto lengths = ictoscan::workingLengths(fs);
    // Without a usable rate, or too short for a baseline window, nothing is detected.
    if (!lengths || static_cast<std::int64_t>(samples.size()) - 1 <= lengths->firstStart) require(isEmpty(result));
    if (!isEmpty(result)) checkIntervals(result, times);
    require(isEmpty(ictoscan::detectEvents(samples, fs, times, false)));
    return 0;
}
