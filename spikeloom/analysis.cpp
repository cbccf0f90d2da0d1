#include "spikeloom/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace spikeloom {
namespace {

// Spacings and the look-back length are compared with positions as unsigned
// 64-bit numbers, so a negative value acts as a huge one.
std::uint64_t sign_extended_unsigned(std::int32_t value) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// The difference to - from as unsigned 64-bit subtraction yields it, wrapping
// when to lies before from; spelled out so that no operation overflows, which
// keeps integer sanitizers quiet under fuzzing.
std::uint64_t wrapped_difference(std::uint64_t to, std::uint64_t from) {
    return to >= from ? to - from : std::numeric_limits<std::uint64_t>::max() - (from - to - 1);
}

std::size_t lower_bound_position(std::span<const double> times, double bound) {
    return static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), bound) - times.begin());
}

// Positions first (inclusive) to last (exclusive) of the samples in [start, end).
std::pair<std::size_t, std::size_t> window_bounds(std::span<const double> times, double start, double end) {
    const std::size_t last = lower_bound_position(times, end);
    const std::size_t first = lower_bound_position(times, start);
    if (last < first) {
        throw std::length_error("vector too long");
    }
    return {first, last};
}

template <Polarity polarity>
double oriented(double value) {
    if constexpr (polarity == Polarity::minima) {
        return -value;
    } else {
        return value;
    }
}

template <Polarity polarity>
std::vector<std::size_t> scan_threshold_peaks(std::span<const double> y, double threshold,
                                              std::uint64_t min_spacing) {
    std::vector<std::size_t> accepted;
    for (std::size_t i = 1; i + 1 < y.size(); ++i) {
        const double value = oriented<polarity>(y[i]);
        const bool candidate = value > threshold && value > oriented<polarity>(y[i - 1]) &&
                               value > oriented<polarity>(y[i + 1]);
        if (candidate && (accepted.empty() || i - accepted.back() >= min_spacing)) {
            accepted.push_back(i);
        }
    }
    return accepted;
}

struct WindowSums {
    double sum = 0.0;
    double sum_of_squares = 0.0;
};

WindowSums sum_in_position_order(std::span<const double> x) {
    WindowSums sums;
    for (const double value : x) {
        sums.sum += value;
        sums.sum_of_squares += value * value;
    }
    return sums;
}

bool passes_power_gate(std::span<const double> x, double sum_of_squares, double snr_threshold) {
    // The ratio divides non-negative terms, so it is never below zero (at worst
    // NaN): a threshold that is not positive cannot reject, and the selection
    // behind the baseline, the costliest step of a call, is skipped.
    if (!(snr_threshold > 0.0)) {
        return true;
    }
    const double baseline = find_baseline(x);
    const double ratio = sum_of_squares / (baseline * baseline * static_cast<double>(x.size()));
    return !(snr_threshold > ratio);
}

std::vector<std::size_t> threshold_peaks_of_both_polarities(std::span<const double> x,
                                                            const AnalysisParameters& parameters,
                                                            WindowSums sums) {
    const double count = static_cast<double>(x.size());
    const double mean = sums.sum / count;
    const double variance = sums.sum_of_squares / count - mean * mean;
    const double spread = std::sqrt(variance) * parameters.n_std_dev;
    const std::vector<std::size_t> maxima = find_threshold_peaks(x, spread + mean, parameters.distance);
    const std::vector<std::size_t> minima =
        find_threshold_peaks(x, -(mean - spread), parameters.distance, Polarity::minima);
    // Both lists ascend and no position is both a strict maximum and a strict
    // minimum, so merging gives the sorted union.
    std::vector<std::size_t> peaks(maxima.size() + minima.size());
    std::merge(maxima.begin(), maxima.end(), minima.begin(), minima.end(), peaks.begin());
    return peaks;
}

