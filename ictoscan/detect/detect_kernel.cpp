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
//           scan to the first quiet window, the baseline's own statistics,
//           the spike search in the stretches whose largest |x| is above
//           its threshold, and the masks; the track is recomputed only where it is read: the
//           baseline's variances, stretches with a large amplitude, and the
//           intervals.
//
// Not storing the track saves its writes (8 bytes a sample) and keeps the
// working memory at about one bit a sample for each mask, which lets a scan
// hold more channels at a time. Every value still comes out of the same
// operations in the same order as in the stages, so the results are the same
// to the bit; the tests compare them with a literal transcription.
#include "ictoscan/detect/detect_kernel.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace ictoscan::kernel {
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

// localPeakAt without a branch: in noise every third sample or so is a local
// maximum, and a branch on it, mispredicted that often, would cost more than
// the whole pass.
double branchFreePeakAt(const double* x, std::size_t i) {
    const double value = x[i];
    const uint64_t keep = uint64_t{0} - static_cast<uint64_t>((value > x[i - 1]) & (value > x[i + 1]));
    return std::bit_cast<double>((std::bit_cast<uint64_t>(value) & keep) | (std::bit_cast<uint64_t>(kNoPeak) & ~keep));
}

}  // namespace

RecomputedTrack::RecomputedTrack(std::span<const double> samples, int32_t varianceWindow, std::size_t offset,
                                 std::span<const RunningSums> checkpoints)
    : samples_(samples),
      window_(static_cast<std::size_t>(varianceWindow)),
      offset_(offset),
      windowCount_(samples.size() >= window_ ? samples.size() - window_ + 1 : 0),
      checkpoints_(checkpoints) {}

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
        // Checkpoint m > 0 holds the window whose entering sample closes
        // stretch w / kStretchLength + m; checkpoint 0 holds window 0.
        std::size_t k = position - offset_;
        const std::size_t m = (k + window_) / kStretchLength - window_ / kStretchLength;
        RunningSums sums = checkpoints_[m];
        const std::size_t from = m == 0 ? 0 : (window_ / kStretchLength + m) * kStretchLength - window_;
        for (std::size_t j = from + 1; j <= k; ++j) sums.slide(samples_[j - 1], samples_[j + window_ - 1]);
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

ChannelSweep sweepChannel(std::span<const double> samples, const CandidateWindows& windows, int32_t varianceWindow,
                          SweepBuffers buffers) {
    const double* x = samples.data();
    const std::size_t n = samples.size();
    const auto w = static_cast<std::size_t>(varianceWindow);
    refill(buffers.checkpoints, n >= w ? 1 + n / kStretchLength - w / kStretchLength : 0);
    refill(buffers.amplitudes, (n + kStretchLength - 1) / kStretchLength);

    // Pass 1, stretch by stretch. The first window's sums start from 0 like
    // |x|'s; then each sample enters one window as another leaves.
    double absoluteSum = 0.0;
    RunningSums sums;
    for (std::size_t first = 0; first < n; first += kStretchLength) {
        const std::size_t end = std::min(first + kStretchLength, n);
        const std::size_t firstEntering = std::clamp(w, first, end);
        double largest = kNoPeak;
        for (std::size_t i = first; i < firstEntering; ++i) {
            const double magnitude = std::fabs(x[i]);
            absoluteSum += magnitude;
            largest = largerOf(largest, magnitude);
            sums.add(x[i]);
        }
        if (first < w && w <= end) buffers.checkpoints.push_back(sums);  // window 0
        for (std::size_t entering = firstEntering; entering < end; ++entering) {
            const double value = x[entering];
            const double magnitude = std::fabs(value);
            absoluteSum += magnitude;
            largest = largerOf(largest, magnitude);
            sums.slide(x[entering - w], value);
        }
        buffers.amplitudes.push_back(largest);
        if (end > w && end % kStretchLength == 0) buffers.checkpoints.push_back(sums);
    }
    const auto count = static_cast<double>(n);
    const double mean = absoluteSum / count;

    // Pass 2, in the pieces of the baseline search and the stretches around
    // them. The chain lives in a local so that it stays in a register.
    double squares = 0.0;
    std::size_t done = 0;
    const auto deviationsUpTo = [&](std::size_t end) {
        double chain = squares;
        for (; done < end; ++done) {
            const double deviation = std::fabs(x[done]) - mean;
            chain += deviation * deviation;
        }
        squares = chain;
    };
    const double lowest = lowestWindowPeak(windows, [&](std::size_t from, std::size_t to) {
        deviationsUpTo(from);
        double chain = squares;
        double peak = kNoPeak;
        for (std::size_t i = from; i < to; ++i) {
            const double deviation = std::fabs(x[i]) - mean;
            chain += deviation * deviation;
            peak = largerOf(peak, branchFreePeakAt(x, i));
        }
        squares = chain;
        done = to;
        return peak;
    });
    deviationsUpTo(n);
    return {{mean, std::sqrt(squares / count)}, lowest};
}

