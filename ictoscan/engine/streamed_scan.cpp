#include "ictoscan/engine/streamed_scan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "ictoscan/detect/streamed_detector.hpp"
#include "ictoscan/engine/column_gather.hpp"
#include "ictoscan/parallel.hpp"
#include "ictoscan/platform.hpp"
#include "ictoscan/reader/channel_conversion.hpp"
#include "ictoscan/reader/raw_source.hpp"

namespace ictoscan::engine {
namespace {

// Where at least one in this many of a worker's channels read a block, all
// of them are gathered (see BlockReader::pass).
constexpr size_t kGatherAllShare = 16;

// The frames of a block a worker gathers and analyses at a time: their
// counts of its `channels` channels take about kPartBytes, which the core's
// caches keep from the gather to the detector, but at least
// kFewestPartFrames: the detector takes each part in a call per four
// channels, whose setup (its chains loaded and stored, its segments found)
// a few hundred frames do not repay.
constexpr uint64_t kPartBytes = uint64_t{1} << 20;
constexpr uint64_t kFewestPartFrames = 1024;
int64_t framesGatheredAtOnce(size_t channels) {
    return static_cast<int64_t>(
        std::max<uint64_t>(kFewestPartFrames, kPartBytes / (std::max<size_t>(1, channels) * sizeof(uint16_t))));
}

// Frames [first, end) of a span handed to the workers: [start, end) newly
// read, [first, start) kept from the block before (the history).
struct FrameBlock {
    int64_t first;
    int64_t start;
    int64_t end;
};

std::vector<FrameBlock> blocksOf(std::span<const PositionSpan> spans, int64_t history, int64_t blockFrames) {
    std::vector<FrameBlock> blocks;
    for (const PositionSpan& span : spans)
        for (int64_t start = span.first; start < span.last; start += blockFrames)
            blocks.push_back({std::max(span.first, start - history), start, std::min(span.last, start + blockFrames)});
    return blocks;
}

// The frames at the start of the file that the page cache can keep from one
// read of the file to the next; all of them where the machine's memory is
// not known.
int64_t cachedFrames(const RecordingDescription& recording, const MemoryPlan& plan) {
    const auto physical = platform::physicalMemory();
    if (!physical) return std::numeric_limits<int64_t>::max();
    const uint64_t cached = pageCacheBytes(*physical, plan.bytes);
    return static_cast<int64_t>(cached / (std::max<uint64_t>(1, recording.rawColumns) * sizeof(uint16_t)));
}

bool touches(const std::vector<PositionSpan>& spans, int64_t first, int64_t end) {
    const auto after = std::upper_bound(spans.begin(), spans.end(), first,
                                        [](int64_t position, const PositionSpan& s) { return position < s.last; });
    return after != spans.end() && after->first < end;
}

// The recording's counts of the scan's channels, read block by block into a
// channel-major buffer that keeps each channel's history.
class BlockReader {
public:
    BlockReader(const RecordingDescription& recording, std::span<const uint64_t> columns, const MemoryPlan& plan,
                int64_t history, ProgressReporter& progress)
        : recording_(recording),
          columns_(columns),
          workers_(plan.workers),
          blockFrames_(static_cast<int64_t>(plan.blockFrames)),
          capacity_(history + blockFrames_),
          source_(recording),
          cache_(recording.path),
          cachedFrames_(cachedFrames(recording, plan)),
          progress_(progress),
          ranges_(parallel::partition(columns.size(), plan.workers)),
          reading_(columns.size(), 0) {
        for (auto& staging : staging_)
            staging = std::make_unique_for_overwrite<uint16_t[]>(plan.blockFrames * recording.rawColumns);
        counts_ = std::make_unique_for_overwrite<uint16_t[]>(static_cast<uint64_t>(capacity_) * columns.size());
    }

