// The Python module _ictoscan_engine: the bounded-memory scan for the
// companion package. The records are registered module-locally, so they never
// clash with the ictoscan module's classes of the same C++ types.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <vector>

#include "ictoscan/engine/memory_plan.hpp"
#include "ictoscan/engine/scan.hpp"
#include "ictoscan/reader/recording_description.hpp"
#include "ictoscan/reader/recording_error.hpp"

namespace py = pybind11;
using namespace ictoscan;
using namespace ictoscan::engine;

namespace {

// Lists every raw column, 0 to rawColumns - 1, in order; `scan` uses it when no channel list is
// given, and `plan` then counts recording.rawColumns channels, so the two agree.
std::vector<uint64_t> allChannels(const RecordingDescription& recording) {
    std::vector<uint64_t> columns(recording.rawColumns);
    for (uint64_t k = 0; k < columns.size(); ++k) columns[k] = k;
    return columns;
}

// The hook runs on the calling thread, between blocks and while workers run:
// it takes the interpreter lock back to deliver Ctrl-C (a pending signal
// raises here) and to call the caller's progress function. Either raising
// stops the scan, and the Python exception leaves the call unchanged.
ProgressHook pythonHook(std::optional<py::function> callback) {
    // The callback is moved into the hook, so the Python function lives as long as the hook does
    // and is called only through it.
    return [callback = std::move(callback)](const ScanProgress& progress) {
        py::gil_scoped_acquire interpreter;
        // PyErr_CheckSignals runs any pending Python signal handler; when one raises (Ctrl-C gives
        // KeyboardInterrupt), error_already_set carries that Python error through the scan's C++
        // frames back to the caller. It is checked before the callback, so Ctrl-C works even with
        // no progress function.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (callback) (*callback)(progress);
    };
}

// Moves the samples to the heap and lets the array view them: the capsule deletes the vector when
// NumPy frees the array, so no sample is copied and the buffer outlives the C++ call.
py::array_t<double> toArray(std::vector<double>&& values) {
    auto* owned = new std::vector<double>(std::move(values));
    py::capsule release(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>(static_cast<py::ssize_t>(owned->size()), owned->data(), release);
}

// The two failures a caller handles, as Python exception types of their own
// that carry what a caller needs as attributes, so that no message has to be
// parsed: UnreadableRecording (a RuntimeError) with `path`, and
// MemoryLimitTooSmall (a ValueError) with `smallest_limit` in bytes.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> unreadableType;
// Each type object is created once under the interpreter lock and kept for the module's lifetime;
// the translator reads it back with get_stored().
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> tooSmallType;

// Builds the exception from the C++ message and sets the attribute before raising, so Python
// receives an instance that already carries it, not just a type and a message.
void raise(const py::object& type, const std::exception& e, const char* attribute, const py::object& value) {
    py::object error = type(e.what());
    error.attr(attribute) = value;
    PyErr_SetObject(type.ptr(), error.ptr());
}

void registerErrors(py::module_& m) {
    unreadableType.call_once_and_store_result(
        [&] { return py::object(py::exception<UnreadableRecording>(m, "UnreadableRecording", PyExc_RuntimeError)); });
    tooSmallType.call_once_and_store_result(
        [&] { return py::object(py::exception<MemoryLimitTooSmall>(m, "MemoryLimitTooSmall", PyExc_ValueError)); });
    // Any other exception is rethrown past both handlers and reaches pybind11's other translators.
    // MemoryLimitTooSmall derives from std::length_error, which pybind11 would otherwise raise as
    // a plain ValueError with no `smallest_limit`.
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            // A null exception_ptr has nothing to translate.
            if (failure) std::rethrow_exception(failure);
        } catch (const UnreadableRecording& e) {
            raise(unreadableType.get_stored(), e, "path", py::str(e.path()));
        } catch (const MemoryLimitTooSmall& e) {
            raise(tooSmallType.get_stored(), e, "smallest_limit", py::int_(e.smallestLimit()));
        }
    });
}

}  // namespace

