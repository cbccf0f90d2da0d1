/*
 * Measures a channel's detected intervals on its trace. Each interval's times map back to clamped
 * sample positions, and one pass over them finds the peak absolute value and the line length. The
 * sorted spike positions give a spike count and rate, and the baseline window's standard deviation
 * serves as the channel's noise level. Envelopes, which are low and high pairs per bin around an
 * interval, are built only for intervals an EnvelopeKeeper would keep. The keeper holds the most
 * wanted ones across threads under its lock and hands them out sorted by channel, kind and
 * interval.
 */
#include "ictoscan/engine/interval_measures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>

namespace ictoscan::engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sample positions [first, last] of an interval of a trace of n samples.
struct SampleSpan {
    int64_t first;
    int64_t last;
};

SampleSpan spanOf(const Interval& interval, double samplingRate, std::size_t n) {
    const auto last = static_cast<int64_t>(n) - 1;
    return {std::clamp<int64_t>(samplePosition(interval[0], samplingRate), 0, last),
            std::clamp<int64_t>(samplePosition(interval[1], samplingRate), 0, last)};
}

// One measure per interval, in the intervals' order, so measures[j] belongs to intervals[j], as
// offerEnvelopes expects.
std::vector<IntervalMeasures> measureList(std::span<const double> trace, double samplingRate,
                                          const IntervalList& intervals, std::span<const int32_t> spikes) {
    std::vector<IntervalMeasures> measures;
    measures.reserve(intervals.size());
    for (const Interval& interval : intervals)
        measures.push_back(measureInterval(trace, samplingRate, interval, spikes));
    return measures;
}

// a is wanted before b: longer, then more prominent, then earlier in channel,
// kind and interval order.
bool moreWanted(const IntervalRef& a, const IntervalRef& b) {
    // Negating the duration and the peak makes longer and larger intervals compare smaller, so
    // they come first: 12 s goes before 8 s. Channel, kind and interval index break the remaining
    // ties, so two different intervals never compare equal.
    return std::make_tuple(-a.durationS, -a.peakAbs, a.channel, static_cast<int>(a.kind), a.interval) <
           std::make_tuple(-b.durationS, -b.peakAbs, b.channel, static_cast<int>(b.kind), b.interval);
}

bool moreWantedEnvelope(const Envelope& a, const Envelope& b) { return moreWanted(a.of, b.of); }

// The sum of term(values[k]) as four partial sums, term k into sum k mod 4
// in ascending k, added as (s0 + s1) + (s2 + s3): four independent chains
// instead of one, a fixed order all the same.
template <typename Term>
double interleavedSum(std::span<const double> values, Term term) {
    std::array<double, 4> sums{};
    std::size_t k = 0;
    for (; k + 4 <= values.size(); k += 4)
        for (std::size_t j = 0; j < 4; ++j) sums[j] += term(values[k + j]);
    // Fewer than four values remain here; they go to sums 0, 1 and 2 in turn, as if the loop above
    // had run on.
    for (std::size_t j = 0; k < values.size(); ++k, ++j) sums[j] += term(values[k]);
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

}  // namespace

int64_t samplePosition(double time, double samplingRate) {
    // t[i] = i / rate is within half an ulp of i, so the nearest whole number
    // is i; the neighbours are checked for rates where it is not.
    const int64_t guess = std::llround(time * samplingRate);
    for (const int64_t i : {guess, guess - 1, guess + 1})
        if (static_cast<double>(i) / samplingRate == time) return i;
    // A time that matches no i / rate exactly goes to the nearest position.
    return guess;
}

int64_t spikeDeadSamples(double samplingRate) {
    return static_cast<int64_t>(std::ceil(kSpikeDeadTimeS * samplingRate));
}