// The position after the largest absolute step among the steps into
// peak - window + 1 .. peak - 1; the latest one on a tie.
std::optional<std::size_t> steepest_step_before(std::span<const double> x, std::size_t peak,
                                                std::uint64_t window) {
    const std::size_t look_back_start = peak > window ? peak - window : 0;
    std::optional<std::size_t> candidate;
    double best = 0.0;
    for (std::size_t j = look_back_start + 1; j < peak; ++j) {
        const double step = std::fabs(x[j] - x[j - 1]);
        if (step > best || (step == best && candidate)) {
            best = step;
            candidate = j;
        }
    }
    return candidate;
}

// Each point is compared with its immediate predecessor in the list, retained
// or not, through the first window position holding the point's time.
std::vector<std::size_t> spaced_slope_points(std::span<const double> times,
                                             const std::vector<std::size_t>& points,
                                             std::uint64_t min_spacing) {
    std::vector<std::size_t> retained;
    std::size_t previous = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::size_t position = lower_bound_position(times, times[points[i]]);
        if (i == 0 || wrapped_difference(position, previous) >= min_spacing) {
            retained.push_back(points[i]);
        }
        previous = position;
    }
    return retained;
}

void append_samples(std::span<const double> times, std::span<const double> values,
                    const std::vector<std::size_t>& positions, std::vector<double>& out_times,
                    std::vector<double>& out_values) {
    out_times.reserve(positions.size());
    out_values.reserve(positions.size());
    for (const std::size_t position : positions) {
        out_times.push_back(times[position]);
        out_values.push_back(values[position]);
    }
}

}  // namespace

double find_baseline(std::span<const double> values) {
    if (values.empty()) {
        throw std::invalid_argument("find_baseline needs at least one value");
    }
    std::vector<double> working(values.begin(), values.end());
    const auto middle = working.begin() + static_cast<std::ptrdiff_t>(working.size() / 2);
    std::nth_element(working.begin(), middle, working.end());
    return *middle;
}

std::vector<std::size_t> find_threshold_peaks(std::span<const double> y, double threshold,
                                              std::int32_t distance, Polarity polarity) {
    const std::uint64_t min_spacing = sign_extended_unsigned(distance);
    return polarity == Polarity::maxima ? scan_threshold_peaks<Polarity::maxima>(y, threshold, min_spacing)
                                        : scan_threshold_peaks<Polarity::minima>(y, threshold, min_spacing);
}

std::int32_t baseline_window_for(double sampling_rate) {
    const double window = sampling_rate * 0.1;
    // Converting a NaN or out-of-range double to an integer is undefined, so
    // such rates saturate instead: a rate too large for any trace gets the
    // widest look-back, and NaN gets none, as if no rate were known.
    if (std::isnan(window)) {
        return 0;
    }
    if (window >= 2147483648.0) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (window <= -2147483649.0) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(window);
}

TraceFindings analyze_window(std::span<const double> times, std::span<const double> values, double start,
                             double end, const AnalysisParameters& parameters) {
    if (times.size() != values.size()) {
        throw std::runtime_error("Input shapes must match");
    }
    const auto [first, last] = window_bounds(times, start, end);
    const std::span<const double> tau = times.subspan(first, last - first);
    const std::span<const double> x = values.subspan(first, last - first);

    TraceFindings findings;
    if (x.empty()) {
        return findings;
    }
    const WindowSums sums = sum_in_position_order(x);
    if (!passes_power_gate(x, sums.sum_of_squares, parameters.snr_threshold)) {
        return findings;
    }
    const std::vector<std::size_t> peaks = threshold_peaks_of_both_polarities(x, parameters, sums);

    const std::uint64_t look_back = sign_extended_unsigned(parameters.baseline_window);
    std::vector<std::size_t> slope_points;
    for (const std::size_t peak : peaks) {
        if (const auto point = steepest_step_before(x, peak, look_back)) {
            slope_points.push_back(*point);
        }
    }
    append_samples(tau, x, peaks, findings.peak_times, findings.peak_values);
    append_samples(tau, x, spaced_slope_points(tau, slope_points, sign_extended_unsigned(parameters.distance)),
                   findings.slope_times, findings.slope_values);
    return findings;
}

}  // namespace spikeloom
