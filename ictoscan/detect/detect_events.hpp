// Per-channel detector of seizure, discharge and status-epilepticus intervals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ictoscan/records.hpp"

namespace ictoscan {

template <typename Value>
struct BasicRunningSums;
using RunningSums = BasicRunningSums<double>;

// The most channels detectChannels runs side by side on one thread. Every sum
// of the detector is a chain in a fixed order that waits on itself; channels
// side by side give the processor independent chains to run in the meantime,
// each still in its own order, so each channel's intervals stay the ones it
// gets alone.
inline constexpr std::size_t kDetectorLanes = 4;

// Pure and re-entrant; times must be t[i] = i / samplingRate. Returns the
// empty result when doAnalysis is false or nothing can be detected. The
// samples are only read (the by-value parameter is kept for existing callers).
DetectionResult detectEvents(std::vector<double> samples, double samplingRate,
                             const std::vector<double>& times, bool doAnalysis);

// What the detector learns of a channel on the way to its intervals, for
// measures taken afterwards on the same trace.
struct ChannelFindings {
    // The quiet window [baselineFirst, baselineLast] (inclusive sample
    // positions) its thresholds come from; none in a recording too short for
    // one or at an unusable rate.
    bool baselineFound = false;
    int32_t baselineFirst = 0;
    int32_t baselineLast = 0;
    // The confirmed spike positions, ascending.
    std::vector<int32_t> spikes;
};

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
    friend std::vector<DetectionResult> detectChannels(std::span<const std::span<const double>>, double,
                                                       DetectorWorkspace&, std::span<ChannelFindings>);
    // Per channel side by side, per stretch of it: the moving variance's
    // running sums, from which the detector works out its variance track where
    // it reads it, and the largest amplitude.
    std::array<std::vector<RunningSums>, kDetectorLanes> checkpoints_;
    std::array<std::vector<double>, kDetectorLanes> amplitudes_;
};

// The same intervals, bit for bit, as detectEvents(samples, samplingRate, t,
// true) with t[i] = i / samplingRate; the samples are only read.
DetectionResult detectChannel(std::span<const double> samples, double samplingRate, DetectorWorkspace& workspace);

// detectChannel's result for each channel, in the channels' order: channels of
// the same length that follow each other run side by side, up to
// kDetectorLanes at a time, which is faster than one after another.
std::vector<DetectionResult> detectChannels(std::span<const std::span<const double>> channels, double samplingRate,
                                            DetectorWorkspace& workspace);

// detectChannels, and what it learnt of each channel in findings[c] (one per
// channel).
std::vector<DetectionResult> detectChannels(std::span<const std::span<const double>> channels, double samplingRate,
                                            DetectorWorkspace& workspace, std::span<ChannelFindings> findings);

// Upper bound of the heap, in bytes, that detectChannel holds at its peak for
// a channel of sampleCount samples (detectChannels, for `sideBySide` such
// channels at a time), the workspace's buffers included; the caller's samples
// and the returned intervals are not counted. Memory budgets of whole scans
// are planned with it.
std::size_t detectorWorkingBytes(std::size_t sampleCount, std::size_t sideBySide = 1);

}  // namespace ictoscan
