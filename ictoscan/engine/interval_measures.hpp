// Measures of a channel's intervals and of the channel itself, taken from its
// converted trace while the scan holds it: how large and how busy each
// interval is, a coarse picture of it for viewers, and the noise level of the
// detector's baseline. Pure functions of the trace, the rate, the intervals
// and what the detector learnt; every sum runs in ascending sample order, so
// the values are the same whatever thread or pass computes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#include "ictoscan/detect/detect_events.hpp"
#include "ictoscan/records.hpp"

namespace ictoscan::engine {

// One interval [a, b] (sample positions, inclusive), its duration
// d = end_s - start_s in seconds.
struct IntervalMeasures {
    double peakAbs = 0.0;     // largest |x[k]|, a <= k <= b (unit)
    double lineLength = 0.0;  // (|x[a+1] - x[a]| + ... + |x[b] - x[b-1]|) / d (unit per second); NaN when d = 0
    int64_t spikes = 0;       // spikes the detector confirmed in [a, b] (see countSpikes)
    double spikeRateHz = 0.0;  // spikes / d; NaN when d = 0
};

// The intervals' measures in the order of the result's lists.
struct ChannelMeasures {
    std::vector<IntervalMeasures> seizure;
    std::vector<IntervalMeasures> discharge;
    std::vector<IntervalMeasures> statusEpilepticus;
    bool baselineFound = false;
    // Population standard deviation of the baseline window (unit); NaN without one.
    double noiseLevel = std::numeric_limits<double>::quiet_NaN();
};

// Interval kinds in the order of DetectionResult's lists.
enum class IntervalKind : int { Seizure = 0, Discharge = 1, StatusEpilepticus = 2 };

// Which interval of a scan an envelope shows, and what ranks it.
struct IntervalRef {
    uint64_t channel = 0;  // index in the scan's channel list
    IntervalKind kind = IntervalKind::Seizure;
    uint64_t interval = 0;  // index in the kind's list
    double durationS = 0.0;
    double peakAbs = 0.0;
};

// The trace from 2 s before an interval to 2 s after it (within the
// recording), as the lowest and highest sample of each of m = min(L,
// kEnvelopePairs) consecutive bins of the L samples from firstSample: bin j
// holds samples [firstSample + j * L / m, firstSample + (j + 1) * L / m).
// Single precision: it is drawn, not computed with.
struct Envelope {
    IntervalRef of;
    int64_t firstSample = 0;
    int64_t lastSample = 0;  // inclusive
    std::vector<float> lows;
    std::vector<float> highs;
};

inline constexpr std::size_t kEnvelopePairs = 1000;
inline constexpr double kEnvelopeMarginS = 2.0;

// What a scan measures beyond the intervals.
struct MeasureOptions {
    bool enabled = true;
    std::size_t envelopeLimit = 5000;  // intervals of the whole scan whose envelopes are kept
};

// The sample position of time t[i] = i / samplingRate.
int64_t samplePosition(double time, double samplingRate);

// The detector confirms samples: one spike-and-wave holds from a few to
// hundreds of them, more the higher the rate. Confirmed samples at most
// kSpikeDeadTimeS after the previous one belong to the same spike, so that a
// count of spikes means the same at any rate.
inline constexpr double kSpikeDeadTimeS = 0.05;

// kSpikeDeadTimeS in samples, rounded up.
int64_t spikeDeadSamples(double samplingRate);

// The spikes with a confirmed sample in [first, last]: the interval's first
// confirmed sample, and every later one more than deadSamples after the
// confirmed sample before it.
int64_t countSpikes(std::span<const int32_t> spikePositions, int64_t first, int64_t last, int64_t deadSamples);

IntervalMeasures measureInterval(std::span<const double> trace, double samplingRate, const Interval& interval,
                                 std::span<const int32_t> spikePositions);

// Population standard deviation of trace[first..last], from one pass: the
// mean of the deviations d from the window's first sample and the mean of
// their squares, sqrt(max(0, mean(d * d) - mean(d)^2)). Shifted to a sample
// of the window, the two means stay of the order of the spread, so little
// cancels, and a constant window gives exactly 0; one pass lets a streamed
// scan take it beside the detector's own sums of the window. Each sum runs
// as four partial sums, sample k of the window into sum k mod 4 in
// ascending order, added as (s0 + s1) + (s2 + s3): four chains take a
// quarter of one chain's time.
double windowDeviation(std::span<const double> trace, int64_t first, int64_t last);

ChannelMeasures measureChannel(std::span<const double> trace, double samplingRate, const DetectionResult& result,
                               const ChannelFindings& findings);

Envelope envelopeOf(std::span<const double> trace, double samplingRate, const Interval& interval);

// Keeps the envelopes of at most `limit` intervals of a whole scan: the
// longest first, then the most prominent (largest peakAbs), then in channel,
// kind and interval order. That order is total, so which are kept does not
// depend on the order in which workers offer them. Safe to share between
// threads.
class EnvelopeKeeper {
public:
    explicit EnvelopeKeeper(std::size_t limit) : limit_(limit) {}
    // Whether an interval with these keys would be kept now; an envelope
    // that would not need not be computed.
    bool wouldKeep(const IntervalRef& interval) const;
    void offer(Envelope envelope);
    // The kept envelopes in channel, kind and interval order.
    std::vector<Envelope> take();

private:
    std::size_t limit_;
    mutable std::mutex lock_;
    std::vector<Envelope> heap_;  // the least wanted on top
};

// Offers the envelope of every interval of the channel (the scan's channel
// `channel`) that the keeper would keep.
void offerEnvelopes(std::span<const double> trace, double samplingRate, const DetectionResult& result,
                    const ChannelMeasures& measures, uint64_t channel, EnvelopeKeeper& keeper);

}  // namespace ictoscan::engine
