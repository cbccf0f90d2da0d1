// Per-channel detector of seizure, discharge and status-epilepticus intervals.
#pragma once

#include <vector>

#include "ictoscan/records.hpp"

namespace ictoscan {

// Pure and re-entrant: samples are taken by value and worked on in place;
// times must be t[i] = i / samplingRate. Returns the empty result when
// doAnalysis is false or nothing can be detected.
DetectionResult detectEvents(std::vector<double> samples, double samplingRate,
                             const std::vector<double>& times, bool doAnalysis);

}  // namespace ictoscan
