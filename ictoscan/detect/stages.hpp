// Stages of the per-channel detector, in pipeline order: the readable
// definition of each step. The fused kernel (detect_kernel.hpp) computes the
// same values in fewer passes and reuses the stages where no pass is saved;
// the tests hold every stage, and the stages chained, against the kernel.
//
// Positions are 32-bit signed sample indices: the caller guarantees that the
// channel holds at most INT32_MAX samples. Times are t[i] = i / samplingRate.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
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

// Sample times t[i]: the caller's list, or i / samplingRate worked out where
// one is needed, so that a channel needs no list of its own.
class SampleTimes {
public:
    SampleTimes(std::span<const double> list) : list_(list), size_(list.size()) {}
    SampleTimes(const std::vector<double>& list) : SampleTimes(std::span<const double>(list)) {}
    SampleTimes(std::size_t size, double samplingRate) : size_(size), rate_(samplingRate), computed_(true) {}

    std::size_t size() const { return size_; }
    double operator[](std::size_t i) const {
        return computed_ ? static_cast<double>(static_cast<uint64_t>(i)) / rate_ : list_[i];
    }
    // First index in [from, to) whose time is not below `value`, `to` when
    // there is none; the times ascend.
    std::size_t lowerBound(std::size_t from, std::size_t to, double value) const;

private:
    std::span<const double> list_;
    std::size_t size_;
    double rate_ = 0.0;
    bool computed_ = false;
};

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

constexpr double kNoPeak = -std::numeric_limits<double>::infinity();

// x[i] when it is a strict local maximum, kNoPeak otherwise (NaN included).
inline double localPeakAt(const double* x, std::size_t i) {
    const double value = x[i];
    return (value > x[i - 1]) & (value > x[i + 1]) ? value : kNoPeak;
}

// The larger, as a compare and a select that vectorise.
inline double largerOf(double a, double b) { return a < b ? b : a; }

// Largest strict local maximum at positions 1 .. size-2, minus infinity when
// there is none. A window holds a peak at or above a threshold exactly when
// this value is. A flat top is no peak; NaN is never a peak and never beaten.
double largestLocalPeak(std::span<const double> window);

// The two-minute windows the baseline search tries: `count` windows of
// `length` samples whose starts are `step` apart from `firstStart` on.
struct CandidateWindows {
    int64_t firstStart;
    int64_t step;
    int64_t count;
    int64_t length;
};

// nullopt when the recording offers no window at all (too short, or an
// unusable rate). lastTime is the time of the last sample.
std::optional<CandidateWindows> candidateWindows(std::size_t sampleCount, double lastTime, double samplingRate);

// The largest local peak at positions [from, to) of the channel.
using PiecePeak = std::function<double(std::size_t from, std::size_t to)>;

// The smallest, over all candidate windows, of the largest local peak inside
// the window. The interiors are cut into pieces whose largest peaks make up
// every window's; piecePeak is asked for each piece once, in ascending order,
// and the pieces follow each other without gap or overlap.
double lowestWindowPeak(const CandidateWindows& windows, const PiecePeak& piecePeak);

// The largest local peaks at positions [from, to) of several channels of the
// same length, peaks[c] for channel c.
using PiecePeaks = std::function<void(std::size_t from, std::size_t to, std::span<double> peaks)>;

// lowestWindowPeak of lowest.size() channels side by side: each piece is asked
// for once, for all of them.
void lowestWindowPeaks(const CandidateWindows& windows, const PiecePeaks& piecePeaks, std::span<double> lowest);

// The first window of the first pass whose threshold (the channel's mean
// absolute amplitude plus a rising multiple of its spread) lies above
// lowestPeak: that pass is the first to find a quiet window.
SampleWindow firstQuietWindow(std::span<const double> samples, const CandidateWindows& windows,
                              AbsoluteStats channelStats, double lowestPeak);

// The same window from the largest local peaks of the search's pieces, where
// the samples themselves are no longer at hand.
SampleWindow firstQuietWindow(const PiecePeaks& piecePeaks, const CandidateWindows& windows,
                              AbsoluteStats channelStats, double lowestPeak);

// The first quiet two-minute window, searching from 15 s on in steps of one
// second and raising the peak threshold pass after pass. nullopt when the
// recording offers no window at all (too short, or an unusable rate).
std::optional<SampleWindow> findBaselineWindow(std::span<const double> samples,
                                               std::span<const double> times,
                                               double samplingRate);

// Sum and sum of squares of one moving-variance window, in the one order every
// part of the detector updates them. Value is a double, or two channels'
// windows side by side (kernel::LanePair).
template <typename Value>
struct BasicRunningSums {
    Value sum{};
    Value squares{};