    // visit(worker, from, to, first, counts) for every block of the spans,
    // part by part (with `history` frames before each part within its span)
    // and each worker's channels [from, to), on the workers, while the next
    // block is read; counts(k) are channel k's counts of the part from
    // `first`. With `wanted` (each channel's own spans), a channel is
    // gathered and visited only for the blocks its spans touch (with the
    // neighbours that read a part from the same position, up to
    // kDetectorLanes at a time), and without the history where the block
    // before was left out for it.
    template <class Visit>
    void pass(std::span<const PositionSpan> spans, int64_t history, Visit visit,
              const std::vector<std::vector<PositionSpan>>* wanted = nullptr) {
        const std::vector<FrameBlock> blocks = blocksOf(spans, history, blockFrames_);
        std::vector<uint8_t> given(columns_.size(), 0);  // the block before was gathered for the channel
        forEachBlock(blocks, [&](size_t b, const uint16_t* staged, unsigned worker, parallel::Range range) {
            const FrameBlock& block = blocks[b];
            const bool follows = b > 0 && blocks[b - 1].end == block.start;
            const int64_t shift = follows ? (blocks[b - 1].end - blocks[b - 1].first) - (block.start - block.first) : 0;
            // Which channels read the block, and their history moved to the
            // front of their rows.
            size_t readers = 0;
            for (size_t k = range.first; k < range.last; ++k) {
                reading_[k] = !wanted || touches((*wanted)[k], block.first, block.end);
                if (!reading_[k]) {
                    given[k] = 0;
                    continue;
                }
                ++readers;
                given[k] = follows && given[k];
                if (given[k]) std::memmove(channel(k), channel(k) + shift,
                                           static_cast<size_t>(block.start - block.first) * sizeof(uint16_t));
            }
            // A gather of all the worker's channels costs about as much as
            // one of a sixteenth of them one by one (each of those reads a
            // line of every frame): where more read the block, all are
            // gathered.
            const bool gatherAll = readers * kGatherAllShare >= range.last - range.first;
            // Part by part, each visited as soon as it is gathered, while
            // its counts are still in the core's caches.
            const int64_t partFrames = framesGatheredAtOnce(range.last - range.first);
            for (int64_t start = block.start; start < block.end; start += partFrames) {
                const int64_t end = std::min(block.end, start + partFrames);
                const auto firstOf = [&](size_t k) {
                    return std::max(given[k] ? block.first : block.start, start - history);
                };
                const auto countsOf = [&](size_t k) {
                    const int64_t from = firstOf(k);
                    return std::span<const uint16_t>(channel(k) + (from - block.first), static_cast<size_t>(end - from));
                };
                if (gatherAll) {
                    gather(block, staged, start, end, range.first, range.last);
                } else {
                    for (size_t k = range.first; k < range.last; ++k)
                        if (reading_[k]) gather(block, staged, start, end, k, k + 1);
                }
                if (!wanted) {
                    visit(worker, range.first, range.last, firstOf(range.first), countsOf);
                    continue;
                }
                // Neighbouring channels that read the part from the same
                // position, a few at a time (which the detector may run side
                // by side).
                for (size_t k = range.first; k < range.last;) {
                    if (!reading_[k]) {
                        ++k;
                        continue;
                    }
                    size_t to = k + 1;
                    while (to < range.last && to - k < kDetectorLanes && reading_[to] && firstOf(to) == firstOf(k)) ++to;
                    visit(worker, k, to, firstOf(k), countsOf);
                    k = to;
                }
            }
            for (size_t k = range.first; k < range.last; ++k) given[k] = given[k] || reading_[k];
        });
    }

    // visit(worker, from, to, staged, frames) for every block of the whole
    // recording and each worker's channels [from, to), on the workers, while
    // the next block is read: staged holds the block's counts of every
    // column, frame by frame, a frame every rawColumns counts.
    template <class Visit>
    void passFrames(int64_t frames, Visit visit) {
        const std::vector<FrameBlock> blocks = blocksOf(std::vector<PositionSpan>{{0, frames}}, 0, blockFrames_);
        forEachBlock(blocks, [&](size_t b, const uint16_t* staged, unsigned worker, parallel::Range range) {
            visit(worker, range.first, range.last, staged, blocks[b].end - blocks[b].start);
        });
    }

