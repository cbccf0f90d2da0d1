// Fuzzes the trace analysis of spikeloom with random traces, windows and
// parameters, and checks what no sanitizer sees: the four result lists pair
// up, every reported time and value is a sample of the input, and for
// ascending times the peaks lie inside the window in order.
//
// Input, front to back:
//   flags (1 byte): bit 0  times are raw doubles, else ascending from 0 in steps of a u8 (ties included)
//                   bit 1  values are raw doubles, else int16 halves
//                   bit 2  n_std_dev is a raw double, else u8 / 16
//                   bit 3  snr_threshold is a raw double, else 0 (the open gate)
//                   bit 4  start and end are raw doubles, else the whole trace
//   n_std_dev; distance (int32); baseline_window (int32); snr_threshold when
//   bit 3; start and end when bit 4; then per sample its time (when bit 0) and value.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "spikeloom/analysis.hpp"

namespace {

using fuzzing::FuzzInput;
using fuzzing::require;

constexpr std::size_t kMaxSamples = std::size_t{1} << 14;

enum Flags : std::uint8_t { kRawTimes = 1, kRawValues = 2, kRawStdDev = 4, kRawSnr = 8, kRawWindow = 16 };

struct Trace {
    std::vector<double> times;
    std::vector<double> values;
};

Trace traceFrom(FuzzInput& input, std::uint8_t flags) {
    Trace trace;
    double time = 0.0;
    while (input.remaining() > 0 && trace.values.size() < kMaxSamples) {
        if (flags & kRawTimes) {
            time = input.take<double>();
        } else {
            time += input.take<std::uint8_t>();
        }
        trace.times.push_back(time);
        trace.values.push_back((flags & kRawValues) ? input.take<double>() : input.take<std::int16_t>() * 0.5);
    }
    return trace;
}

// Bit patterns, so that a reported value is found exactly, NaN and -0.0 included.
using SampleBits = std::pair<std::uint64_t, std::uint64_t>;

std::vector<SampleBits> sortedSamples(const Trace& trace) {
    std::vector<SampleBits> samples;
    for (std::size_t i = 0; i < trace.values.size(); ++i)
        samples.emplace_back(std::bit_cast<std::uint64_t>(trace.times[i]), std::bit_cast<std::uint64_t>(trace.values[i]));
    std::sort(samples.begin(), samples.end());
    return samples;
}

void requireSamplesOfTrace(const std::vector<SampleBits>& samples, const std::vector<double>& times,
                           const std::vector<double>& values) {
    require(times.size() == values.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        const SampleBits reported{std::bit_cast<std::uint64_t>(times[i]), std::bit_cast<std::uint64_t>(values[i])};
        require(std::binary_search(samples.begin(), samples.end(), reported));
    }
}

bool isOneOf(double value, const std::vector<double>& values) {
    return std::any_of(values.begin(), values.end(), [&](double v) {
        return std::bit_cast<std::uint64_t>(v) == std::bit_cast<std::uint64_t>(value);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const auto flags = input.take<std::uint8_t>();
    spikeloom::AnalysisParameters parameters;
    parameters.n_std_dev = (flags & kRawStdDev) ? input.take<double>() : input.take<std::uint8_t>() / 16.0;
    parameters.distance = input.take<std::int32_t>();
    parameters.baseline_window = input.take<std::int32_t>();
    parameters.snr_threshold = (flags & kRawSnr) ? input.take<double>() : 0.0;
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    const double start = (flags & kRawWindow) ? input.take<double>() : -kInfinity;
    const double end = (flags & kRawWindow) ? input.take<double>() : kInfinity;
    const Trace trace = traceFrom(input, flags);

    if (!trace.values.empty()) require(isOneOf(spikeloom::find_baseline(trace.values), trace.values));

    spikeloom::TraceFindings findings;
    try {
        findings = spikeloom::analyze_window(trace.times, trace.values, start, end, parameters);
    } catch (const std::length_error&) {
        // Over ascending times only an end before the start (a NaN end bisects to 0) is refused.
        require((flags & kRawTimes) || end < start || std::isnan(end));
        return 0;
    }
    const std::vector<SampleBits> samples = sortedSamples(trace);
    requireSamplesOfTrace(samples, findings.peak_times, findings.peak_values);
    requireSamplesOfTrace(samples, findings.slope_times, findings.slope_values);
    require(findings.slope_times.size() <= findings.peak_times.size());
    if (!(flags & kRawTimes) && !std::isnan(start) && !std::isnan(end)) {
        const auto& peaks = findings.peak_times;
        require(std::is_sorted(peaks.begin(), peaks.end()));
        require(std::all_of(peaks.begin(), peaks.end(), [&](double t) { return start <= t && t < end; }));
    }
    return 0;
}