    void add(Value value) {
        sum = sum + value;
        squares = squares + value * value;
    }
    // The window moves on by one sample; the leaving one is taken out first.
    void slide(Value leaving, Value entering) {
        sum = sum - leaving + entering;
        squares = squares - leaving * leaving + entering * entering;
    }
    // Population variance of `count` samples; NaN and rounding residue below
    // zero read as 0 (0 < d ? d : 0).
    Value variance(Value count) const {
        const Value mean = sum / count;
        const Value d = squares / count - mean * mean;
        return largerOf(Value{}, d);
    }
};
using RunningSums = BasicRunningSums<double>;

// Population variance of every run of `window` consecutive samples, from
// running sums. `out` holds one value per run: samples.size() - window + 1.
void movingVariance(std::span<const double> samples, int32_t window, std::span<double> out);

// Track position of the first moving variance: the sample just before the
// first window's centre time. Requires times.size() > halfWindow.
std::size_t trackOffset(SampleTimes times, int32_t halfWindow);

// One value per sample: the moving variance of the `varianceWindow` samples
// around it, 0 within about a half window of either end.
std::vector<double> varianceTrack(std::span<const double> samples, SampleTimes times, int32_t varianceWindow);

// Track positions [first, last).
struct TrackRange {
    std::size_t first;
    std::size_t last;
};

// The positions of the moving variances whose centre times fall in
// [t[baseline.first], t[baseline.last]).
TrackRange baselineVarianceRange(SampleTimes times, int32_t halfWindow, SampleWindow baseline);

// The same moving variances as a slice of a stored track.
std::span<const double> baselineVariances(std::span<const double> track, SampleTimes times,
                                          int32_t halfWindow, SampleWindow baseline);

// Mean of the baseline variances plus six times their root mean square
// deviation from the first one, both sums running in the variances' order;
// NaN when there are none. Value as for BasicRunningSums.
template <typename Value>
struct BasicVarianceThresholdSums {
    Value reference{};
    Value spread{};
    Value sum{};
    std::size_t count = 0;

    void add(Value variance) {
        if (count == 0) reference = variance;
        spread = spread + (variance - reference) * (variance - reference);
        sum = sum + variance;
        ++count;
    }
    double threshold() const
        requires std::same_as<Value, double>
    {
        if (count == 0) return std::numeric_limits<double>::quiet_NaN();
        const auto values = static_cast<double>(count);
        return 6.0 * std::sqrt(spread / values) + sum / values;
    }
};
using VarianceThresholdSums = BasicVarianceThresholdSums<double>;
double varianceThreshold(std::span<const double> baselineVars);

// The values of the variance track, either stored or worked out on demand.
class TrackValues {
public:
    // visit(position, values): the values at position, position + 1, ...;
    // consecutive batches that cover a range in order.
    using Visit = std::function<void(std::size_t position, std::span<const double> values)>;

    virtual ~TrackValues() = default;
    virtual void forEach(std::size_t first, std::size_t last, const Visit& visit) const = 0;
};

class StoredTrack final : public TrackValues {
public:
    StoredTrack(std::span<const double> values) : values_(values) {}
    StoredTrack(const std::vector<double>& values) : values_(values) {}
    void forEach(std::size_t first, std::size_t last, const Visit& visit) const override {
        visit(first, values_.subspan(first, last - first));
    }

private:
    std::span<const double> values_;
};

// Large amplitudes are rare: the spike search passes over every stretch of
// kStretchLength samples (from the first on) whose largest |x| is not above
// the threshold, and asks the track only for the others.
constexpr std::size_t kStretchLength = 512;

// The largest |x| of each stretch, NaN passed over: a stretch holds a sample
// above a threshold exactly when this is above it.
std::vector<double> stretchAmplitudes(std::span<const double> samples);

// Marks the positions past the first-second limit whose absolute sample
// exceeds spikeThreshold and whose track value exceeds varianceThreshold.
BitVector confirmSpikes(std::span<const double> samples, const TrackValues& track,
                        std::span<const double> stretchAmplitudes, double spikeThreshold, double varianceThreshold,
                        double firstSecondLimit);

// Every sample between two consecutive spikes at most `gap` apart, both ends
// included.
BitVector linkSpikes(const BitVector& spikes, int32_t gap);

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
EventMasks buildEventMasks(const BitVector& spikes, const WorkingLengths& lengths);

// One interval {t[a], t[b], mean of track[a..b]} per maximal run [a, b].
IntervalList maskToIntervals(const BitVector& mask, const TrackValues& track, SampleTimes times);

}  // namespace ictoscan