    std::span<const uint64_t> columns() const { return columns_; }
    uint64_t rawColumns() const { return recording_.rawColumns; }

private:
    // work(b, staged, worker, range) for every block b (its counts staged)
    // and each worker's channels, on the workers, while the reader reads
    // the next block.
    template <class Work>
    void forEachBlock(const std::vector<FrameBlock>& blocks, Work work) {
        if (blocks.empty()) return;
        read(blocks[0], staging_[0].get());
        for (size_t b = 0; b < blocks.size(); ++b) {
            parallel::runPartsTicking(
                workers_ + 1,
                [&](unsigned part, const parallel::Run&) {
                    if (part == 0) {
                        if (b + 1 < blocks.size()) read(blocks[b + 1], staging_[(b + 1) % 2].get());
                        return;
                    }
                    // A worker without channels (more workers than
                    // channels) has nothing to do.
                    const parallel::Range range = ranges_[part - 1];
                    if (range.first < range.last) work(b, staging_[b % 2].get(), part - 1, range);
                },
                [&] { progress_.tick(); }, kTickInterval);
            // Also between blocks shorter than a tick: a pending Ctrl-C is
            // noticed there.
            progress_.tick();
        }
    }

    void read(const FrameBlock& block, uint16_t* into) {
        const int64_t frames = block.end - block.start;
        source_.read(block.start, frames, into);
        // Past the part of the file the page cache can keep, what was read
        // leaves it at once: the next read then still finds that part there.
        if (block.end > cachedFrames_) {
            const int64_t from = std::max(block.start, cachedFrames_);
            if (const auto bytes = source_.fileBytes(from, block.end - from)) cache_.release(bytes->first, bytes->second);
        }
        progress_.bytesRead(static_cast<uint64_t>(frames) * recording_.rawColumns * sizeof(uint16_t));
    }

    uint16_t* channel(size_t k) { return counts_.get() + static_cast<int64_t>(k) * capacity_; }

    // Frames [start, end) of the block of channels [from, to), into their
    // rows after their history.
    void gather(const FrameBlock& block, const uint16_t* staged, int64_t start, int64_t end, size_t from, size_t to) {
        gatherColumns(staged + static_cast<uint64_t>(start - block.start) * recording_.rawColumns,
                      recording_.rawColumns, end - start, columns_.subspan(from, to - from),
                      channel(from) + (start - block.first), static_cast<uint64_t>(capacity_));
    }

