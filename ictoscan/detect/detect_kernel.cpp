// Why the kernel is shaped as it is.
//
// Every sum of the detector runs in a fixed order, and each step of such a
// chain waits for the one before (four cycles an addition): the chains, not
// the arithmetic, bound the speed. The stage functions walk the channel about
// seven times, each with its own chain. Here the chains that can run side by
// side share a pass, and what does not need the whole channel stays off it:
//
//   pass 1  the sum of |x| and the running sums of the moving variance (two
//           independent chains in one loop); the running sums are kept every
//           kCheckpointSpacing windows instead of the whole variance track.
//   pass 2  the squared deviations from the mean of |x| (it needs pass 1's
//           mean) and, in the same loop, the largest local peak of every piece
//           of the baseline search, a compare and a maximum that ride along
//           the chain for free.
//   then    the baseline search's passes on the window maxima alone, a short
//           scan to the first quiet window, the baseline's own statistics,
//           a skip over every 512 samples without a large amplitude, and the
//           masks; the track is recomputed only where it is read: the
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
#include <cmath>
#include <limits>

namespace ictoscan::kernel {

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
        std::size_t k = position - offset_;
        RunningSums sums = checkpoints_[k / kCheckpointSpacing];
        for (std::size_t j = k - k % kCheckpointSpacing + 1; j <= k; ++j)
            sums.slide(samples_[j - 1], samples_[j + window_ - 1]);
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
                          std::vector<RunningSums>& checkpoints) {
    const double* x = samples.data();
    const std::size_t n = samples.size();
    const auto w = static_cast<std::size_t>(varianceWindow);
    const std::size_t windowCount = n >= w ? n - w + 1 : 0;

    // Exactly as many as needed: a longer channel before leaves no larger
    // buffer behind, so the working-memory bound holds for every channel.
    const std::size_t checkpointCount = (windowCount + kCheckpointSpacing - 1) / kCheckpointSpacing;
    if (checkpoints.capacity() != checkpointCount) {
        std::vector<RunningSums>().swap(checkpoints);
        checkpoints.reserve(checkpointCount);
    }
    checkpoints.clear();

    // Pass 1. The first window's sums start from 0 like |x|'s; then each
    // sample enters one window as another leaves.
    double absoluteSum = 0.0;
    RunningSums sums;
    for (std::size_t i = 0; i < std::min(w, n); ++i) {
        absoluteSum += std::fabs(x[i]);
        sums.add(x[i]);
    }
    if (windowCount > 0) checkpoints.push_back(sums);
    for (std::size_t entering = w; entering < n;) {
        const std::size_t end = std::min(entering + kCheckpointSpacing, n);
        for (; entering < end; ++entering) {
            const double value = x[entering];
            absoluteSum += std::fabs(value);
            sums.slide(x[entering - w], value);
        }
        if ((entering - w) % kCheckpointSpacing == 0) checkpoints.push_back(sums);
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
            peak = largerOf(peak, localPeakAt(x, i));
        }
        squares = chain;
        done = to;
        return peak;
    });
    deviationsUpTo(n);
    return {{mean, std::sqrt(squares / count)}, lowest};
}

DetectionResult detect(std::span<const double> samples, double samplingRate, SampleTimes times,
                       std::vector<RunningSums>& checkpoints) {
    const std::size_t n = samples.size();
    // Sample positions are 32-bit throughout.
    if (n == 0 || n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return {};
    const auto lengths = workingLengths(samplingRate);
    if (!lengths) return {};
    const auto windows = candidateWindows(n, times[n - 1], samplingRate);
    if (!windows) return {};

    const ChannelSweep sweep = sweepChannel(samples, *windows, lengths->varianceWindow, checkpoints);
    const SampleWindow baseline = firstQuietWindow(samples, *windows, sweep.stats, sweep.lowestWindowPeak);
    const AbsoluteStats baselineStats = absoluteStats(samples.subspan(
        static_cast<std::size_t>(baseline.first), static_cast<std::size_t>(baseline.last - baseline.first + 1)));
    const double spikeThreshold = baselineStats.sd * 6.0 + baselineStats.mean;

    const auto w = static_cast<std::size_t>(lengths->varianceWindow);
    const RecomputedTrack track(samples, lengths->varianceWindow, n >= w ? trackOffset(times, lengths->halfWindow) : 0,
                                checkpoints);
    const TrackRange baselineRange = baselineVarianceRange(times, lengths->halfWindow, baseline);
    VarianceThresholdSums thresholdSums;
    track.forEach(baselineRange.first, baselineRange.last, [&](std::size_t, std::span<const double> values) {
        for (const double v : values) thresholdSums.add(v);
    });
    const BitVector spikes =
        confirmSpikes(samples, track, spikeThreshold, thresholdSums.threshold(), lengths->firstSecondLimit);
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
    const std::size_t checkpointBytes = sizeof(RunningSums) * (n / kCheckpointSpacing + 1);
    // The spikes and, at most, five masks of buildEventMasks at once.
    const std::size_t maskBytes = 6 * sizeof(uint64_t) * ((n + 63) / 64);
    // Seizure ends: a seizure is at least 10 samples and a clear one follows.
    const std::size_t seizureEndBytes = sizeof(int32_t) * (n / 11 + 1);
    // The baseline search's queue of at most ~240 segments, small lists.
    constexpr std::size_t kFixed = 64 * 1024;
    return checkpointBytes + maskBytes + seizureEndBytes + kFixed;
}

}  // namespace ictoscan::kernel
