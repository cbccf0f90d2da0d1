// Why the kernel is shaped as it is.
//
// Every sum of the detector runs in a fixed order, and each step of such a
// chain waits for the one before (four cycles an addition): the chains, not
// the arithmetic, bound the speed. The stage functions walk the channel about
// seven times, each with its own chain. Here the chains that can run side by
// side share a pass, and what does not need the whole channel stays off it:
//
//   pass 1  the sum of |x| and the running sums of the moving variance (two
//           independent chains in one loop); for every stretch of 512 samples
//           it keeps the running sums at its end (instead of the whole
//           variance track) and its largest |x|.
//   pass 2  the squared deviations from the mean of |x| (it needs pass 1's
//           mean) and, in the same loop, the largest local peak of every piece
//           of the baseline search, a compare and a maximum that ride along
//           the chain for free.
//   then    the baseline search's passes on the window maxima alone, a short
//           scan to the first quiet window, the baseline's own statistics
//           and variance threshold, the spike search in the stretches whose
//           largest |x| is above its threshold, and the masks. The track is
//           recomputed only where it is read: the baseline's variances,
//           stretches with a large amplitude, and the intervals.
//
// Even fused, one channel's chains leave the processor waiting. So the
// passes and the baseline's sums run up to four channels side by side
// (detectChannels), two to a vector register (LanePair), each lane with its
// own chains in its own order. Two registers give two independent chains per
// step, which keeps the adders busy; more would not fit the sixteen SSE2
// registers. The hot loops take their chains by value and return them, so
// that the compiler keeps them in registers. What is left per channel (the
// quiet-window scan, the spikes, the masks) is not bound by a chain.
//
// Not storing the track saves its writes (8 bytes a sample) and keeps the
// working memory at about one bit a sample for each mask, which lets a scan
// hold more channels at a time. Every value still comes out of the same
// operations in the same order as in the stages, so the results are the same
// to the bit; the tests compare them with a literal transcription.
#include "ictoscan/detect/detect_kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "ictoscan/detect/lane_pair.hpp"
#include "ictoscan/detect/pair_kernels.hpp"