PYBIND11_MODULE(_ictoscan_engine, m) {
    m.doc() = "Bounded-memory scans of recordings (private: use ictoscan_tools.scanning)";
    registerErrors(m);

    // module_local keeps these registrations private to this module, so importing ictoscan as well
    // does not register the same C++ types twice.
    py::class_<DetectionResult>(m, "DetectionResult", py::module_local())
        .def_readonly("SzTimes", &DetectionResult::SzTimes)
        .def_readonly("DischargeTimes", &DetectionResult::DischargeTimes)
        .def_readonly("SETimes", &DetectionResult::SETimes);
    py::class_<IntervalMeasures>(m, "IntervalMeasures", py::module_local())
        .def_readonly("peak_abs", &IntervalMeasures::peakAbs)
        .def_readonly("line_length", &IntervalMeasures::lineLength)
        .def_readonly("spikes", &IntervalMeasures::spikes)
        .def_readonly("spike_rate_hz", &IntervalMeasures::spikeRateHz);
    // The lists keep DetectionResult's attribute names, so measures[k] belongs to the interval at
    // index k of the same-named list.
    py::class_<ChannelMeasures>(m, "ChannelMeasures", py::module_local())
        .def_readonly("SzTimes", &ChannelMeasures::seizure)
        .def_readonly("DischargeTimes", &ChannelMeasures::discharge)
        .def_readonly("SETimes", &ChannelMeasures::statusEpilepticus)
        .def_readonly("baseline_found", &ChannelMeasures::baselineFound)
        .def_readonly("noise_level", &ChannelMeasures::noiseLevel);
    // Kind is exposed as its integer, in DetectionResult's list order: 0 SzTimes, 1
    // DischargeTimes, 2 SETimes.
    py::class_<Envelope>(m, "Envelope", py::module_local())
        .def_property_readonly("kind", [](const Envelope& e) { return static_cast<int>(e.of.kind); })
        .def_property_readonly("interval", [](const Envelope& e) { return e.of.interval; })
        .def_readonly("first_sample", &Envelope::firstSample)
        .def_readonly("last_sample", &Envelope::lastSample)
        .def_property_readonly("lows", [](const Envelope& e) { return py::array_t<float>(e.lows.size(), e.lows.data()); })
        .def_property_readonly("highs",
                               [](const Envelope& e) { return py::array_t<float>(e.highs.size(), e.highs.data()); });
    py::class_<ChannelEvents>(m, "ChannelEvents", py::module_local())
        .def_readonly("Row", &ChannelEvents::Row)
        .def_readonly("Col", &ChannelEvents::Col)
        .def_readonly("result", &ChannelEvents::result)
        .def_readonly("measures", &ChannelEvents::measures)
        .def_readonly("envelopes", &ChannelEvents::envelopes);
    py::class_<ScanProgress>(m, "ScanProgress", py::module_local())
        .def_readonly("channels_done", &ScanProgress::channelsDone)
        .def_readonly("channels_total", &ScanProgress::channelsTotal)
        .def_readonly("bytes_read", &ScanProgress::bytesRead)
        .def_readonly("bytes_total", &ScanProgress::bytesTotal)
        .def_readonly("pass_", &ScanProgress::pass)
        .def_readonly("passes", &ScanProgress::passes);
    py::class_<MemoryPlan>(m, "MemoryPlan", py::module_local())
        .def_readonly("workers", &MemoryPlan::workers)
        .def_readonly("channels_per_pass", &MemoryPlan::channelsPerPass)
        .def_readonly("passes", &MemoryPlan::passes)
        .def_readonly("lanes", &MemoryPlan::lanes)
        .def_readonly("block_frames", &MemoryPlan::blockFrames)
        .def_readonly("bytes", &MemoryPlan::bytes)
        .def_readonly("streamed", &MemoryPlan::streamed)
        .def_readonly("stretch", &MemoryPlan::stretch);
    py::class_<RecordingDescription>(m, "Recording", py::module_local())
        .def_readonly("path", &RecordingDescription::path)
        .def_readonly("well", &RecordingDescription::well)
        .def_property_readonly("rows", [](const RecordingDescription& r) { return r.channels.rows; })
        .def_property_readonly("cols", [](const RecordingDescription& r) { return r.channels.cols; })
        .def_readonly("sampling_rate", &RecordingDescription::samplingRate)
        .def_readonly("frames", &RecordingDescription::frameCount)
        .def_readonly("unit", &RecordingDescription::unit)
        .def_readonly("calibration", &RecordingDescription::calibration)
        .def_readonly("raw_columns", &RecordingDescription::rawColumns)
        .def_readonly("notes", &RecordingDescription::notes);

    // The path is converted to a C++ string first; reading the description
    // touches no Python object, so the lock is released while HDF5 works.
    m.def("describe", &describeRecording, py::arg("path"), py::call_guard<py::gil_scoped_release>());
    m.def("describe_all", &describeRecordings, py::arg("path"), py::arg("grid_columns") = 64,
          py::call_guard<py::gil_scoped_release>());

    // Unlike describe, this holds the interpreter lock while it runs.
    m.def("detection_problem", &detectionProblem, py::arg("recording"));

    m.def(
        "plan",
        [](const RecordingDescription& recording, std::optional<std::vector<uint64_t>> channels, uint64_t memoryLimit,
           unsigned threads) {
            // Only the number of channels is passed to planScan; None means every raw column, as
            // in `scan`.
            return planScan(recording, channels ? channels->size() : recording.rawColumns, memoryLimit, threads);
        },
        py::arg("recording"), py::arg("channels"), py::arg("memory_limit"), py::arg("threads") = 0);

    // Arguments are converted before the lock is released; the workers never
    // touch Python, and only the hook takes the lock back, on this thread.
    m.def(
        "scan",
        [](const RecordingDescription& recording, std::optional<std::vector<uint64_t>> channels, const MemoryPlan& plan,
           std::optional<py::function> progress, bool analyse, bool measure, size_t envelopeLimit) {
            // Both are built while the lock is still held. Locals are destroyed in reverse order,
            // so `released` takes the lock back before the hook and its Python function are
            // destroyed.
            const std::vector<uint64_t> columns = channels ? std::move(*channels) : allChannels(recording);
            const ProgressHook hook = pythonHook(std::move(progress));
            py::gil_scoped_release released;
            // The returned C++ result is converted to Python objects only after the lambda
            // returns, when the lock is held again.
            return scanRecording(recording, columns, plan, hook, analyse, {measure, envelopeLimit});
        },
        py::arg("recording"), py::arg("channels"), py::arg("plan"), py::arg("progress") = py::none(),
        py::arg("analyse") = true, py::arg("measure") = true, py::arg("envelope_limit") = MeasureOptions{}.envelopeLimit);

    m.def(
        "read_traces",
        [](const RecordingDescription& recording, std::vector<uint64_t> channels, std::optional<py::function> progress) {
            const ProgressHook hook = pythonHook(std::move(progress));
            // The read runs in an inner scope without the lock; the lock is taken back before any
            // Python list or array is built.
            std::vector<std::vector<double>> traces;
            {
                py::gil_scoped_release released;
                traces = readTraces(recording, channels, hook);
            }
            py::list arrays;
            // Each trace is moved into its own array, so after this the vectors in `traces` are
            // empty.
            for (auto& trace : traces) arrays.append(toArray(std::move(trace)));
            return arrays;
        },
        py::arg("recording"), py::arg("channels"), py::arg("progress") = py::none());
}
