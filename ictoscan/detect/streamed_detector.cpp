// Each stage below runs the sums of one step of the detector (see
// detect_kernel.cpp) along the channel, carrying them from block to block.
// The moving variance is never stored: where a stage reads it, it is
// recomputed from the last checkpoint at or before the window by the very
// update that produced the checkpoints, so every value is the one the whole
// channel gives, to the bit.
#include "ictoscan/detect/streamed_detector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "ictoscan/detect/pair_kernels.hpp"
#include "ictoscan/detect/spread_bounds.hpp"

namespace ictoscan {

namespace {

// Where a stage reads a block's samples of one channel, x[i] the i-th: a
// pointer to converted samples, or the counts themselves (converted as they
// are read).
const double* samplePointer(std::span<const double> samples) { return samples.data(); }
const CountedSamples& samplePointer(const CountedSamples& samples) { return samples; }

// Positions [first, first + size) of one channel, read through x.
template <typename X>
struct Block {
    int64_t first;
    int64_t size;
    X x;

    int64_t end() const { return first + size; }
    double operator[](int64_t position) const { return x[position - first]; }
};

template <typename Samples>
auto blockOf(int64_t first, const Samples& samples) {
    return Block<std::decay_t<decltype(samplePointer(samples))>>{first, static_cast<int64_t>(samples.size()),
                                                                 samplePointer(samples)};
}

// The lowest moving variance of a stretch without windows yet (and, negated,
// the highest).
constexpr double kNoTrack = std::numeric_limits<double>::infinity();

// A stretch whose largest |x| is above the spike level, and whether its
// candidates are judged by the moving variance recomputed (tracked) or, where
// the sweep's bounds of the track over the stretch lie wholly above the
// variance level, all confirmed.
struct LoudStretch {
    std::size_t stretch;
    bool tracked;
};

// A run of one of the event masks: its intervals' kind and positions.
enum class EventKind { Seizure, Discharge, StatusEpilepticus };
struct EventRun {
    EventKind kind;
    int64_t first;
    int64_t last;  // exclusive
};

}  // namespace

// What every channel of the detection shares.
struct StreamedDetector::Shape {
    int64_t n = 0;
    double rate = 0.0;
    std::size_t stretch = kStretchLength;
    bool keepSpikes = false;
    bool detectable = false;
    WorkingLengths lengths{};
    CandidateWindows windows{};
    int64_t w = 0;            // moving-variance window
    int64_t offset = 0;       // track position of moving variance 0
    int64_t windowCount = 0;  // moving variances
    std::vector<PositionSpan> pieces;  // of the baseline search, in its order

    SampleTimes times() const { return SampleTimes(static_cast<std::size_t>(n), rate); }

    // The checkpoint that holds window k's sums, or the last one before it.
    std::size_t checkpointOf(int64_t k) const {
        const auto s = static_cast<int64_t>(stretch);
        return static_cast<std::size_t>((k + w) / s - w / s);
    }
    // The window checkpoint m holds: m > 0 the window whose entering sample
    // closes stretch w / stretch + m.
    int64_t checkpointWindow(std::size_t m) const {
        const auto s = static_cast<int64_t>(stretch);
        return m == 0 ? 0 : (w / s + static_cast<int64_t>(m)) * s - w;
    }
    // The samples that give the moving variances at track positions
    // [first, last): from the checkpoint before the first to the last
    // window's end. Empty where the track there is 0.
    std::optional<PositionSpan> trackSamples(int64_t first, int64_t last) const {
        const int64_t k0 = std::max(first, offset) - offset;
        const int64_t k1 = std::min(last, offset + windowCount) - offset;
        if (k0 >= k1) return std::nullopt;
        return PositionSpan{checkpointWindow(checkpointOf(k0)), k1 - 1 + w};
    }
};

namespace {

// The running sums of one moving-variance window, moved on window by window
// from the checkpoints.
class TrackCursor {
public:
    // Brings the sums to window k, from the current window where it is near
    // and its samples are in the block, else from the checkpoint at or before
    // k (either way the same bits: a checkpoint is a state of the same
    // chain); false when a sample that takes is not in the block yet (the
    // cursor then waits for the next).
    template <typename X>
    bool reach(int64_t k, const StreamedDetector::Shape& shape, std::span<const RunningSums> checkpoints,
               const Block<X>& block) {
        if (window_ > k || window_ < block.first || k - window_ > static_cast<int64_t>(shape.stretch)) {
            const std::size_t m = shape.checkpointOf(k);
            window_ = shape.checkpointWindow(m);
            sums_ = checkpoints[m];
        }
        if (window_ < k && (window_ < block.first || k - 1 + shape.w >= block.end())) return false;
        const X& x = block.x;
        const int64_t o = block.first;
        RunningSums sums = sums_;  // a local: see sweep
        for (const int64_t w = shape.w; window_ < k; ++window_) sums.slide(x[window_ - o], x[window_ + w - o]);
        sums_ = sums;
        return true;
    }
    double variance(const StreamedDetector::Shape& shape) const { return sums_.variance(static_cast<double>(shape.w)); }

    // visit(variance) for windows from, from + 1, ... before `to`, as far as
    // the block holds their samples; returns the first window not visited.
    template <typename X, typename Visit>
    int64_t forEachWindow(int64_t from, int64_t to, const StreamedDetector::Shape& shape,
                          std::span<const RunningSums> checkpoints, const Block<X>& block, Visit visit) {
        if (from >= to || !reach(from, shape, checkpoints, block)) return from;
        const int64_t w = shape.w;
        const double count = static_cast<double>(w);
        const int64_t last = std::min(to, block.end() - w + 1);
        const X& x = block.x;
        const int64_t o = block.first;
        RunningSums sums = sums_;
        visit(sums.variance(count));
        int64_t k = from + 1;
        for (; k < last; ++k) {
            sums.slide(x[k - 1 - o], x[k - 1 + w - o]);
            visit(sums.variance(count));
        }
        window_ = k - 1;
        sums_ = sums;
        return k;
    }

