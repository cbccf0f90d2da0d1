// Per-channel detector of seizure, discharge and status-epilepticus intervals.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "ictoscan/records.hpp"

namespace ictoscan {

struct RunningSums;

// Pure and re-entrant; times must be t[i] = i / samplingRate. Returns the
// empty result when doAnalysis is false or nothing can be detected. The
// samples are only read (the by-value parameter is kept for existing callers).
DetectionResult detectEvents(std::vector<double> samples, double samplingRate,
                             const std::vector<double>& times, bool doAnalysis);

// Working storage that one thread reuses from channel to channel, so that a
// scan of many channels allocates and faults its pages in once rather than
// once per channel. Not shared between threads.
class DetectorWorkspace {
public:
    DetectorWorkspace();
    ~DetectorWorkspace();
    DetectorWorkspace(const DetectorWorkspace&) = delete;
    DetectorWorkspace& operator=(const DetectorWorkspace&) = delete;

private:
    friend DetectionResult detectChannel(std::span<const double>, double, DetectorWorkspace&);
    // Per stretch of the channel: the moving variance's running sums, from
    // which the detector works out its variance track where it reads it, and
    // the largest amplitude.
    std::vector<RunningSums> checkpoints_;
    std::vector<double> amplitudes_;
};

// The same intervals, bit for bit, as detectEvents(samples, samplingRate, t,
// true) with t[i] = i / samplingRate; the samples are only read.
DetectionResult detectChannel(std::span<const double> samples, double samplingRate, DetectorWorkspace& workspace);

// Upper bound of the heap, in bytes, that detectChannel holds at its peak for
// a channel of sampleCount samples, the workspace's buffers included; the
// caller's samples and the returned intervals are not counted. Memory budgets
// of whole scans are planned with it.
std::size_t detectorWorkingBytes(std::size_t sampleCount);

}  // namespace ictoscan
