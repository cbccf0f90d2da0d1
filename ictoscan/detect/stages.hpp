// Stages of the per-channel detector, in pipeline order. detectEvents chains
// them; they are declared here so that each can be exercised on its own.
//
// Positions are 32-bit signed sample indices: the caller guarantees that the
// channel holds at most INT32_MAX samples. Times are t[i] = i / samplingRate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ictoscan/detect/bit_vector.hpp"
#include "ictoscan/records.hpp"

namespace ictoscan {

// Ascending sample positions (candidate starts, peaks, spikes).
using Positions = std::vector<int32_t>;

// Every length of the detector in samples, derived from the sampling rate.
// Some are rounded up and some truncated; each keeps its own rounding.
struct WorkingLengths {
    int32_t firstStart;      // first candidate start of the baseline window (15 s)
    int32_t startStep;       // distance between candidate starts (1 s)
    int32_t baselineLength;  // length of a baseline window (2 min)
    int32_t varianceWindow;  // window of the moving variance (2 s), always even
    int32_t halfWindow;
    double firstSecondLimit;   // spikes at positions not above it are dropped
    int32_t dischargeGap;      // farthest two spikes linked into a discharge
    int32_t seizureMinLength;  // shortest discharge run that is a seizure
    int32_t extensionReach;    // how far a seizure looks ahead for more discharge
    int32_t seGap;             // farthest two spikes linked for status epilepticus
    int32_t seMinLength;       // shortest linked run that is status epilepticus

    bool operator==(const WorkingLengths&) const = default;
};

// nullopt when the rate is not finite, is below 1 Hz, or gives a length that
// does not fit 32 bits: converting such a value would be undefined.
std::optional<WorkingLengths> workingLengths(double samplingRate);

// Inclusive sample positions first < last.
struct SampleWindow {
    int32_t first;
    int32_t last;

    bool operator==(const SampleWindow&) const = default;
};

// Mean and population standard deviation of the absolute values, both sums in
// ascending order from 0.0.
struct AbsoluteStats {
    double mean;
    double sd;
};
AbsoluteStats absoluteStats(std::span<const double> values);

// Largest strict local maximum at positions 1 .. size-2, minus infinity when
// there is none. A window holds a peak at or above a threshold exactly when
// this value is. A flat top is no peak; NaN is never a peak and never beaten.
double largestLocalPeak(std::span<const double> window);

// The first quiet two-minute window, searching from 15 s on in steps of one
// second and raising the peak threshold pass after pass. nullopt when the
// recording offers no window at all (too short, or an unusable rate).
std::optional<SampleWindow> findBaselineWindow(std::span<const double> samples,
                                               std::span<const double> times,
                                               double samplingRate);

// Population variance of every run of `window` consecutive samples, from
// running sums; negative rounding residue reads as 0. `out` holds one value
// per run: samples.size() - window + 1 of them.
void movingVariance(std::span<const double> samples, int32_t window, std::span<double> out);

// One value per sample: the moving variance of the `varianceWindow` samples
// around it, 0 within about a half window of either end. The moving variances
// are written into the track directly rather than kept apart.
std::vector<double> varianceTrack(std::span<const double> samples, std::span<const double> times,
                                  int32_t varianceWindow);

// The moving variances whose centre times fall in [t[first], t[last]), as a
// slice of the track.
std::span<const double> baselineVariances(std::span<const double> track, std::span<const double> times,
                                          int32_t halfWindow, SampleWindow baseline);

// Mean of the baseline variances plus six times their root mean square
// deviation from the first one; NaN when there are none.
double varianceThreshold(std::span<const double> baselineVars);

// Positions past the first-second limit whose absolute sample exceeds
// spikeThreshold and whose track value exceeds varianceThreshold.
Positions confirmSpikes(std::span<const double> samples, std::span<const double> track,
                        double spikeThreshold, double varianceThreshold,
                        double firstSecondLimit);

// Every sample between two consecutive spikes at most `gap` apart, both ends
// included.
BitVector linkSpikes(const Positions& spikes, int32_t gap, std::size_t size);

// The runs of at least minLength set bits that end before the last sample.
BitVector keepLongRuns(const BitVector& mask, int32_t minLength);

// Last position of every run of the mask that ends before the last sample.
Positions seizureEnds(const BitVector& seizureMask);

// From each end (at least 1, inside the discharge mask), everything from the
// sample before it to the farthest discharge sample reachable in hops of at
// most extensionReach.
BitVector extendSeizures(const Positions& ends, const BitVector& dischargeMask,
                         int32_t extensionReach);

// The three disjoint event masks of one channel.
struct EventMasks {
    BitVector seizure;
    BitVector discharge;
    BitVector statusEpilepticus;
};
EventMasks buildEventMasks(const Positions& spikes, std::size_t size,
                           const WorkingLengths& lengths);

// One interval {t[a], t[b], mean of track[a..b]} per maximal run [a, b].
IntervalList maskToIntervals(const BitVector& mask, std::span<const double> track,
                             std::span<const double> times);

}  // namespace ictoscan