int64_t countSpikes(std::span<const int32_t> spikePositions, int64_t first, int64_t last, int64_t deadSamples) {
    // A span whose last position lies before its first holds no spikes.
    if (last < first) return 0;
    // Needs spikePositions ascending. With spikes 10, 12 and 40, five dead samples and the span
    // [11, 50], 12 counts as the first inside, and 40 lies 28 after 12 and counts as well: 2
    // spikes.
    const auto inside = std::lower_bound(spikePositions.begin(), spikePositions.end(), first);
    int64_t count = 0;
    for (auto it = inside; it != spikePositions.end() && *it <= last; ++it) {
        // The interval's first confirmed position always counts, so that a
        // spike that began before the interval counts here as well.
        const bool sameSpike = it != inside && *it - *(it - 1) <= deadSamples;
        if (!sameSpike) ++count;
    }
    return count;
}

IntervalMeasures measureInterval(std::span<const double> trace, double samplingRate, const Interval& interval,
                                 std::span<const int32_t> spikePositions) {
    const auto [first, last] = spanOf(interval, samplingRate, trace.size());
    IntervalMeasures m;
    // The peak starts at the first sample, so a one-sample interval gets that sample's magnitude
    // and a zero line length.
    m.peakAbs = std::fabs(trace[first]);
    double length = 0.0;
    // One pass, two independent chains: the peak and the line length.
    for (int64_t k = first + 1; k <= last; ++k) {
        m.peakAbs = std::max(m.peakAbs, std::fabs(trace[k]));
        length += std::fabs(trace[k] - trace[k - 1]);
    }
    // The duration comes from the interval's times, not from the clamped positions, so the line
    // length and the spike rate are per second of the interval as detected.
    const double duration = interval[1] - interval[0];
    m.spikes = countSpikes(spikePositions, first, last, spikeDeadSamples(samplingRate));
    // A zero-length interval gets NaN rates instead of a division by zero.
    m.lineLength = duration > 0.0 ? length / duration : kNaN;
    m.spikeRateHz = duration > 0.0 ? static_cast<double>(m.spikes) / duration : kNaN;
    return m;
}

double windowDeviation(std::span<const double> trace, int64_t first, int64_t last) {
    const auto count = static_cast<double>(last - first + 1);
    const std::span<const double> window = trace.subspan(first, last - first + 1);
    // The sums run on samples less the window's first one, which keeps the squares small when the
    // trace sits far from zero; the variance is unchanged by the shift.
    const double shift = window[0];
    const double mean = interleavedSum(window, [shift](double x) { return x - shift; }) / count;
    const double squares = interleavedSum(window, [shift](double x) { return (x - shift) * (x - shift); }) / count;
    // Rounding can leave the mean of squares just below the squared mean, so the variance is held
    // at zero and the square root stays real.
    return std::sqrt(std::max(0.0, squares - mean * mean));
}

ChannelMeasures measureChannel(std::span<const double> trace, double samplingRate, const DetectionResult& result,
                               const ChannelFindings& findings) {
    ChannelMeasures measures;
    measures.seizure = measureList(trace, samplingRate, result.SzTimes, findings.spikes);
    measures.discharge = measureList(trace, samplingRate, result.DischargeTimes, findings.spikes);
    measures.statusEpilepticus = measureList(trace, samplingRate, result.SETimes, findings.spikes);
    measures.baselineFound = findings.baselineFound;
    // Without a baseline window, the noise level is NaN.
    measures.noiseLevel =
        findings.baselineFound ? windowDeviation(trace, findings.baselineFirst, findings.baselineLast) : kNaN;
    return measures;
}