    // The track value at position i (0 outside the moving variances), once
    // reach() has been given its window; nullopt while it waits.
    template <typename X>
    std::optional<double> trackAt(int64_t i, const StreamedDetector::Shape& shape,
                                  std::span<const RunningSums> checkpoints, const Block<X>& block) {
        if (i < shape.offset || i >= shape.offset + shape.windowCount) return 0.0;
        if (!reach(i - shape.offset, shape, checkpoints, block)) return std::nullopt;
        return variance(shape);
    }

    // The window the sums are at, and its sums; moveTo sets both, as a loop
    // that slid them on outside the cursor left them.
    int64_t window() const { return window_; }
    const RunningSums& sums() const { return sums_; }
    void moveTo(int64_t window, RunningSums sums) {
        window_ = window;
        sums_ = sums;
    }

private:
    int64_t window_ = std::numeric_limits<int64_t>::min();
    RunningSums sums_;
};

}  // namespace

// One channel's state between blocks.
struct StreamedDetector::Channel {
    int64_t next = 0;  // the next position of the stage's chain

    // Sweep.
    double absoluteSum = 0.0;
    double largest = kNoPeak;
    RunningSums sums;
    std::vector<RunningSums> checkpoints;
    std::vector<double> amplitudes;
    // Bounds of the track over each stretch, rounded outwards to single
    // precision, and those of the stretch under way.
    std::vector<float> trackLows;
    std::vector<float> trackHighs;
    double trackLow = kNoTrack;
    double trackHigh = -kNoTrack;
    double trackScale = 0.0;
    int64_t peaksNext = 0;      // the next position of the squares' and peaks' chains
    double squareSum = 0.0;     // of x, for the spread's bounds
    std::size_t piece = 0;
    double peak = kNoPeak;
    std::vector<double> piecePeaks;

    // Deviations: only where the spread's bounds left the baseline window
    // open.
    double meanAbsolute = 0.0;
    double squares = 0.0;
    bool baselineForeseen = false;

    // Baseline.
    ChannelFindings findings;
    int64_t baselineWindow = 0;  // next moving variance of the baseline's
    int64_t baselineWindowEnd = 0;
    TrackCursor cursor;
    double baselineAbsolute = 0.0;
    double baselineSquares = 0.0;  // of x, for the bounds of the baseline's spread
    double baselineMean = 0.0;
    bool spikeLevelForeseen = false;
    VarianceThresholdSums thresholds;
    double spikeLevel = 0.0;
    double varianceLevel = 0.0;

    // Spikes.
    std::vector<LoudStretch> loudStretches;
    std::size_t stretchIndex = 0;

    // Intervals.
    std::vector<EventRun> runs;
    std::size_t runIndex = 0;
    double runSum = 0.0;
    DetectionResult result;
};

namespace {

using Shape = StreamedDetector::Shape;
using Channel = StreamedDetector::Channel;


// The two sweeps over every sample run up to kDetectorLanes channels side by
// side, two to a LanePair, with the whole-channel kernel's loops: one
// channel's chains leave the processor waiting, several keep it busy. The
// chains are loaded from the channels at a block's start and stored back at
// its end; in between they stay in registers.
using kernel::LanePair;

// Bounds of the moving variances of the windows that slide in during a
// stretch of the track, for pairs of lanes, from products with 1 / w instead
// of RunningSums::variance's quotients: each variance is within
// kTrackMargin times `scale` (the largest |squares / w| + (sum / w)^2) of the
// value these products give.
constexpr double kTrackMargin = 64.0 * std::numeric_limits<double>::epsilon();
template <std::size_t P>
struct TrackBounds {
    LanePair reciprocal;
    std::array<LanePair, P> lowest, highest, scale;