DetectionResult detect(std::span<const double> samples, double samplingRate, SampleTimes times,
                       SweepBuffers buffers) {
    const std::size_t n = samples.size();
    // Sample positions are 32-bit throughout.
    if (n == 0 || n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return {};
    const auto lengths = workingLengths(samplingRate);
    if (!lengths) return {};
    const auto windows = candidateWindows(n, times[n - 1], samplingRate);
    if (!windows) return {};

    const ChannelSweep sweep = sweepChannel(samples, *windows, lengths->varianceWindow, buffers);
    const SampleWindow baseline = firstQuietWindow(samples, *windows, sweep.stats, sweep.lowestWindowPeak);
    const AbsoluteStats baselineStats = absoluteStats(samples.subspan(
        static_cast<std::size_t>(baseline.first), static_cast<std::size_t>(baseline.last - baseline.first + 1)));
    const double spikeThreshold = baselineStats.sd * 6.0 + baselineStats.mean;

    const auto w = static_cast<std::size_t>(lengths->varianceWindow);
    const RecomputedTrack track(samples, lengths->varianceWindow, n >= w ? trackOffset(times, lengths->halfWindow) : 0,
                                buffers.checkpoints);
    const TrackRange baselineRange = baselineVarianceRange(times, lengths->halfWindow, baseline);
    VarianceThresholdSums thresholdSums;
    track.forEach(baselineRange.first, baselineRange.last, [&](std::size_t, std::span<const double> values) {
        for (const double v : values) thresholdSums.add(v);
    });
    const BitVector spikes = confirmSpikes(samples, track, buffers.amplitudes, spikeThreshold,
                                           thresholdSums.threshold(), lengths->firstSecondLimit);
    if (spikes.findNextSet(0) == n) return {};

    const EventMasks masks = buildEventMasks(spikes, *lengths);
    DetectionResult result;
    result.SzTimes = maskToIntervals(masks.seizure, track, times);
    result.DischargeTimes = maskToIntervals(masks.discharge, track, times);
    result.SETimes = maskToIntervals(masks.statusEpilepticus, track, times);
    return result;
}

std::size_t workingBytes(std::size_t sampleCount) {
    const std::size_t n = sampleCount;
    // Running sums and largest amplitude of every stretch.
    const std::size_t stretchBytes = (sizeof(RunningSums) + sizeof(double)) * (n / kStretchLength + 1);
    // The spikes and, at most, five masks of buildEventMasks at once.
    const std::size_t maskBytes = 6 * sizeof(uint64_t) * ((n + 63) / 64);
    // Seizure ends: a seizure is at least 10 samples and a clear one follows.
    const std::size_t seizureEndBytes = sizeof(int32_t) * (n / 11 + 1);
    // The baseline search's queue of at most ~240 segments, small lists.
    constexpr std::size_t kFixed = 64 * 1024;
    return stretchBytes + maskBytes + seizureEndBytes + kFixed;
}

}  // namespace ictoscan::kernel
