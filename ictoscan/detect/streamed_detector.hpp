// The detector run along channels block by block, for recordings whose
// channels do not fit in memory whole: each channel keeps only the state of
// its sums between blocks (and, every stretch of samples, a checkpoint of the
// moving variance and the largest amplitude), so the channels are read a
// fixed number of times however long they are. Every sum still runs in the
// order detectChannel runs it, so each channel gets exactly the intervals it
// gets whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ictoscan/detect/detect_events.hpp"
#include "ictoscan/detect/stages.hpp"
#include "ictoscan/records.hpp"

namespace ictoscan {

// Sample positions [first, last) of a channel.
struct PositionSpan {
    int64_t first = 0;
    int64_t last = 0;
    bool operator==(const PositionSpan&) const = default;
};

// The positions of any of the spans: ascending, disjoint, not adjacent.
std::vector<PositionSpan> unionOfSpans(std::vector<PositionSpan> spans);

// Where an interval of a channel lies: its kind (0 seizure, 1 discharge, 2
// status epilepticus: the order of DetectionResult's lists), its index in its
// kind's list, and its sample positions [first, last].
struct IntervalPositions {
    int kind = 0;
    std::size_t index = 0;
    int64_t first = 0;
    int64_t last = 0;
};

// A block of one channel's samples as the 16-bit counts they were read as:
// sample i is values[counts[i]] - mean, the converted count less the
// channel's mean, the very value of the converted, centred trace. The
// detector converts each sample as it reads it, so that a block's samples
// never pass through memory in double precision.
struct CountedSamples {
    std::span<const uint16_t> counts;
    const double* values = nullptr;  // each count's converted value, by its bits
    double mean = 0.0;

    std::size_t size() const { return counts.size(); }
    double operator[](std::size_t i) const { return values[counts[i]] - mean; }
};

// What a streamed detection does with the channels, stage by stage. The
// first stage reads every sample; the others only the spans they name: the
// channels whose baseline window the sweep left open, the baseline windows,
// the stretches that may hold spikes and the intervals.
enum class StreamStage {
    Sweep,               // sums of |x| and x * x, the moving variance's checkpoints, the largest amplitudes and
                         // the baseline search's peaks; then the baseline window, where the bounds of the spread
                         // of |x| decide it
    Deviations,          // the spread of |x| of the other channels; then their baseline windows
    BaselineSums,        // the baseline's sums of |x| and x * x and its variance threshold; then the spike levels,
                         // where the bounds of the baseline's spread decide them for channels read as counts
    BaselineDeviations,  // the other channels' baseline spread; then their spike levels
    Spikes,              // the confirmed spikes; then the event masks
    Intervals,           // the mean moving variance of every interval
    Done,
};

class StreamedDetector {
public:
    // `channels` channels of `sampleCount` samples at samplingRate. A checkpoint
    // and the largest amplitude are kept every `stretch` samples (a multiple
    // of kStretchLength): coarser stretches need less memory and recompute
    // more of the moving variance. With keepSpikes, findings() holds each
    // channel's confirmed spikes too.
    StreamedDetector(std::size_t channels, int64_t sampleCount, double samplingRate,
                     std::size_t stretch = kStretchLength, bool keepSpikes = false);
    ~StreamedDetector();
    StreamedDetector(const StreamedDetector&) = delete;
    StreamedDetector& operator=(const StreamedDetector&) = delete;

    StreamStage stage() const { return stage_; }

    // The channels are read as counts (CountedSamples), channel k's
    // converted by `values` less means[k]: every value a sample can take is
    // then known, and the spike level is mostly decided from the baseline's
    // first pass (see BaselineSums). `values` must outlive the detection.
    void readsCounts(const double* values, std::span<const double> means);

    // The positions the current stage reads, of any channel: ascending,
    // disjoint, not adjacent. Each span is to be passed in ascending blocks
    // that tile it, to every channel.
    std::vector<PositionSpan> spans() const;

    // What the current stage reads of one channel: ascending, disjoint, not
    // adjacent, within spans(). A block of none of them may be left out for
    // the channel; a block given without the history before it (where the
    // block before was left out) serves all the same.
    std::vector<PositionSpan> channelSpans(std::size_t channel) const;

    // How many positions before its first one a block of the current stage
    // must carry as well (within its span), so that every sum can go on where
    // the last block left it: none to a few, or a moving-variance window and
    // a stretch where the moving variance is recomputed.
    int64_t history() const;

    // The samples of channels firstChannel, firstChannel + 1, ... at
    // positions [first, first + samples[j].size()), a block of the current
    // stage (with its history); up to kDetectorLanes of them run side by
    // side. Calls for different channels may run at the same time on
    // different threads.
    void advance(std::size_t firstChannel, int64_t first, std::span<const std::span<const double>> samples);
    void advance(std::size_t firstChannel, int64_t first, std::span<const CountedSamples> samples);

    // Ends the current stage for one channel, once every block has been
    // passed; calls for different channels may run at the same time.
    void finish(std::size_t channel);

    // Moves every channel on to the next stage (on one thread, once every
    // channel has finished the current one).
    void nextStage();

    // What the detector has learnt of the channel so far: its baseline window
    // from BaselineSums on, its spikes (with keepSpikes) from Intervals on.
    const ChannelFindings& findings(std::size_t channel) const;

    // From Intervals on: the channel's intervals by position, in the order of
    // their first positions.
    std::vector<IntervalPositions> intervalPositions(std::size_t channel) const;

    // Once Done: the channel's intervals and what the detector learnt of it.
    DetectionResult takeResult(std::size_t channel);
    ChannelFindings takeFindings(std::size_t channel);

    // Upper bound of the state kept per channel between blocks, in bytes,
    // besides the spikes and intervals found.
    static std::size_t stateBytes(int64_t sampleCount, double samplingRate, std::size_t stretch);
    // Upper bound of what finish() holds at once for one channel while it
    // builds the event masks.
    static std::size_t finishBytes(int64_t sampleCount);
    // The longest history() of such a detection.
    static int64_t historyFor(double samplingRate, std::size_t stretch);

    struct Shape;
    struct Channel;

private:
    template <typename Samples>
    void advanceBlock(std::size_t firstChannel, int64_t first, std::span<const Samples> samples);

    std::unique_ptr<Shape> shape_;
    std::vector<Channel> channels_;
    StreamStage stage_ = StreamStage::Sweep;
    int64_t history_ = 0;
    const double* countValues_ = nullptr;
    std::vector<double> countMeans_;
};

}  // namespace ictoscan
