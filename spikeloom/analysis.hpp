#pragma once

// Trace analysis without any Python dependency: the binding, the tests and the
// fuzzer all drive these functions on plain contiguous buffers of doubles.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace spikeloom {

struct AnalysisParameters {
    double n_std_dev = 3.0;
    std::int32_t distance = 50;
    std::int32_t baseline_window = 10;
    double snr_threshold = 35.0;
};

// Peaks in ascending position order; max-slope points in the order of the
// peaks they belong to, after the spacing filter (not aligned with the peaks).
struct TraceFindings {
    std::vector<double> peak_times;
    std::vector<double> peak_values;
    std::vector<double> slope_times;
    std::vector<double> slope_values;
};

enum class Polarity { maxima, minima };

// The upper middle element of the values (the median for an odd count).
// Throws std::invalid_argument for an empty sequence.
double find_baseline(std::span<const double> values);

// Strict local maxima of y (of -y for Polarity::minima) above the threshold,
// accepted greedily from the left when at least `distance` samples after the
// previously accepted one; `distance` is compared as an unsigned 64-bit number,
// so a negative distance accepts only the first candidate.
std::vector<std::size_t> find_threshold_peaks(std::span<const double> y, double threshold,
                                              std::int32_t distance,
                                              Polarity polarity = Polarity::maxima);

// sampling_rate / 10 truncated toward zero, saturated to the 32-bit range.
std::int32_t baseline_window_for(double sampling_rate);

// Peaks and max-slope points of the samples with start <= times[i] < end.
// Throws std::runtime_error when the spans differ in length and
// std::length_error when end falls before start.
TraceFindings analyze_window(std::span<const double> times, std::span<const double> values,
                             double start, double end, const AnalysisParameters& parameters);

}  // namespace spikeloom