    const RecordingDescription& recording_;
    std::span<const uint64_t> columns_;
    unsigned workers_;
    int64_t blockFrames_;
    int64_t capacity_;
    RawSource source_;
    platform::PageCacheRelease cache_;
    int64_t cachedFrames_;  // the frames at the file's start left in the page cache
    ProgressReporter& progress_;
    std::array<std::unique_ptr<uint16_t[]>, 2> staging_;
    std::unique_ptr<uint16_t[]> counts_;
    std::vector<parallel::Range> ranges_;  // each worker's channels
    std::vector<uint8_t> reading_;         // the channels that read the current block
};

// The frames whose counts a channel's sum takes at a time in channelMeans.
constexpr int64_t kMeanFrames = 4;

// The mean of each channel's converted counts, summed in frame order from
// 0.0, as centreTrace takes it. The sums are taken straight out of the read
// blocks, a few frames at a time: each channel's sum takes its counts of
// those frames, then the next channel's, so that no chain of additions waits
// for the one before, and each sum is loaded and stored once for them all.
std::vector<double> channelMeans(BlockReader& reader, int64_t frames, const ConvertedCounts& converted) {
    const std::span<const uint64_t> columns = reader.columns();
    const uint64_t rowLength = reader.rawColumns();
    const double* values = converted.byBits();
    std::vector<double> sums(columns.size(), 0.0);
    reader.passFrames(frames, [&](unsigned, size_t from, size_t to, const uint16_t* staged, int64_t blockFrames) {
        int64_t f = 0;
        for (; f + kMeanFrames <= blockFrames; f += kMeanFrames) {
            const uint16_t* row = staged + static_cast<uint64_t>(f) * rowLength;
            for (size_t k = from; k < to; ++k) {
                const uint16_t* count = row + columns[k];
                double sum = sums[k];
                for (int64_t j = 0; j < kMeanFrames; ++j) sum += values[count[static_cast<uint64_t>(j) * rowLength]];
                sums[k] = sum;
            }
        }
        for (; f < blockFrames; ++f) {
            const uint16_t* row = staged + static_cast<uint64_t>(f) * rowLength;
            for (size_t k = from; k < to; ++k) sums[k] += values[row[columns[k]]];
        }
    });
    for (double& sum : sums) sum /= static_cast<double>(frames);
    return sums;
}

// The measures of one interval as the blocks pass: its peak and line length
// over [first, last], and the envelope around it.
struct IntervalJob {
    IntervalRef of;
    int64_t first = 0;
    int64_t last = 0;  // inclusive
    double durationS = 0.0;
    Envelope envelope;  // its bins allocated when its first sample comes
    int64_t bins = 0;
    int64_t next = 0;
    int64_t bin = 0;
    int64_t binFirst = 0;  // the current bin's first position
    int64_t binNext = 0;   // the next bin's, past the envelope after the last
    double previous = 0.0;
    double lineSum = 0.0;
    double peakAbs = 0.0;
    bool done = false;
};

// The first position of envelope bin j (as envelopeOf bins).
int64_t binStart(const IntervalJob& job, int64_t j) {
    const int64_t length = job.envelope.lastSample - job.envelope.firstSample + 1;
    return job.envelope.firstSample + j * length / job.bins;
}

// Positions [job.next, end) of x (which starts at `first`) into the job.
void advanceJob(IntervalJob& job, int64_t first, int64_t end, const CountedSamples& x) {
    const int64_t stop = std::min(end, job.envelope.lastSample + 1);
    for (int64_t p = std::max(job.next, first); p < stop; ++p) {
        const double value = x[static_cast<size_t>(p - first)];
        if (job.bins > 0) {
            if (job.envelope.lows.empty()) {
                job.envelope.lows.resize(static_cast<size_t>(job.bins));
                job.envelope.highs.resize(static_cast<size_t>(job.bins));
            }
            while (p >= job.binNext) {
                job.binFirst = job.binNext;
                ++job.bin;
                job.binNext = job.bin + 1 < job.bins ? binStart(job, job.bin + 1) : job.envelope.lastSample + 1;
            }
            // A bin's lowest and highest in single precision: rounding keeps
            // the order, so they are the rounded lowest and highest samples.
            const auto single = static_cast<float>(value);
            auto& low = job.envelope.lows[static_cast<size_t>(job.bin)];
            auto& high = job.envelope.highs[static_cast<size_t>(job.bin)];
            const bool opens = p == job.binFirst;
            low = opens ? single : std::min(low, single);
            high = opens ? single : std::max(high, single);
        }
        if (p == job.first) {
            job.peakAbs = std::fabs(value);
        } else if (p > job.first && p <= job.last) {
            job.peakAbs = std::max(job.peakAbs, std::fabs(value));
            job.lineSum += std::fabs(value - job.previous);
        }
        job.previous = value;
    }
    job.next = std::max(job.next, stop);
}

// One channel's measures as the blocks pass.
struct ChannelMeasuring {
    int64_t next = 0;                // the next baseline position to add
    double shift = 0.0;              // the baseline's first sample
    std::array<double, 4> sums{};    // interleaved, as windowDeviation sums
    std::array<double, 4> squares{};
    double noiseLevel = std::numeric_limits<double>::quiet_NaN();
    std::vector<IntervalJob> jobs;  // by envelope start
    size_t firstOpen = 0;
};

// Baseline positions of x (from `first`) not added yet: each one's deviation
// from the baseline's first sample, and its square.
void addBaseline(ChannelMeasuring& m, const ChannelFindings& found, int64_t first, const CountedSamples& x) {
    const int64_t to = std::min<int64_t>(first + static_cast<int64_t>(x.size()), found.baselineLast + 1);
    const auto baselineFirst = static_cast<int64_t>(found.baselineFirst);
    int64_t p = std::max({m.next, first, baselineFirst});
    if (p == baselineFirst && p < to) m.shift = x[static_cast<size_t>(p - first)];
    const double shift = m.shift;
    // The sums in locals, each step on its own lane, so that the four
    // chains of each run side by side instead of through memory.
    std::array<double, 4> sums = m.sums, squares = m.squares;
    const auto add = [&](int64_t position, size_t lane) {
        const double deviation = x[static_cast<size_t>(position - first)] - shift;
        sums[lane] += deviation;
        squares[lane] += deviation * deviation;
    };
    const auto lane = [&](int64_t position) { return static_cast<size_t>((position - baselineFirst) % 4); };
    for (; p < to && lane(p) != 0; ++p) add(p, lane(p));
    for (; p + 4 <= to; p += 4)
        for (size_t j = 0; j < 4; ++j) add(p + static_cast<int64_t>(j), j);
    for (; p < to; ++p) add(p, lane(p));
    m.sums = sums;
    m.squares = squares;
    m.next = std::max(m.next, to);
}

double combined(const std::array<double, 4>& sums) { return (sums[0] + sums[1]) + (sums[2] + sums[3]); }

std::vector<IntervalMeasures>& listOf(ChannelMeasures& measures, IntervalKind kind) {
    return kind == IntervalKind::Seizure     ? measures.seizure
           : kind == IntervalKind::Discharge ? measures.discharge
                                             : measures.statusEpilepticus;
}

// The jobs of a channel's intervals, by envelope start, with room for their
// measures in the channel's record.
std::vector<IntervalJob> intervalJobs(std::span<const IntervalPositions> intervals, uint64_t channel,
                                      int64_t frames, double samplingRate, bool envelopes, ChannelMeasures& measures) {
    std::vector<IntervalJob> jobs;
    const auto margin = static_cast<int64_t>(std::ceil(kEnvelopeMarginS * samplingRate));
    const SampleTimes times(static_cast<size_t>(frames), samplingRate);
    for (const IntervalPositions& interval : intervals) {
        IntervalJob job;
        job.first = interval.first;
        job.last = interval.last;
        // As the interval's end time less its start time.
        job.durationS = times[static_cast<size_t>(job.last)] - times[static_cast<size_t>(job.first)];
        const auto kind = static_cast<IntervalKind>(interval.kind);
        job.of = {channel, kind, interval.index, job.durationS, 0.0};
        job.envelope.firstSample = envelopes ? std::max<int64_t>(job.first - margin, 0) : job.first;
        job.envelope.lastSample = envelopes ? std::min<int64_t>(job.last + margin, frames - 1) : job.last;
        const int64_t length = job.envelope.lastSample - job.envelope.firstSample + 1;
        job.bins = envelopes ? std::min<int64_t>(length, static_cast<int64_t>(kEnvelopePairs)) : 0;
        job.next = job.envelope.firstSample;
        job.binFirst = job.envelope.firstSample;
        job.binNext = job.bins > 1 ? binStart(job, 1) : job.envelope.lastSample + 1;
        jobs.push_back(std::move(job));
        std::vector<IntervalMeasures>& list = listOf(measures, kind);
        list.resize(std::max(list.size(), interval.index + 1));
    }
    std::stable_sort(jobs.begin(), jobs.end(), [](const IntervalJob& a, const IntervalJob& b) {
        return a.envelope.firstSample < b.envelope.firstSample;
    });
    return jobs;
}

void closeJob(IntervalJob& job, ChannelEvents& record, const ChannelFindings& found, double samplingRate,
              EnvelopeKeeper& keeper);

// Positions [first, first + x.size()) of the channel into every open job;
// a job whose samples have all passed is closed.
void advanceJobs(ChannelMeasuring& m, int64_t first, const CountedSamples& x, ChannelEvents& record,
                 const ChannelFindings& found, double samplingRate, EnvelopeKeeper& keeper) {
    const int64_t end = first + static_cast<int64_t>(x.size());
    for (size_t j = m.firstOpen; j < m.jobs.size() && m.jobs[j].envelope.firstSample < end; ++j) {
        IntervalJob& job = m.jobs[j];
        if (job.done) continue;
        advanceJob(job, first, end, x);
        if (job.next > job.envelope.lastSample) closeJob(job, record, found, samplingRate, keeper);
    }
    while (m.firstOpen < m.jobs.size() && m.jobs[m.firstOpen].done) ++m.firstOpen;
}


// A job whose samples have all passed: its measures into the channel's, its
// envelope to the keeper.
void closeJob(IntervalJob& job, ChannelEvents& record, const ChannelFindings& found, double samplingRate,
              EnvelopeKeeper& keeper) {
    IntervalMeasures m;
    m.peakAbs = job.peakAbs;
    m.spikes = countSpikes(found.spikes, job.first, job.last, spikeDeadSamples(samplingRate));
    m.lineLength = job.durationS > 0.0 ? job.lineSum / job.durationS : std::numeric_limits<double>::quiet_NaN();
    m.spikeRateHz = job.durationS > 0.0 ? static_cast<double>(m.spikes) / job.durationS
                                        : std::numeric_limits<double>::quiet_NaN();
    listOf(record.measures, job.of.kind)[job.of.interval] = m;
    job.of.peakAbs = m.peakAbs;
    if (job.bins > 0 && keeper.wouldKeep(job.of)) {
        job.envelope.of = job.of;
        keeper.offer(std::move(job.envelope));
    }
    job.envelope = {};
    job.done = true;
}

}  // namespace

std::vector<ChannelEvents> streamRecording(const RecordingDescription& recording, std::span<const uint64_t> channels,
                                           const MemoryPlan& plan, const ProgressHook& hook, bool analyse,
                                           const MeasureOptions& measure) {
    const int64_t frames = recording.frameCount;
    std::vector<ChannelEvents> results(channels.size());
    for (size_t k = 0; k < channels.size(); ++k) {
        results[k].Row = recording.channels.rows[channels[k]];
        results[k].Col = recording.channels.cols[channels[k]];
    }
    const uint64_t fileBytes = rawBytesPerChannel(frames) * recording.rawColumns;
    ProgressReporter progress(hook, {0, channels.size(), 0, fileBytes * kStreamedFullReads, 0, kStreamedFullReads});
    if (channels.empty() || frames == 0) {
        progress.tick(true);
        return results;
    }
    const int64_t history = StreamedDetector::historyFor(recording.samplingRate, plan.stretch);
    BlockReader reader(recording, channels, plan, history, progress);
    const ConvertedCounts converted(recording.conversion, recording.countType);

    uint64_t pass = 1;
    progress.startPass(pass);
    const std::vector<double> means = channelMeans(reader, frames, converted);
    if (!analyse) {
        progress.channelsDone(channels.size());
        progress.tick(true);
        return results;
    }

    StreamedDetector detector(channels.size(), frames, recording.samplingRate, plan.stretch, measure.enabled);
    detector.readsCounts(converted.byBits(), means);
    std::vector<ChannelMeasuring> measuring(measure.enabled ? channels.size() : 0);
    // visit(from, to, first, samples) for channels [from, to) of a batch,
    // kDetectorLanes at a time (which the detector runs side by side), their
    // centred samples converted from the counts as they are read.
    const auto inLanes = [&](auto visit) {
        return [&, visit](unsigned, size_t from, size_t to, int64_t first, auto counts) {
            for (size_t k = from; k < to; k += kDetectorLanes) {
                const size_t last = std::min(to, k + kDetectorLanes);
                std::array<CountedSamples, kDetectorLanes> samples;
                for (size_t j = k; j < last; ++j) samples[j - k] = {counts(j), converted.byBits(), means[j]};
                visit(k, last, first, std::span<const CountedSamples>(samples.data(), last - k));
            }
        };
    };
    const auto forEachChannel = [&](const std::function<void(size_t)>& body) {
        parallel::Handout left(channels.size());
        parallel::runParts(plan.workers, [&](unsigned, const parallel::Run& run) {
            for (auto k = left.next(run); k; k = left.next(run)) body(*k);
        });
    };
    uint64_t bytesTotal = fileBytes * kStreamedFullReads;
    // Later passes read only their spans; the total grows as they are known.
    const auto startPass = [&](std::span<const PositionSpan> spans, bool partial) {
        if (spans.empty()) return;
        if (partial) {
            for (const PositionSpan& span : spans)
                bytesTotal += static_cast<uint64_t>(span.last - span.first) * recording.rawColumns * sizeof(uint16_t);
            progress.setBytesTotal(bytesTotal);
        }
        progress.startPass(++pass);
    };

    // The measures of the intervals ride along the detector's last pass.
    EnvelopeKeeper keeper(measure.envelopeLimit);
    while (detector.stage() != StreamStage::Done) {
        const StreamStage stage = detector.stage();
        const bool baseline = measure.enabled && stage == StreamStage::BaselineSums;
        const bool intervals = measure.enabled && stage == StreamStage::Intervals;
        const bool partial = stage != StreamStage::Sweep;
        // A later pass reads, of each channel, only what it needs.
        std::vector<std::vector<PositionSpan>> wanted(partial ? channels.size() : 0);
        std::vector<PositionSpan> spans;
        for (size_t k = 0; k < wanted.size(); ++k) {
            wanted[k] = detector.channelSpans(k);
            if (intervals) {
                results[k].measures.baselineFound = detector.findings(k).baselineFound;
                results[k].measures.noiseLevel = measuring[k].noiseLevel;
                measuring[k].jobs = intervalJobs(detector.intervalPositions(k), k, frames, recording.samplingRate,
                                                 measure.envelopeLimit > 0, results[k].measures);
                for (const IntervalJob& job : measuring[k].jobs)
                    wanted[k].push_back({job.envelope.firstSample, job.envelope.lastSample + 1});
                wanted[k] = unionOfSpans(std::move(wanted[k]));
            }
            spans.insert(spans.end(), wanted[k].begin(), wanted[k].end());
        }
        spans = partial ? unionOfSpans(std::move(spans)) : detector.spans();
        startPass(spans, partial);
        reader.pass(spans, detector.history(), inLanes([&](size_t from, size_t to, int64_t first, auto samples) {
            detector.advance(from, first, samples);
            for (size_t k = from; k < to; ++k) {
                if (baseline) addBaseline(measuring[k], detector.findings(k), first, samples[k - from]);
                if (intervals)
                    advanceJobs(measuring[k], first, samples[k - from], results[k], detector.findings(k),
                                recording.samplingRate, keeper);
            }
        }), partial ? &wanted : nullptr);
        forEachChannel([&](size_t k) {
            detector.finish(k);
            if (!baseline) return;
            ChannelMeasuring& m = measuring[k];
            const ChannelFindings& found = detector.findings(k);
            const auto count = static_cast<double>(found.baselineLast - found.baselineFirst + 1);
            const double mean = combined(m.sums) / count;
            m.noiseLevel = std::sqrt(std::max(0.0, combined(m.squares) / count - mean * mean));
        });
        detector.nextStage();
    }
    for (size_t k = 0; k < channels.size(); ++k) results[k].result = detector.takeResult(k);
    for (Envelope& envelope : keeper.take()) results[envelope.of.channel].envelopes.push_back(std::move(envelope));
    progress.channelsDone(channels.size());
    progress.tick(true);
    return results;
}

}  // namespace ictoscan::engine