    void operator()(std::size_t p, const kernel::PairedSums& sums) {
        const LanePair mean = sums.sum * reciprocal;
        const LanePair meanSquare = mean * mean;
        const LanePair squares = sums.squares * reciprocal;
        const LanePair variance = squares - meanSquare;
        lowest[p] = smallerOf(lowest[p], variance);
        highest[p] = largerOf(highest[p], variance);
        scale[p] = largerOf(scale[p], magnitude(squares) + meanSquare);
    }
};

// v rounded to single precision downwards, or upwards.
float below(double v) {
    const auto f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}
float above(double v) {
    const auto f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

// The channels of P pairs of lanes: a lane without a channel of its own
// repeats its partner's (the last one's) and keeps nothing.
template <std::size_t P>
struct PairedChannels {
    std::array<Channel*, 2 * P> lane;
    std::size_t count;  // lanes with a channel of their own

    // Pair p of a field of the lanes' channels.
    template <typename Field>
    LanePair pair(std::size_t p, Field field) const {
        return LanePair::load(&field(*lane[2 * p]), &field(*lane[2 * p + 1]));
    }
    // keep(channel, lane of its pair) for every lane with a channel of its own.
    template <typename Keep>
    void forEach(Keep keep) const {
        for (std::size_t l = 0; l < count; ++l) keep(*lane[l], l / 2, l % 2);
    }
};

template <std::size_t P>
kernel::Lanes<P> lanesOf(std::span<const std::span<const double>> samples) {
    kernel::Lanes<P> x;
    for (std::size_t l = 0; l < 2 * P; ++l) x[l] = samples[std::min(l, samples.size() - 1)].data();
    return x;
}

template <std::size_t P>
kernel::CountLanes<P> lanesOf(std::span<const CountedSamples> samples) {
    kernel::CountLanes<P> x;
    x.values = samples[0].values;
    std::array<double, 2 * P> means;
    for (std::size_t l = 0; l < 2 * P; ++l) {
        const CountedSamples& lane = samples[std::min(l, samples.size() - 1)];
        if (lane.values != x.values) throw std::invalid_argument("channels advanced together share one conversion");
        x.counts[l] = lane.counts.data();
        means[l] = lane.mean;
    }
    for (std::size_t p = 0; p < P; ++p) x.means[p] = LanePair::load(&means[2 * p], &means[2 * p + 1]);
    return x;
}

template <std::size_t P, typename X>
void sweep(const Shape& shape, const PairedChannels<P>& c, const X& x, int64_t o, int64_t end) {
    const int64_t w = shape.w;
    const int64_t h = w / 2;
    const auto s = static_cast<int64_t>(shape.stretch);
    std::array<kernel::PassOneChains, P> chains;
    TrackBounds<P> track{LanePair::both(1.0 / static_cast<double>(w)), {}, {}, {}};
    for (std::size_t p = 0; p < P; ++p) {
        chains[p].absoluteSum = c.pair(p, [](Channel& ch) -> double& { return ch.absoluteSum; });
        chains[p].largest = c.pair(p, [](Channel& ch) -> double& { return ch.largest; });
        chains[p].sums.sum = c.pair(p, [](Channel& ch) -> double& { return ch.sums.sum; });
        chains[p].sums.squares = c.pair(p, [](Channel& ch) -> double& { return ch.sums.squares; });
        track.lowest[p] = c.pair(p, [](Channel& ch) -> double& { return ch.trackLow; });
        track.highest[p] = c.pair(p, [](Channel& ch) -> double& { return ch.trackHigh; });
        track.scale[p] = c.pair(p, [](Channel& ch) -> double& { return ch.trackScale; });
    }
    // Segments end where a checkpoint or an amplitude is due (at the end of
    // window 0 and of every stretch), and where the track's stretch changes:
    // the window that slides in with sample j lies at track position j - h.
    for (int64_t i = c.lane[0]->next; i < end;) {
        int64_t stop = std::min({end, (i / s + 1) * s, shape.n});
        if (i < w) stop = std::min(stop, w);
        if (i >= h) stop = std::min(stop, h + ((i - h) / s + 1) * s);
        // Up to window 0's end every sample enters the moving variance's
        // sums; from there on one leaves them as another enters.
        const auto from = static_cast<std::size_t>(i - o);
        const auto to = static_cast<std::size_t>(stop - o);
        chains = kernel::passOne<P>(chains, x, from, i < w ? to : from, to, static_cast<std::size_t>(w), track);
        i = stop;
        if (i == w)
            for (std::size_t p = 0; p < P; ++p) track(p, chains[p].sums);
        const bool stretchEnds = i % s == 0 || i == shape.n;
        const bool trackStretchEnds = i >= w && ((i - h) % s == 0 || i == shape.n);
        c.forEach([&](Channel& ch, std::size_t p, std::size_t lane) {
            if (i == w) ch.checkpoints.push_back(kernel::laneOf(chains[p].sums, lane));
            if (stretchEnds) ch.amplitudes.push_back(kernel::laneOf(chains[p].largest, lane));
            if (i % s == 0 && i > w) ch.checkpoints.push_back(kernel::laneOf(chains[p].sums, lane));
            if (trackStretchEnds) {
                // Stretches before the first window's hold only zeros.
                const auto stretch = static_cast<std::size_t>((i - 1 - h) / s);
                ch.trackLows.resize(stretch, 0.0f);
                ch.trackHighs.resize(stretch, 0.0f);
                const double margin = kTrackMargin * kernel::laneOf(track.scale[p], lane);
                ch.trackLows.push_back(below(kernel::laneOf(track.lowest[p], lane) - margin));
                ch.trackHighs.push_back(above(kernel::laneOf(track.highest[p], lane) + margin));
            }
        });
        if (stretchEnds)
            for (kernel::PassOneChains& pair : chains) pair.largest = LanePair::both(kNoPeak);
        if (trackStretchEnds) {
            track.lowest.fill(LanePair::both(kNoTrack));
            track.highest.fill(LanePair::both(-kNoTrack));
            track.scale.fill(LanePair::both(0.0));
        }
    }
    c.forEach([&](Channel& ch, std::size_t p, std::size_t lane) {
        ch.absoluteSum = kernel::laneOf(chains[p].absoluteSum, lane);
        ch.largest = kernel::laneOf(chains[p].largest, lane);
        ch.sums = kernel::laneOf(chains[p].sums, lane);
        ch.trackLow = kernel::laneOf(track.lowest[p], lane);
        ch.trackHigh = kernel::laneOf(track.highest[p], lane);
        ch.trackScale = kernel::laneOf(track.scale[p], lane);
        ch.next = std::max(ch.next, end);
    });
}

// Beside the sweep: the sum of x * x (for the bounds of the spread of |x|)
// and the baseline search's peaks, the largest in each of its pieces.
template <std::size_t P, typename X>
void squaresAndPeaks(const Shape& shape, const PairedChannels<P>& c, const X& x, int64_t o, int64_t end) {
    // A peak is judged against the sample after it: the last position of a
    // block waits for the next block, except at the channel's end.
    const int64_t limit = end == shape.n ? shape.n : end - 1;
    std::array<LanePair, P> squares, peak;
    for (std::size_t p = 0; p < P; ++p) {
        squares[p] = c.pair(p, [](Channel& ch) -> double& { return ch.squareSum; });
        peak[p] = c.pair(p, [](Channel& ch) -> double& { return ch.peak; });
    }
    std::size_t piece = c.lane[0]->piece;
    // Segments outside the pieces, and inside one piece.
    for (int64_t i = c.lane[0]->peaksNext; i < limit;) {
        const bool pieceLeft = piece < shape.pieces.size();
        const bool inside = pieceLeft && i >= shape.pieces[piece].first;
        const int64_t stop = std::min(limit, !pieceLeft ? limit
                                             : inside   ? shape.pieces[piece].last
                                                        : shape.pieces[piece].first);
        const auto from = static_cast<std::size_t>(i - o);
        const auto to = static_cast<std::size_t>(stop - o);
        i = stop;
        if (!inside) {
            squares = kernel::sumOf<P>(squares, x, kernel::Square{}, from, to);
            continue;
        }
        squares = kernel::sumAndPeaks<P>(squares, x, kernel::Square{}, from, to, peak);
        if (i == shape.pieces[piece].last) {
            c.forEach([&](Channel& ch, std::size_t p, std::size_t lane) {
                ch.piecePeaks.push_back(kernel::laneOf(peak[p], lane));
            });
            peak.fill(LanePair::both(kNoPeak));
            ++piece;
        }
    }
    c.forEach([&](Channel& ch, std::size_t p, std::size_t lane) {
        ch.squareSum = kernel::laneOf(squares[p], lane);
        ch.peak = kernel::laneOf(peak[p], lane);
        ch.piece = piece;
        ch.peaksNext = std::max(ch.peaksNext, limit);
    });
}

// The squared deviations of |x| from its mean, for channels whose baseline
// window the bounds of the spread left open.
template <std::size_t P, typename X>
void deviations(const PairedChannels<P>& c, const X& x, int64_t o, int64_t end) {
    std::array<LanePair, P> mean, squares;
    for (std::size_t p = 0; p < P; ++p) {
        mean[p] = c.pair(p, [](Channel& ch) -> double& { return ch.meanAbsolute; });
        squares[p] = c.pair(p, [](Channel& ch) -> double& { return ch.squares; });
    }
    const int64_t from = c.lane[0]->next;
    squares = kernel::sumOf<P>(squares, x, kernel::Deviation<P>{mean}, static_cast<std::size_t>(from - o),
                               static_cast<std::size_t>(end - o));
    c.forEach([&](Channel& ch, std::size_t p, std::size_t lane) {
        ch.squares = kernel::laneOf(squares[p], lane);
        ch.next = std::max(ch.next, end);
    });
}

// stage(lanes, x) for channels [first, first + samples.size()), up to
// kDetectorLanes at a time.
template <typename Samples, typename Stage>
void sideBySide(std::vector<Channel>& channels, std::size_t first, std::span<const Samples> samples, Stage stage) {
    const auto run = [&]<std::size_t P>(std::size_t from, std::size_t count) {
        PairedChannels<P> lanes{{}, count};
        for (std::size_t l = 0; l < 2 * P; ++l) lanes.lane[l] = &channels[first + from + std::min(l, count - 1)];
        stage(lanes, lanesOf<P>(samples.subspan(from, count)));
    };
    static_assert(kDetectorLanes == 4, "two pairs of lanes at most");
    for (std::size_t from = 0; from < samples.size(); from += kDetectorLanes) {
        const std::size_t count = std::min(kDetectorLanes, samples.size() - from);
        if (count > 2)
            run.template operator()<2>(from, count);
        else
            run.template operator()<1>(from, count);
    }
}

// The baseline's chains over the block, side by side for channels whose
// baselines and chains are at the same positions: the sums of |x| and of
// x * x (BaselineSums), or of the squared deviations of |x| from its mean
// (BaselineDeviations).
template <bool Deviations, std::size_t P, typename X>
void baselineChains(const PairedChannels<P>& c, const X& x, int64_t o, int64_t end) {
    const Channel& lead = *c.lane[0];
    const int64_t from = std::max<int64_t>(lead.next, lead.findings.baselineFirst);
    const int64_t stop = std::min<int64_t>(end, lead.findings.baselineLast + 1);
    const auto field = [](Channel& ch) -> double& { return Deviations ? ch.squares : ch.baselineAbsolute; };
    const auto squaresField = [](Channel& ch) -> double& { return ch.baselineSquares; };
    std::array<LanePair, P> chain, squares, mean;
    for (std::size_t p = 0; p < P; ++p) {
        chain[p] = c.pair(p, field);
        squares[p] = c.pair(p, squaresField);
        mean[p] = c.pair(p, [](Channel& ch) -> double& { return ch.baselineMean; });
    }
    for (int64_t i = from; i < stop; ++i)
        for (std::size_t p = 0; p < P; ++p) {
            const LanePair value = kernel::pairAt<P>(x, p, static_cast<std::size_t>(i - o));
            const LanePair size = magnitude(value);
            if constexpr (Deviations) {
                const LanePair deviation = size - mean[p];
                chain[p] = chain[p] + deviation * deviation;
            } else {
                chain[p] = chain[p] + size;
                squares[p] = squares[p] + value * value;
            }
        }
    c.forEach([&](Channel& ch, std::size_t p, std::size_t lane) {
        field(ch) = kernel::laneOf(chain[p], lane);
        if (!Deviations) squaresField(ch) = kernel::laneOf(squares[p], lane);
        ch.next = std::max(ch.next, stop);
    });
}

bool sameBaselinePlace(const Channel& a, const Channel& b) {
    return a.findings.baselineFirst == b.findings.baselineFirst && a.findings.baselineLast == b.findings.baselineLast &&
           a.next == b.next;
}

// The variance threshold's sums of the baseline's moving variances: the
// block's first window, where the cursor brings the sums from the last
// block or a checkpoint. True where the block's next windows can slide on
// from it (thresholdsSideBySide).
template <typename X>
bool startThresholds(const Shape& shape, Channel& c, const Block<X>& block) {
    const int64_t window = c.baselineWindow;
    c.baselineWindow = c.cursor.forEachWindow(window, std::min(window + 1, c.baselineWindowEnd), shape,
                                              c.checkpoints, block,
                                              [&](double variance) { c.thresholds.add(variance); });
    return c.baselineWindow > window;
}

bool sameThresholdPlace(const Channel& a, const Channel& b) {
    return a.baselineWindow == b.baselineWindow && a.baselineWindowEnd == b.baselineWindowEnd &&
           a.cursor.window() == b.cursor.window() && a.thresholds.count == b.thresholds.count;
}

// The rest of the block's baseline windows, side by side for channels whose
// windows are at the same positions, each sliding on from its cursor.
template <std::size_t P, typename X>
void thresholdsSideBySide(const Shape& shape, const PairedChannels<P>& c, const X& x, int64_t o, int64_t end) {
    const Channel& lead = *c.lane[0];
    const int64_t from = lead.baselineWindow;
    const int64_t to = std::min(lead.baselineWindowEnd, end - shape.w + 1);
    if (from >= to) return;
    std::array<kernel::ThresholdChains, P> chains;
    for (std::size_t p = 0; p < P; ++p) {
        const Channel& a = *c.lane[2 * p];
        const Channel& b = *c.lane[2 * p + 1];
        chains[p].window = {LanePair::load(&a.cursor.sums().sum, &b.cursor.sums().sum),
                            LanePair::load(&a.cursor.sums().squares, &b.cursor.sums().squares)};
        chains[p].thresholds = {LanePair::load(&a.thresholds.reference, &b.thresholds.reference),
                                LanePair::load(&a.thresholds.spread, &b.thresholds.spread),
                                LanePair::load(&a.thresholds.sum, &b.thresholds.sum), lead.thresholds.count};
    }
    // Window j begins at sample j, which the block holds at j - o.
    chains = kernel::thresholdChains<P>(chains, x, static_cast<std::size_t>(from - o), static_cast<std::size_t>(to - o),
                                        static_cast<std::size_t>(shape.w));
    c.forEach([&](Channel& ch, std::size_t p, std::size_t lane) {
        const kernel::ThresholdChains& pair = chains[p];
        ch.cursor.moveTo(to - 1, kernel::laneOf(pair.window, lane));
        ch.thresholds = {kernel::laneOf(pair.thresholds.reference, lane), kernel::laneOf(pair.thresholds.spread, lane),
                         kernel::laneOf(pair.thresholds.sum, lane), pair.thresholds.count};
        ch.baselineWindow = to;
    });
}

PositionSpan stretchPositions(const Shape& shape, std::size_t stretch) {
    const auto first = static_cast<int64_t>(stretch * shape.stretch);
    return {first, std::min(shape.n, first + static_cast<int64_t>(shape.stretch))};
}

template <typename X>
void spikes(const Shape& shape, Channel& c, const Block<X>& block) {
    for (; c.stretchIndex < c.loudStretches.size(); ++c.stretchIndex) {
        const LoudStretch loud = c.loudStretches[c.stretchIndex];
        const PositionSpan stretch = stretchPositions(shape, loud.stretch);
        for (int64_t i = std::max(c.next, stretch.first); i < stretch.last; ++i) {
            if (i >= block.end()) {
                c.next = i;
                return;
            }
            if (std::fabs(block[i]) > c.spikeLevel && static_cast<double>(i) > shape.lengths.firstSecondLimit) {
                if (!loud.tracked) {
                    c.findings.spikes.push_back(static_cast<int32_t>(i));
                    continue;
                }
                const auto track = c.cursor.trackAt(i, shape, c.checkpoints, block);
                if (!track) {
                    c.next = i;
                    return;
                }
                if (*track > c.varianceLevel) c.findings.spikes.push_back(static_cast<int32_t>(i));
            }
        }
        c.next = stretch.last;
    }
}

template <typename X>
void intervals(const Shape& shape, Channel& c, const Block<X>& block) {
    const SampleTimes times = shape.times();
    const int64_t varianceEnd = shape.offset + shape.windowCount;
    for (; c.runIndex < c.runs.size(); ++c.runIndex) {
        const EventRun& run = c.runs[c.runIndex];
        double sum = c.runSum;  // a local: see sweep
        int64_t i = std::max(c.next, run.first);
        // The track is 0 before the first moving variance and after the last.
        for (; i < std::min(run.last, shape.offset); ++i) sum = sum + 0.0;
        if (i < std::min(run.last, varianceEnd)) {
            i = shape.offset + c.cursor.forEachWindow(i - shape.offset, std::min(run.last, varianceEnd) - shape.offset,
                                                      shape, c.checkpoints, block,
                                                      [&](double variance) { sum = sum + variance; });
        }
        if (i < std::min(run.last, varianceEnd)) {
            c.runSum = sum;
            c.next = i;
            return;
        }
        for (; i < run.last; ++i) sum = sum + 0.0;
        IntervalList& list = run.kind == EventKind::Seizure     ? c.result.SzTimes
                             : run.kind == EventKind::Discharge ? c.result.DischargeTimes
                                                                : c.result.SETimes;
        list.push_back({times[static_cast<std::size_t>(run.first)], times[static_cast<std::size_t>(run.last - 1)],
                        sum / static_cast<double>(run.last - run.first)});
        c.runSum = 0.0;
        c.next = run.last;
    }
}

// The runs of the three masks, by position (the masks are disjoint).
std::vector<EventRun> eventRuns(const EventMasks& masks) {
    std::vector<EventRun> runs;
    const auto add = [&](const BitVector& mask, EventKind kind) {
        const std::size_t size = mask.size();
        for (std::size_t start = mask.findNextSet(0); start < size;) {
            const std::size_t end = mask.findNextClear(start);
            runs.push_back({kind, static_cast<int64_t>(start), static_cast<int64_t>(end)});
            start = mask.findNextSet(end);
        }
    };
    add(masks.seizure, EventKind::Seizure);
    add(masks.discharge, EventKind::Discharge);
    add(masks.statusEpilepticus, EventKind::StatusEpilepticus);
    std::sort(runs.begin(), runs.end(), [](const EventRun& a, const EventRun& b) { return a.first < b.first; });
    return runs;
}

// The pieces the baseline search asks for, in its order.
std::vector<PositionSpan> searchPieces(const CandidateWindows& windows) {
    std::vector<PositionSpan> pieces;
    double lowest;
    lowestWindowPeaks(
        windows,
        [&](std::size_t from, std::size_t to, std::span<double> peaks) {
            pieces.push_back({static_cast<int64_t>(from), static_cast<int64_t>(to)});
            peaks[0] = kNoPeak;
        },
        std::span<double>(&lowest, 1));
    return pieces;
}

// Adds span to ascending spans, merging it with the last where they touch.
void addSpan(std::vector<PositionSpan>& spans, PositionSpan span) {
    if (span.first >= span.last) return;
    if (!spans.empty() && span.first <= spans.back().last)
        spans.back().last = std::max(spans.back().last, span.last);
    else
        spans.push_back(span);
}

// The baseline search over the channel's piece peaks, with these statistics.
SampleWindow firstQuietWindow(const Shape& shape, const Channel& c, AbsoluteStats stats) {
    const PiecePeaks stored = [&](std::size_t from, std::size_t, std::span<double> peaks) {
        const auto piece =
            std::lower_bound(shape.pieces.begin(), shape.pieces.end(), static_cast<int64_t>(from),
                             [](const PositionSpan& p, int64_t position) { return p.first < position; });
        peaks[0] = c.piecePeaks[static_cast<std::size_t>(piece - shape.pieces.begin())];
    };
    double lowest;
    lowestWindowPeaks(shape.windows, stored, std::span<double>(&lowest, 1));
    return ictoscan::firstQuietWindow(stored, shape.windows, stats, lowest);
}

// The channel's baseline window, and the moving variances the baseline
// stages take from it.
void setBaseline(const Shape& shape, Channel& c, SampleWindow baseline) {
    std::vector<double>().swap(c.piecePeaks);
    c.findings.baselineFound = true;
    c.findings.baselineFirst = baseline.first;
    c.findings.baselineLast = baseline.last;
    const TrackRange range = baselineVarianceRange(shape.times(), shape.lengths.halfWindow, baseline);
    c.baselineWindow = static_cast<int64_t>(range.first) - shape.offset;
    c.baselineWindowEnd = static_cast<int64_t>(range.last) - shape.offset;
}

// Whether some sample values[count] - mean of a channel read as 16-bit
// counts has a magnitude in (low, high].
bool anyMagnitudeBetween(const double* values, double mean, double low, double high) {
    bool any = false;
    for (std::size_t count = 0; count <= std::numeric_limits<uint16_t>::max(); ++count) {
        const double size = std::fabs(values[count] - mean);
        any |= size > low && size <= high;
    }
    return any;
}

// The bounds of the track over a stretch: the sweep's, and 0 where the
// stretch reaches before the first moving variance or after the last.
std::pair<double, double> trackBounds(const Shape& shape, const Channel& c, std::size_t stretch) {
    const PositionSpan positions = stretchPositions(shape, stretch);
    const bool zeros = positions.first < shape.offset || positions.last > shape.offset + shape.windowCount;
    if (stretch >= c.trackLows.size()) return {0.0, 0.0};
    double low = c.trackLows[stretch];
    double high = c.trackHighs[stretch];
    if (zeros) {
        low = std::min(low, 0.0);
        high = std::max(high, 0.0);
    }
    // The track is a variance below 0 read as 0.
    return {std::max(low, 0.0), std::max(high, 0.0)};
}

// The levels the spikes are judged by; then the stretches loud enough to
// hold one, less those whose track lies wholly at or below the variance
// level, and which of them need the track recomputed.
void setSpikeLevels(const Shape& shape, Channel& c, double spikeLevel) {
    c.spikeLevel = spikeLevel;
    c.varianceLevel = c.thresholds.threshold();
    // The sweep's bounds hold where every sum was finite.
    const bool bounded = std::isfinite(c.absoluteSum) && std::isfinite(c.squareSum);
    for (std::size_t s = 0; s < c.amplitudes.size(); ++s) {
        if (!(c.amplitudes[s] > c.spikeLevel)) continue;
        if (!bounded) {
            c.loudStretches.push_back({s, true});
            continue;
        }
        const auto [low, high] = trackBounds(shape, c, s);
        if (!(std::isfinite(low) && std::isfinite(high))) {
            c.loudStretches.push_back({s, true});
        } else if (low > c.varianceLevel) {
            c.loudStretches.push_back({s, false});
        } else if (high > c.varianceLevel) {
            c.loudStretches.push_back({s, true});
        }
    }
    std::vector<double>().swap(c.amplitudes);
    std::vector<float>().swap(c.trackLows);
    std::vector<float>().swap(c.trackHighs);
}

}  // namespace

std::vector<PositionSpan> unionOfSpans(std::vector<PositionSpan> all) {
    std::sort(all.begin(), all.end(), [](const PositionSpan& a, const PositionSpan& b) { return a.first < b.first; });
    std::vector<PositionSpan> merged;
    for (const PositionSpan& span : all) addSpan(merged, span);
    return merged;
}

StreamedDetector::StreamedDetector(std::size_t channels, int64_t sampleCount, double samplingRate,
                                   std::size_t stretch, bool keepSpikes)
    : shape_(std::make_unique<Shape>()), channels_(channels) {
    if (stretch == 0 || stretch % kStretchLength != 0)
        throw std::invalid_argument("stretches are a multiple of " + std::to_string(kStretchLength) + " samples");
    Shape& shape = *shape_;
    shape.n = sampleCount;
    shape.rate = samplingRate;
    shape.stretch = stretch;
    shape.keepSpikes = keepSpikes;
    // As the whole-channel detector: sample positions are 32-bit throughout,
    // and without working lengths or a candidate window nothing is detected.
    const auto lengths = workingLengths(samplingRate);
    if (sampleCount <= 0 || sampleCount > std::numeric_limits<int32_t>::max() || !lengths) {
        stage_ = StreamStage::Done;
        return;
    }
    const SampleTimes times = shape.times();
    const auto windows = candidateWindows(static_cast<std::size_t>(sampleCount), times[times.size() - 1], samplingRate);
    if (!windows) {
        stage_ = StreamStage::Done;
        return;
    }
    shape.detectable = true;
    shape.lengths = *lengths;
    shape.windows = *windows;
    shape.w = lengths->varianceWindow;
    const bool tracked = sampleCount >= shape.w;
    shape.offset = tracked ? static_cast<int64_t>(trackOffset(times, lengths->halfWindow)) : 0;
    shape.windowCount = tracked ? sampleCount - shape.w + 1 : 0;
    shape.pieces = searchPieces(*windows);
    history_ = historyFor(samplingRate, stretch);
}

StreamedDetector::~StreamedDetector() = default;

int64_t StreamedDetector::history() const {
    switch (stage_) {
        case StreamStage::Sweep: return shape_->w;        // the sample leaving the moving variance
        case StreamStage::Deviations: return 0;
        case StreamStage::Done: return 0;
        default: return history_;
    }
}

int64_t StreamedDetector::historyFor(double samplingRate, std::size_t stretch) {
    const auto lengths = workingLengths(samplingRate);
    // A moving variance reaches a window back; one recomputed from its
    // checkpoint a stretch more.
    return lengths ? lengths->varianceWindow + static_cast<int64_t>(stretch) : 0;
}

std::vector<PositionSpan> StreamedDetector::spans() const {
    const Shape& shape = *shape_;
    switch (stage_) {
        case StreamStage::Sweep:
            return {{0, shape.n}};
        case StreamStage::Done:
            return {};
        default:
            break;
    }
    std::vector<PositionSpan> all;
    for (std::size_t channel = 0; channel < channels_.size(); ++channel) {
        const std::vector<PositionSpan> own = channelSpans(channel);
        all.insert(all.end(), own.begin(), own.end());
    }
    return unionOfSpans(std::move(all));
}

std::vector<PositionSpan> StreamedDetector::channelSpans(std::size_t channel) const {
    const Shape& shape = *shape_;
    const Channel& c = channels_[channel];
    std::vector<PositionSpan> own;
    const PositionSpan baseline{c.findings.baselineFirst, c.findings.baselineLast + 1};
    switch (stage_) {
        case StreamStage::Sweep:
            own.push_back({0, shape.n});
            break;
        case StreamStage::Deviations:
            if (!c.baselineForeseen) own.push_back({0, shape.n});
            break;
        case StreamStage::BaselineSums:
            own.push_back(baseline);
            if (c.baselineWindow < c.baselineWindowEnd)
                own.push_back({shape.checkpointWindow(shape.checkpointOf(c.baselineWindow)),
                               c.baselineWindowEnd - 1 + shape.w});
            break;
        case StreamStage::BaselineDeviations:
            if (!c.spikeLevelForeseen) own.push_back(baseline);
            break;
        case StreamStage::Spikes:
            for (const LoudStretch& loud : c.loudStretches) {
                const PositionSpan positions = stretchPositions(shape, loud.stretch);
                own.push_back(positions);
                if (!loud.tracked) continue;
                if (const auto track = shape.trackSamples(positions.first, positions.last)) own.push_back(*track);
            }
            break;
        case StreamStage::Intervals:
            for (const EventRun& run : c.runs)
                if (const auto track = shape.trackSamples(run.first, run.last)) own.push_back(*track);
            break;
        case StreamStage::Done:
            break;
    }
    return unionOfSpans(std::move(own));
}

void StreamedDetector::advance(std::size_t firstChannel, int64_t first,
                               std::span<const std::span<const double>> samples) {
    advanceBlock(firstChannel, first, samples);
}

void StreamedDetector::advance(std::size_t firstChannel, int64_t first, std::span<const CountedSamples> samples) {
    advanceBlock(firstChannel, first, samples);
}

template <typename Samples>
void StreamedDetector::advanceBlock(std::size_t firstChannel, int64_t first, std::span<const Samples> samples) {
    const Shape& shape = *shape_;
    if (samples.empty()) return;
    const int64_t end = first + static_cast<int64_t>(samples[0].size());
    for (const auto& channel : samples)
        if (first + static_cast<int64_t>(channel.size()) != end)
            throw std::invalid_argument("channels advanced together take the same positions");
    switch (stage_) {
        case StreamStage::Sweep:
            // Two loops over the block rather than one: fused, their chains
            // outgrow the registers.
            sideBySide(channels_, firstChannel, samples,
                       [&](const auto& lanes, const auto& x) { sweep(shape, lanes, x, first, end); });
            sideBySide(channels_, firstChannel, samples,
                       [&](const auto& lanes, const auto& x) { squaresAndPeaks(shape, lanes, x, first, end); });
            return;
        case StreamStage::Deviations:
            sideBySide(channels_, firstChannel, samples,
                       [&](const auto& lanes, const auto& x) { deviations(lanes, x, first, end); });
            return;
        default:
            break;
    }
    if (stage_ == StreamStage::BaselineSums || stage_ == StreamStage::BaselineDeviations) {
        const bool deviations = stage_ == StreamStage::BaselineDeviations;
        // Channels whose baselines lie where their neighbours' do (most, in
        // a quiet recording) run side by side.
        for (std::size_t j = 0; j < samples.size();) {
            std::size_t to = j + 1;
            while (to < samples.size() && sameBaselinePlace(channels_[firstChannel + j], channels_[firstChannel + to]))
                ++to;
            sideBySide(channels_, firstChannel + j, samples.subspan(j, to - j), [&](const auto& lanes, const auto& x) {
                if (deviations)
                    baselineChains<true>(lanes, x, first, end);
                else
                    baselineChains<false>(lanes, x, first, end);
            });
            j = to;
        }
        if (deviations) return;
        // The variance threshold's chains, side by side as the baseline's.
        std::vector<uint8_t> started(samples.size());
        for (std::size_t j = 0; j < samples.size(); ++j)
            started[j] = startThresholds(shape, channels_[firstChannel + j], blockOf(first, samples[j]));
        for (std::size_t j = 0; j < samples.size();) {
            std::size_t to = j + 1;
            while (to < samples.size() && started[j] && started[to] &&
                   sameThresholdPlace(channels_[firstChannel + j], channels_[firstChannel + to]))
                ++to;
            if (started[j])
                sideBySide(channels_, firstChannel + j, samples.subspan(j, to - j),
                           [&](const auto& lanes, const auto& x) { thresholdsSideBySide(shape, lanes, x, first, end); });
            j = to;
        }
        return;
    }
    for (std::size_t j = 0; j < samples.size(); ++j) {
        Channel& c = channels_[firstChannel + j];
        const auto block = blockOf(first, samples[j]);
        switch (stage_) {
            case StreamStage::Spikes: spikes(shape, c, block); break;
            case StreamStage::Intervals: intervals(shape, c, block); break;
            default: break;
        }
    }
}

void StreamedDetector::finish(std::size_t channel) {
    const Shape& shape = *shape_;
    Channel& c = channels_[channel];
    const auto count = static_cast<double>(shape.n);
    c.next = 0;
    switch (stage_) {
        case StreamStage::Sweep: {
            c.meanAbsolute = c.absoluteSum / count;
            // The window the search finds at both ends of the spread's
            // bounds is the one it finds at the spread itself (a larger
            // spread only quietens windows): the deviations' pass is then
            // not needed.
            const auto spread = spreadBounds(c.absoluteSum, c.squareSum, c.meanAbsolute, shape.n);
            if (!spread) break;
            const SampleWindow low = firstQuietWindow(shape, c, {c.meanAbsolute, spread->low});
            if (low == firstQuietWindow(shape, c, {c.meanAbsolute, spread->high})) {
                c.baselineForeseen = true;
                setBaseline(shape, c, low);
            }
            break;
        }
        case StreamStage::Deviations:
            if (!c.baselineForeseen)
                setBaseline(shape, c, firstQuietWindow(shape, c, {c.meanAbsolute, std::sqrt(c.squares / count)}));
            c.squares = 0.0;
            break;
        case StreamStage::BaselineSums: {
            const auto length = static_cast<int64_t>(c.findings.baselineLast - c.findings.baselineFirst + 1);
            c.baselineMean = c.baselineAbsolute / static_cast<double>(length);
            // Where no sample the channel can hold lies between the spike
            // levels of the two ends of the spread's bounds, every sample is
            // judged alike at either end, and so at the level itself.
            if (!countValues_) break;
            const auto spread = spreadBounds(c.baselineAbsolute, c.baselineSquares, c.baselineMean, length);
            if (!spread) break;
            const double low = spread->low * 6.0 + c.baselineMean;
            const double high = spread->high * 6.0 + c.baselineMean;
            if (anyMagnitudeBetween(countValues_, countMeans_[channel], low, high)) break;
            c.spikeLevelForeseen = true;
            setSpikeLevels(shape, c, high);
            break;
        }
        case StreamStage::BaselineDeviations:
            if (!c.spikeLevelForeseen) {
                const double length = static_cast<double>(c.findings.baselineLast - c.findings.baselineFirst + 1);
                setSpikeLevels(shape, c, std::sqrt(c.squares / length) * 6.0 + c.baselineMean);
            }
            break;
        case StreamStage::Spikes: {
            std::vector<LoudStretch>().swap(c.loudStretches);
            if (!c.findings.spikes.empty()) {
                BitVector spikes(static_cast<std::size_t>(shape.n));
                for (const int32_t position : c.findings.spikes) spikes.set(static_cast<std::size_t>(position));
                c.runs = eventRuns(buildEventMasks(spikes, shape.lengths));
            }
            if (!shape.keepSpikes) std::vector<int32_t>().swap(c.findings.spikes);
            break;
        }
        case StreamStage::Intervals:
            // Intervals wholly where the track is 0 need no samples.
            intervals(shape, c, Block<const double*>{0, 0, nullptr});
            if (c.runIndex < c.runs.size()) throw std::logic_error("an interval's samples were not all passed");
            std::vector<EventRun>().swap(c.runs);
            std::vector<RunningSums>().swap(c.checkpoints);
            break;
        case StreamStage::Done:
            break;
    }
}

void StreamedDetector::readsCounts(const double* values, std::span<const double> means) {
    countValues_ = values;
    countMeans_.assign(means.begin(), means.end());
}

void StreamedDetector::nextStage() {
    if (stage_ != StreamStage::Done) stage_ = static_cast<StreamStage>(static_cast<int>(stage_) + 1);
}

DetectionResult StreamedDetector::takeResult(std::size_t channel) { return std::move(channels_[channel].result); }

std::vector<IntervalPositions> StreamedDetector::intervalPositions(std::size_t channel) const {
    std::vector<IntervalPositions> positions;
    std::array<std::size_t, 3> counts{};
    for (const EventRun& run : channels_[channel].runs) {
        const auto kind = static_cast<int>(run.kind);
        positions.push_back({kind, counts[static_cast<std::size_t>(kind)]++, run.first, run.last - 1});
    }
    return positions;
}

const ChannelFindings& StreamedDetector::findings(std::size_t channel) const { return channels_[channel].findings; }

ChannelFindings StreamedDetector::takeFindings(std::size_t channel) { return std::move(channels_[channel].findings); }

std::size_t StreamedDetector::stateBytes(int64_t sampleCount, double samplingRate, std::size_t stretch) {
    const auto n = static_cast<std::size_t>(std::max<int64_t>(sampleCount, 0));
    const std::size_t stretches = n / stretch + 2;
    // A checkpoint, an amplitude and the track's bounds per stretch; the
    // list of loud stretches and the spans a stage reads (at most one a
    // stretch); a peak for each of the baseline search's pieces (two a
    // second; their list is shared).
    const std::size_t seconds = samplingRate >= 1.0 ? static_cast<std::size_t>(n / samplingRate) + 2 : n + 2;
    return sizeof(Channel) +
           stretches * (sizeof(RunningSums) + sizeof(double) + 2 * sizeof(float) + sizeof(LoudStretch) +
                        sizeof(PositionSpan)) +
           2 * seconds * sizeof(double);
}

std::size_t StreamedDetector::finishBytes(int64_t sampleCount) {
    // The spikes and the five masks of buildEventMasks at most at once.
    return 6 * sizeof(uint64_t) * ((static_cast<std::size_t>(std::max<int64_t>(sampleCount, 0)) + 63) / 64);
}

}  // namespace ictoscan