namespace ictoscan::kernel {

RecomputedTrack::RecomputedTrack(std::span<const double> samples, int32_t varianceWindow, std::size_t offset,
                                 std::span<const RunningSums> checkpoints)
    : samples_(samples),
      window_(static_cast<std::size_t>(varianceWindow)),
      offset_(offset),
      windowCount_(samples.size() >= window_ ? samples.size() - window_ + 1 : 0),
      checkpoints_(checkpoints) {}

RunningSums RecomputedTrack::windowSums(std::size_t k) const {
    // Checkpoint m > 0 holds the window whose entering sample closes stretch
    // w / kStretchLength + m; checkpoint 0 holds window 0.
    const std::size_t m = (k + window_) / kStretchLength - window_ / kStretchLength;
    RunningSums sums = checkpoints_[m];
    const std::size_t from = m == 0 ? 0 : (window_ / kStretchLength + m) * kStretchLength - window_;
    for (std::size_t j = from + 1; j <= k; ++j) sums.slide(samples_[j - 1], samples_[j + window_ - 1]);
    return sums;
}

void RecomputedTrack::forEach(std::size_t first, std::size_t last, const Visit& visit) const {
    constexpr std::size_t kBatch = 256;
    std::array<double, kBatch> batch;
    std::size_t position = first;
    // Before the first moving variance and after the last the track is 0.
    const auto zerosUpTo = [&](std::size_t end) {
        batch.fill(0.0);
        for (std::size_t size; position < end; position += size) {
            size = std::min(kBatch, end - position);
            visit(position, std::span<const double>(batch.data(), size));
        }
    };
    zerosUpTo(std::min(last, offset_));
    const std::size_t varianceEnd = std::min(last, offset_ + windowCount_);
    if (position < varianceEnd) {
        const double count = static_cast<double>(window_);
        std::size_t k = position - offset_;
        RunningSums sums = windowSums(k);
        for (;;) {
            const std::size_t size = std::min(kBatch, varianceEnd - position);
            for (std::size_t b = 0; b < size; ++b) {
                if (b > 0) {
                    ++k;
                    sums.slide(samples_[k - 1], samples_[k + window_ - 1]);
                }
                batch[b] = sums.variance(count);
            }
            visit(position, std::span<const double>(batch.data(), size));
            position += size;
            if (position == varianceEnd) break;
            ++k;
            sums.slide(samples_[k - 1], samples_[k + window_ - 1]);
        }
    }
    zerosUpTo(last);
}

namespace {

// Emptied, with room for exactly `count`: a longer channel before leaves no
// larger buffer behind, so the working-memory bound holds for every channel.
template <typename T>
void refill(std::vector<T>& buffer, std::size_t count) {
    if (buffer.capacity() != count) {
        std::vector<T>().swap(buffer);
        buffer.reserve(count);
    }
    buffer.clear();
}

// Both passes over P pairs of lanes side by side: every loop does, for each
// lane, exactly what it would do for that lane's channel alone. A lane
// without a channel of its own repeats its partner's and keeps nothing (its
// sink is null).
template <std::size_t P>
void sweepPairs(const Lanes<P> x, std::size_t n, const CandidateWindows& windows, std::size_t w,
                const std::array<const SweepBuffers*, 2 * P>& sinks, std::array<ChannelSweep, 2 * P>& sweeps) {
    constexpr std::size_t kLaneCount = 2 * P;
    for (const SweepBuffers* sink : sinks) {
        if (!sink) continue;
        refill(sink->checkpoints, n >= w ? 1 + n / kStretchLength - w / kStretchLength : 0);
        refill(sink->amplitudes, (n + kStretchLength - 1) / kStretchLength);
    }
    const auto keepCheckpoints = [&](const std::array<PassOneChains, P>& chains) {
        for (std::size_t l = 0; l < kLaneCount; ++l)
            if (sinks[l]) sinks[l]->checkpoints.push_back(laneOf(chains[l / 2].sums, l % 2));
    };

    // Pass 1, stretch by stretch. The first window's sums start from 0 like
    // |x|'s; then each sample enters one window as another leaves.
    std::array<PassOneChains, P> chains{};
    for (std::size_t first = 0; first < n; first += kStretchLength) {
        const std::size_t end = std::min(first + kStretchLength, n);
        const std::size_t firstEntering = std::clamp(w, first, end);
        for (PassOneChains& pair : chains) pair.largest = LanePair::both(kNoPeak);
        if (first < w && w <= end) {  // window 0 ends in this stretch
            chains = passOne<P>(chains, x, first, firstEntering, firstEntering, w);
            keepCheckpoints(chains);
            chains = passOne<P>(chains, x, firstEntering, firstEntering, end, w);
        } else {
            chains = passOne<P>(chains, x, first, firstEntering, end, w);
        }
        for (std::size_t l = 0; l < kLaneCount; ++l)
            if (sinks[l]) sinks[l]->amplitudes.push_back(laneOf(chains[l / 2].largest, l % 2));
        if (end > w && end % kStretchLength == 0) keepCheckpoints(chains);
    }
    const auto count = static_cast<double>(n);
    std::array<double, kLaneCount> means;
    for (std::size_t l = 0; l < kLaneCount; ++l) means[l] = laneOf(chains[l / 2].absoluteSum, l % 2) / count;
    std::array<LanePair, P> mean;
    for (std::size_t p = 0; p < P; ++p) mean[p] = LanePair::load(&means[2 * p], &means[2 * p + 1]);

    // Pass 2, in the pieces of the baseline search and the stretches around
    // them.
    std::array<LanePair, P> squares{};
    std::size_t done = 0;
    std::array<double, kLaneCount> lowest;
    lowestWindowPeaks(
        windows,
        [&](std::size_t from, std::size_t to, std::span<double> peaks) {
            std::array<LanePair, P> peak;
            peak.fill(LanePair::both(kNoPeak));
            squares = sumOf<P>(squares, x, Deviation<P>{mean}, done, from);
            squares = sumAndPeaks<P>(squares, x, Deviation<P>{mean}, from, to, peak);
            done = to;
            for (std::size_t l = 0; l < kLaneCount; ++l) peaks[l] = laneOf(peak[l / 2], l % 2);
        },
        lowest);
    squares = sumOf<P>(squares, x, Deviation<P>{mean}, done, n);
    for (std::size_t l = 0; l < kLaneCount; ++l)
        sweeps[l] = {{means[l], std::sqrt(laneOf(squares[l / 2], l % 2) / count)}, lowest[l]};
}

// The lane of `count` channels that lane l runs: an odd one out is paired
// with itself.
std::size_t channelOfLane(std::size_t lane, std::size_t count) { return std::min(lane, count - 1); }

// run(std::integral_constant<std::size_t, P>) with the P pairs of lanes that
// `count` channels need.
template <typename Run>
void inPairs(std::size_t count, Run run) {
    static_assert(kLanes == 4, "one or two pairs of lanes");
    if (count <= 2)
        run(std::integral_constant<std::size_t, 1>{});
    else
        run(std::integral_constant<std::size_t, 2>{});
}

// The sum of |x| over [0, length).
template <std::size_t P>
std::array<LanePair, P> absoluteSums(const Lanes<P> x, std::size_t length) {
    std::array<LanePair, P> sums{};
    for (std::size_t i = 0; i < length; ++i)
        for (std::size_t p = 0; p < P; ++p) sums[p] = sums[p] + magnitude(pairAt<P>(x, p, i));
    return sums;
}

// absoluteStats of every lane's x[l] .. x[l] + length - 1.
template <std::size_t P>
std::array<AbsoluteStats, 2 * P> absoluteStatsInPairs(const Lanes<P> x, std::size_t length) {
    const std::array<LanePair, P> sums = absoluteSums<P>(x, length);
    const auto count = static_cast<double>(length);
    std::array<double, 2 * P> means;
    for (std::size_t l = 0; l < 2 * P; ++l) means[l] = laneOf(sums[l / 2], l % 2) / count;
    std::array<LanePair, P> mean;
    for (std::size_t p = 0; p < P; ++p) mean[p] = LanePair::load(&means[2 * p], &means[2 * p + 1]);
    const std::array<LanePair, P> squares = sumOf<P>({}, x, Deviation<P>{mean}, 0, length);
    std::array<AbsoluteStats, 2 * P> stats;
    for (std::size_t l = 0; l < 2 * P; ++l) stats[l] = {means[l], std::sqrt(laneOf(squares[l / 2], l % 2) / count)};
    return stats;
}

// The threshold sums of `length` consecutive moving variances of every lane:
// the first window's running sums are start[l], and it begins at x[l].
template <std::size_t P>
std::array<VarianceThresholdSums, 2 * P> thresholdSumsInPairs(const std::array<RunningSums, 2 * P>& start,
                                                              const Lanes<P> x, std::size_t length, std::size_t w) {
    std::array<ThresholdChains, P> chains{};
    for (std::size_t p = 0; p < P; ++p) {
        PairedSums& window = chains[p].window;
        window = {LanePair::load(&start[2 * p].sum, &start[2 * p + 1].sum),
                  LanePair::load(&start[2 * p].squares, &start[2 * p + 1].squares)};
        chains[p].thresholds.add(window.variance(LanePair::both(static_cast<double>(w))));
    }
    chains = thresholdChains<P>(chains, x, 1, length, w);
    std::array<VarianceThresholdSums, 2 * P> lanes;
    for (std::size_t l = 0; l < 2 * P; ++l) {
        const auto& pair = chains[l / 2].thresholds;
        lanes[l] = {laneOf(pair.reference, l % 2), laneOf(pair.spread, l % 2), laneOf(pair.sum, l % 2), pair.count};
    }
    return lanes;
}

}  // namespace

// The baseline windows all have the same length, and so have their ranges of
// moving variances, unless one is cut short by the end of the track; such
// channels are summed one at a time.
void baselineLevels(std::span<const std::span<const double>> channels, std::span<const SampleWindow> baselines,
                    std::span<const RecomputedTrack> tracks, std::size_t trackOffset, const WorkingLengths& lengths,
                    SampleTimes times, std::span<BaselineLevels> levels) {
    const std::size_t count = channels.size();
    std::array<AbsoluteStats, kLanes> stats;
    inPairs(count, [&](auto pairs) {
        constexpr std::size_t P = decltype(pairs)::value;
        Lanes<P> x;
        for (std::size_t l = 0; l < 2 * P; ++l) {
            const std::size_t c = channelOfLane(l, count);
            x[l] = channels[c].data() + baselines[c].first;
        }
        const auto laneStats =
            absoluteStatsInPairs<P>(x, static_cast<std::size_t>(baselines[0].last - baselines[0].first + 1));
        std::copy_n(laneStats.begin(), count, stats.begin());
    });

    std::array<TrackRange, kLanes> ranges;
    for (std::size_t c = 0; c < count; ++c) ranges[c] = baselineVarianceRange(times, lengths.halfWindow, baselines[c]);
    const std::size_t length = ranges[0].last - ranges[0].first;
    const bool sameLength =
        std::all_of(ranges.begin(), ranges.begin() + count, [&](const TrackRange& r) { return r.last - r.first == length; });
    std::array<VarianceThresholdSums, kLanes> sums{};
    if (sameLength && length > 0) {
        inPairs(count, [&](auto pairs) {
            constexpr std::size_t P = decltype(pairs)::value;
            Lanes<P> x;
            std::array<RunningSums, 2 * P> start;
            for (std::size_t l = 0; l < 2 * P; ++l) {
                const std::size_t c = channelOfLane(l, count);
                const std::size_t k = ranges[c].first - trackOffset;
                x[l] = channels[c].data() + k;
                start[l] = tracks[c].windowSums(k);
            }
            const auto laneSums =
                thresholdSumsInPairs<P>(start, x, length, static_cast<std::size_t>(lengths.varianceWindow));
            std::copy_n(laneSums.begin(), count, sums.begin());
        });
    } else {
        for (std::size_t c = 0; c < count; ++c)
            tracks[c].forEach(ranges[c].first, ranges[c].last, [&](std::size_t, std::span<const double> values) {
                for (const double v : values) sums[c].add(v);
            });
    }
    for (std::size_t c = 0; c < count; ++c) levels[c] = {stats[c].sd * 6.0 + stats[c].mean, sums[c].threshold()};
}

namespace {

// The set positions of a mask, ascending.
std::vector<int32_t> setPositions(const BitVector& mask) {
    std::vector<int32_t> positions;
    for (std::size_t i = mask.findNextSet(0); i < mask.size(); i = mask.findNextSet(i + 1))
        positions.push_back(static_cast<int32_t>(i));
    return positions;
}

// Everything after the baseline, for one channel: its spikes and intervals;
// the spikes' positions into `spikePositions` where there is one.
DetectionResult finishChannel(std::span<const double> samples, const WorkingLengths& lengths, SampleTimes times,
                              const RecomputedTrack& track, const BaselineLevels& levels,
                              std::span<const double> amplitudes, std::vector<int32_t>* spikePositions) {
    const BitVector spikes =
        confirmSpikes(samples, track, amplitudes, levels.spike, levels.variance, lengths.firstSecondLimit);
    if (spikePositions) *spikePositions = setPositions(spikes);
    if (spikes.findNextSet(0) == samples.size()) return {};

    const EventMasks masks = buildEventMasks(spikes, lengths);
    DetectionResult result;
    result.SzTimes = maskToIntervals(masks.seizure, track, times);
    result.DischargeTimes = maskToIntervals(masks.discharge, track, times);
    result.SETimes = maskToIntervals(masks.statusEpilepticus, track, times);
    return result;
}

void requireLanes(std::size_t channels, std::size_t buffers, std::size_t outputs) {
    if (channels == 0 || channels > kLanes || buffers < channels || outputs < channels)
        throw std::invalid_argument("the detector runs 1 to 4 channels side by side, with buffers and a result each");
}

}  // namespace

void sweepChannels(std::span<const std::span<const double>> channels, const CandidateWindows& windows,
                   int32_t varianceWindow, std::span<const SweepBuffers> buffers, std::span<ChannelSweep> sweeps) {
    requireLanes(channels.size(), buffers.size(), sweeps.size());
    for (const auto& channel : channels)
        if (channel.size() != channels[0].size()) throw std::invalid_argument("channels side by side differ in length");
    const std::size_t count = channels.size();
    inPairs(count, [&](auto pairs) {
        constexpr std::size_t P = decltype(pairs)::value;
        Lanes<P> x;
        std::array<const SweepBuffers*, 2 * P> sinks;
        for (std::size_t l = 0; l < 2 * P; ++l) {
            x[l] = channels[channelOfLane(l, count)].data();
            sinks[l] = l < count ? &buffers[l] : nullptr;
        }
        std::array<ChannelSweep, 2 * P> laneSweeps;
        sweepPairs<P>(x, channels[0].size(), windows, static_cast<std::size_t>(varianceWindow), sinks, laneSweeps);
        std::copy_n(laneSweeps.begin(), count, sweeps.begin());
    });
}

ChannelSweep sweepChannel(std::span<const double> samples, const CandidateWindows& windows, int32_t varianceWindow,
                          SweepBuffers buffers) {
    ChannelSweep sweep;
    sweepChannels(std::span(&samples, 1), windows, varianceWindow, std::span(&buffers, 1), std::span(&sweep, 1));
    return sweep;
}

void detect(std::span<const std::span<const double>> channels, double samplingRate, SampleTimes times,
            std::span<const SweepBuffers> buffers, std::span<DetectionResult> results,
            std::span<ChannelFindings> findings) {
    requireLanes(channels.size(), buffers.size(), results.size());
    if (!findings.empty() && findings.size() < channels.size())
        throw std::invalid_argument("one findings record per channel");
    const std::size_t n = times.size();
    for (const auto& channel : channels)
        if (channel.size() != n) throw std::invalid_argument("every channel needs one sample per time");
    for (DetectionResult& result : results.first(channels.size())) result = {};
    for (ChannelFindings& found : findings.first(findings.empty() ? 0 : channels.size())) found = {};
    // Sample positions are 32-bit throughout.
    if (n == 0 || n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return;
    const auto lengths = workingLengths(samplingRate);
    if (!lengths) return;
    const auto windows = candidateWindows(n, times[n - 1], samplingRate);
    if (!windows) return;

    const std::size_t count = channels.size();
    std::array<ChannelSweep, kLanes> sweeps;
    sweepChannels(channels, *windows, lengths->varianceWindow, buffers, sweeps);
    std::array<SampleWindow, kLanes> baselines;
    for (std::size_t c = 0; c < count; ++c)
        baselines[c] = firstQuietWindow(channels[c], *windows, sweeps[c].stats, sweeps[c].lowestWindowPeak);
    if (!findings.empty())
        for (std::size_t c = 0; c < count; ++c) {
            findings[c].baselineFound = true;
            findings[c].baselineFirst = baselines[c].first;
            findings[c].baselineLast = baselines[c].last;
        }
    const auto w = static_cast<std::size_t>(lengths->varianceWindow);
    const std::size_t offset = n >= w ? trackOffset(times, lengths->halfWindow) : 0;
    std::vector<RecomputedTrack> tracks;
    for (std::size_t c = 0; c < count; ++c)
        tracks.emplace_back(channels[c], lengths->varianceWindow, offset, buffers[c].checkpoints);
    std::array<BaselineLevels, kLanes> levels;
    baselineLevels(channels, std::span(baselines).first(count), tracks, offset, *lengths, times, levels);
    for (std::size_t c = 0; c < count; ++c)
        results[c] = finishChannel(channels[c], *lengths, times, tracks[c], levels[c], buffers[c].amplitudes,
                                   findings.empty() ? nullptr : &findings[c].spikes);
}

DetectionResult detect(std::span<const double> samples, double samplingRate, SampleTimes times, SweepBuffers buffers) {
    DetectionResult result;
    if (samples.size() != times.size()) return result;
    detect(std::span(&samples, 1), samplingRate, times, std::span(&buffers, 1), std::span(&result, 1));
    return result;
}

std::size_t workingBytes(std::size_t sampleCount, std::size_t channels) {
    const std::size_t n = sampleCount;
    // Running sums and largest amplitude of every stretch of every channel;
    // the rest serves one channel at a time.
    const std::size_t stretchBytes = channels * (sizeof(RunningSums) + sizeof(double)) * (n / kStretchLength + 1);
    // The spikes and, at most, five masks of buildEventMasks at once.
    const std::size_t maskBytes = 6 * sizeof(uint64_t) * ((n + 63) / 64);
    // Seizure ends: a seizure is at least 10 samples and a clear one follows.
    const std::size_t seizureEndBytes = sizeof(int32_t) * (n / 11 + 1);
    // The baseline search's queue of at most ~240 segments, small lists.
    constexpr std::size_t kFixed = 64 * 1024;
    return stretchBytes + maskBytes + seizureEndBytes + kFixed;
}

}  // namespace ictoscan::kernel
