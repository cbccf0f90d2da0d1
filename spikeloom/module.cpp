/*
 * Exposes trace analysis to Python as the class Spikeloom. The constructor keeps the time vector
 * and the parameters, and derives baseline_window once from sampling_rate. Each analyze_signal
 * call checks that both arrays are one-dimensional, views them as spans through SampleSpan, runs
 * analyze_window and turns the four result vectors into new float64 arrays returned as a tuple.
 * The fields can be read and written from Python, and every call reads them afresh; assigning
 * sampling_rate later leaves baseline_window unchanged.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "spikeloom/analysis.hpp"

namespace py = pybind11;

namespace spikeloom {

// Forced casting without a contiguity flag: a float64 ndarray (strided views
// included) is taken as it is, anything else is converted once.
using Float64Array = py::array_t<double, py::array::forcecast>;
using Float64Result = py::array_t<double>;

namespace {

// A one-dimensional array as a span of doubles: read in place when its elements
// are contiguous and aligned, otherwise packed once into owned storage.
class SampleSpan {
public:
    // Only shape(0) is read, so callers must check the dimension count first. The data is used in
    // place when it is aligned and either has fewer than two elements, whose stride is never
    // followed, or has a stride of exactly sizeof(double). A view such as a[::2] has a stride of
    // 16 bytes and is packed.
    explicit SampleSpan(const Float64Array& array) {
        const auto count = static_cast<std::size_t>(array.shape(0));
        const double* data = array.data();
        const bool aligned = reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0;
        if (aligned && (count < 2 || array.strides(0) == sizeof(double))) {
            values_ = std::span<const double>(data, count);
            return;
        }
        packed_.reserve(count);
        const auto* bytes = reinterpret_cast<const char*>(data);
        for (py::ssize_t i = 0; i < array.shape(0); ++i) {
            double value;
            // memcpy reads each element without needing double alignment, and i times the stride
            // also covers negative strides.
            std::memcpy(&value, bytes + i * array.strides(0), sizeof value);
            packed_.push_back(value);
        }
        values_ = packed_;
    }
    // values_ may point into packed_, so a copy would keep a span into the source object's vector.
    SampleSpan(const SampleSpan&) = delete;
    SampleSpan& operator=(const SampleSpan&) = delete;

    std::span<const double> values() const { return values_; }

private:
    std::vector<double> packed_;
    std::span<const double> values_;
};

// With no base object given, pybind11 copies the data, so the array outlives the vector.
Float64Result new_array(const std::vector<double>& values) {
    return Float64Result(static_cast<py::ssize_t>(values.size()), values.data());
}

}  // namespace

class Spikeloom {
public:
    using Findings = std::tuple<Float64Result, Float64Result, Float64Result, Float64Result>;

    Spikeloom(Float64Array time_vector, double n_std_dev, std::int32_t distance, double slope_threshold,
              double sampling_rate)
        : time_vector(std::move(time_vector)),
          n_std_dev(n_std_dev),
          distance(distance),
          slope_threshold(slope_threshold),
          sampling_rate(sampling_rate),
          baseline_window(baseline_window_for(sampling_rate)),
          snr_threshold(35.0) {}

    Findings analyze_signal(Float64Array signal, double start, double end) const {
        if (time_vector.ndim() != 1 || signal.ndim() != 1) {
            throw std::runtime_error("Number of dimensions must be one");
        }
        // Both views end with this call, after analyze_window has produced findings held in their
        // own vectors.
        const SampleSpan times(time_vector);
        const SampleSpan values(signal);
        const AnalysisParameters parameters{n_std_dev, distance, baseline_window, snr_threshold};
        const TraceFindings findings = analyze_window(times.values(), values.values(), start, end, parameters);
        return {new_array(findings.peak_times), new_array(findings.peak_values), new_array(findings.slope_times),
                new_array(findings.slope_values)};
    }

    // An empty list raises ValueError in Python, because pybind11 turns std::invalid_argument into
    // it.
    static double find_baseline(const std::vector<double>& values) { return spikeloom::find_baseline(values); }

    Float64Array time_vector;
    double n_std_dev;
    std::int32_t distance;
    double slope_threshold;
    double sampling_rate;
    std::int32_t baseline_window;
    double snr_threshold;
};

}  // namespace spikeloom

PYBIND11_MODULE(spikeloom, module) {
    using spikeloom::Spikeloom;
    py::class_<Spikeloom>(module, "Spikeloom")
        .def(py::init<spikeloom::Float64Array, double, std::int32_t, double, double>(), py::arg("time_vector"),
             py::arg("n_std_dev") = 3, py::arg("distance") = 50, py::arg("slope_threshold") = 2,
             py::arg("sampling_rate") = 100)
        .def("analyze_signal", &Spikeloom::analyze_signal)
        .def_static("find_baseline", &Spikeloom::find_baseline)
        .def_readwrite("n_std_dev", &Spikeloom::n_std_dev)
        .def_readwrite("distance", &Spikeloom::distance)
        .def_readwrite("slope_threshold", &Spikeloom::slope_threshold)
        .def_readwrite("sampling_rate", &Spikeloom::sampling_rate)
        .def_readwrite("baseline_window", &Spikeloom::baseline_window)
        .def_readwrite("snr_threshold", &Spikeloom::snr_threshold);
}
