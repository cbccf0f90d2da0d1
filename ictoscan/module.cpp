// The Python module ictoscan: the two result records and processAllChannels.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ictoscan/driver.hpp"

namespace py = pybind11;
using ictoscan::ChannelDetectionResult;
using ictoscan::DetectionResult;

PYBIND11_MODULE(ictoscan, m) {
    // Neither record has a constructor: instances come from processAllChannels.
    py::class_<DetectionResult>(m, "DetectionResult")
        .def_readwrite("SzTimes", &DetectionResult::SzTimes)
        .def_readwrite("DischargeTimes", &DetectionResult::DischargeTimes)
        .def_readwrite("SETimes", &DetectionResult::SETimes);

    py::class_<ChannelDetectionResult>(m, "ChannelDetectionResult")
        .def_readwrite("Row", &ChannelDetectionResult::Row)
        .def_readwrite("Col", &ChannelDetectionResult::Col)
        .def_readwrite("signal", &ChannelDetectionResult::signal)
        .def_readwrite("result", &ChannelDetectionResult::result);

    // The arguments are converted to C++ strings and a bool before the lock is
    // released, and the driver touches no Python object, so the whole run can
    // go without the interpreter lock; the result list is built after it is
    // taken back.
    m.def("processAllChannels", &ictoscan::processAllChannels, "Process all channels in the given file",
          py::arg("filename"), py::arg("do_analysis") = true, py::arg("temp_data_path"),
          py::call_guard<py::gil_scoped_release>());
}