Envelope envelopeOf(std::span<const double> trace, double samplingRate, const Interval& interval) {
    const auto [first, last] = spanOf(interval, samplingRate, trace.size());
    // Margins on each side are cut at the trace's ends.
    const auto margin = static_cast<int64_t>(std::ceil(kEnvelopeMarginS * samplingRate));
    Envelope envelope;
    envelope.firstSample = std::max<int64_t>(first - margin, 0);
    envelope.lastSample = std::min<int64_t>(last + margin, static_cast<int64_t>(trace.size()) - 1);
    const int64_t length = envelope.lastSample - envelope.firstSample + 1;
    // There are at most kEnvelopePairs bins and never more bins than samples, so every bin holds
    // at least one sample.
    const int64_t bins = std::min<int64_t>(length, kEnvelopePairs);
    envelope.lows.resize(static_cast<std::size_t>(bins));
    envelope.highs.resize(static_cast<std::size_t>(bins));
    for (int64_t j = 0; j < bins; ++j) {
        // Bin edges split the length as evenly as whole numbers allow: 10 samples in 4 bins start
        // at 0, 2, 5 and 7, giving bins of 2, 3, 2 and 3 samples.
        const int64_t from = envelope.firstSample + j * length / bins;
        const int64_t to = envelope.firstSample + (j + 1) * length / bins;
        const auto [low, high] = std::minmax_element(trace.begin() + from, trace.begin() + to);
        envelope.lows[j] = static_cast<float>(*low);
        envelope.highs[j] = static_cast<float>(*high);
    }
    return envelope;
}

void offerEnvelopes(std::span<const double> trace, double samplingRate, const DetectionResult& result,
                    const ChannelMeasures& measures, uint64_t channel, EnvelopeKeeper& keeper) {
    const auto offerKind = [&](IntervalKind kind, const IntervalList& intervals,
                               const std::vector<IntervalMeasures>& measured) {
        for (std::size_t j = 0; j < intervals.size(); ++j) {
            const IntervalRef ref{channel, kind, j, intervals[j][1] - intervals[j][0], measured[j].peakAbs};
            // The envelope is built only when the keeper would take it. offer checks again under
            // the lock, because other threads may have filled the keeper in the meantime.
            if (!keeper.wouldKeep(ref)) continue;
            Envelope envelope = envelopeOf(trace, samplingRate, intervals[j]);
            envelope.of = ref;
            keeper.offer(std::move(envelope));
        }
    };
    offerKind(IntervalKind::Seizure, result.SzTimes, measures.seizure);
    offerKind(IntervalKind::Discharge, result.DischargeTimes, measures.discharge);
    offerKind(IntervalKind::StatusEpilepticus, result.SETimes, measures.statusEpilepticus);
}

bool EnvelopeKeeper::wouldKeep(const IntervalRef& interval) const {
    // A keeper with no room takes nothing, and it returns before taking the lock.
    if (limit_ == 0) return false;
    const std::lock_guard held(lock_);
    // With moreWanted as the heap's order, front() is the least wanted interval kept, the one a
    // newcomer must beat.
    return heap_.size() < limit_ || moreWanted(interval, heap_.front().of);
}

void EnvelopeKeeper::offer(Envelope envelope) {
    if (limit_ == 0) return;
    const std::lock_guard held(lock_);
    if (heap_.size() == limit_) {
        if (!moreWanted(envelope.of, heap_.front().of)) return;
        // The least wanted envelope is dropped to make room, which keeps the heap at most limit_
        // long.
        std::pop_heap(heap_.begin(), heap_.end(), moreWantedEnvelope);
        heap_.pop_back();
    }
    heap_.push_back(std::move(envelope));
    std::push_heap(heap_.begin(), heap_.end(), moreWantedEnvelope);
}

std::vector<Envelope> EnvelopeKeeper::take() {
    const std::lock_guard held(lock_);
    std::vector<Envelope> kept = std::move(heap_);
    // The keeper is left empty, so it can gather again after take.
    heap_.clear();
    // The envelopes are returned in channel, kind and interval order, not by how wanted they are.
    std::sort(kept.begin(), kept.end(), [](const Envelope& a, const Envelope& b) {
        return std::make_tuple(a.of.channel, static_cast<int>(a.of.kind), a.of.interval) <
               std::make_tuple(b.of.channel, static_cast<int>(b.of.kind), b.of.interval);
    });
    return kept;
}

}  // namespace ictoscan::engine
