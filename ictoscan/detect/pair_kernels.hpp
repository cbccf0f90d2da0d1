// The loops of the detector's sweeps over every sample, for pairs of
// lanes (LanePair) side by side: the whole-channel kernel runs them over
// converted traces, the streamed detector over blocks of counts. Each lane's
// chains run in the order of the scalar stages, so a lane's results are its
// channel's alone, to the bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ictoscan/detect/lane_pair.hpp"
#include "ictoscan/detect/stages.hpp"

namespace ictoscan::kernel {

using PairedSums = BasicRunningSums<LanePair>;

inline double laneOf(LanePair pair, std::size_t lane) { return lane == 0 ? pair.first() : pair.second(); }
inline RunningSums laneOf(const PairedSums& sums, std::size_t lane) {
    return {laneOf(sums.sum, lane), laneOf(sums.squares, lane)};
}

// The lanes' channels, two to a LanePair. The hot loops below take them, and
// their chains, by value and return the chains: locals that nothing else can
// reach stay in registers, where a chain kept in memory would wait on a store
// and a load at every step.
template <std::size_t P>
using Lanes = std::array<const double*, 2 * P>;

template <std::size_t P>
inline LanePair pairAt(const Lanes<P>& x, std::size_t p, std::size_t i) {
    return LanePair::load(x[2 * p] + i, x[2 * p + 1] + i);
}

// Lanes whose samples are held as 16-bit counts: lane l's sample i is
// values[counts[l][i]] less the lane's mean, converted as it is read, the
// very value of the converted, centred trace.
template <std::size_t P>
struct CountLanes {
    std::array<const uint16_t*, 2 * P> counts;
    const double* values;             // each count's converted value, by its bits
    std::array<LanePair, P> means;    // two lanes' means to a pair
};

template <std::size_t P>
inline LanePair pairAt(const CountLanes<P>& x, std::size_t p, std::size_t i) {
    return LanePair::load(x.values + x.counts[2 * p][i], x.values + x.counts[2 * p + 1][i]) - x.means[p];
}

// Pass 1's chains for one pair of lanes.
struct PassOneChains {
    LanePair absoluteSum;
    LanePair largest;  // of the current stretch
    PairedSums sums;
};

// One sample's magnitude into the |x| chains.
inline void addMagnitude(PassOneChains& chains, LanePair value) {
    const LanePair size = magnitude(value);
    chains.absoluteSum = chains.absoluteSum + size;
    chains.largest = largerOf(chains.largest, size);
}

// What passOne does with each window's sums once it has slid: nothing, or
// (a streamed sweep) keep bounds of the moving variances.
struct IgnoreWindows {
    void operator()(std::size_t, const PairedSums&) const {}
};

// Samples [from, to) of a stretch: every sample enters the sums, and from
// firstEntering on one leaves them, w samples before it; windows(p, sums)
// sees pair p's sums of every window that slides in.
template <std::size_t P, typename X, typename Windows>
inline std::array<PassOneChains, P> passOne(std::array<PassOneChains, P> chains, const X& x, std::size_t from,
                                            std::size_t firstEntering, std::size_t to, std::size_t w,
                                            Windows& windows) {
    for (std::size_t i = from; i < firstEntering; ++i)
        for (std::size_t p = 0; p < P; ++p) {
            const LanePair value = pairAt<P>(x, p, i);
            addMagnitude(chains[p], value);
            chains[p].sums.add(value);
        }
    for (std::size_t i = firstEntering; i < to; ++i)
        for (std::size_t p = 0; p < P; ++p) {
            const LanePair value = pairAt<P>(x, p, i);
            addMagnitude(chains[p], value);
            chains[p].sums.slide(pairAt<P>(x, p, i - w), value);
            windows(p, chains[p].sums);
        }
    return chains;
}

template <std::size_t P, typename X>
inline std::array<PassOneChains, P> passOne(std::array<PassOneChains, P> chains, const X& x, std::size_t from,
                                            std::size_t firstEntering, std::size_t to, std::size_t w) {
    IgnoreWindows none;
    return passOne<P>(chains, x, from, firstEntering, to, w, none);
}

// Terms of a lane's chain: the squared deviation of |x| from the lane's mean
// of |x| (absoluteStats' spread), or the square of x.
template <std::size_t P>
struct Deviation {
    std::array<LanePair, P> mean;
    LanePair operator()(std::size_t p, LanePair value) const {
        const LanePair deviation = magnitude(value) - mean[p];
        return deviation * deviation;
    }
};
struct Square {
    LanePair operator()(std::size_t, LanePair value) const { return value * value; }
};

// Each lane's chain of terms over [from, to), added in ascending position.
template <std::size_t P, typename X, typename Term>
inline std::array<LanePair, P> sumOf(std::array<LanePair, P> chain, const X& x, const Term& term, std::size_t from,
                                     std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        for (std::size_t p = 0; p < P; ++p) chain[p] = chain[p] + term(p, pairAt<P>(x, p, i));
    return chain;
}

// sumOf over [from, to), and beside it the largest strict local maximum (as
// localPeakAt judges each sample): largestPeak, the largest before `from`
// (kNoPeak where there is none), becomes the largest up to `to`. The
// positions before `from` and at `to` are read as neighbours.
template <std::size_t P, typename X, typename Term>
inline std::array<LanePair, P> sumAndPeaks(std::array<LanePair, P> chain, const X& x, const Term& term,
                                           std::size_t from, std::size_t to, std::array<LanePair, P>& largestPeak) {
    const LanePair noPeak = LanePair::both(kNoPeak);
    std::array<LanePair, P> peak = largestPeak, before, value;
    for (std::size_t p = 0; p < P; ++p) {
        before[p] = pairAt<P>(x, p, from - 1);
        value[p] = pairAt<P>(x, p, from);
    }
    for (std::size_t i = from; i < to; ++i)
        for (std::size_t p = 0; p < P; ++p) {
            const LanePair after = pairAt<P>(x, p, i + 1);
            chain[p] = chain[p] + term(p, value[p]);
            peak[p] = largerOf(peak[p], peakOr(value[p], before[p], after, noPeak));
            before[p] = value[p];
            value[p] = after;
        }
    largestPeak = peak;
    return chain;
}

// The running sums of one moving-variance window and the threshold sums of
// the variances so far, for a pair of lanes.
struct ThresholdChains {
    PairedSums window;
    BasicVarianceThresholdSums<LanePair> thresholds;
};

// The windows from `from` to `to`: each slides on by one sample and adds its
// variance. Window j begins at each lane's sample j.
template <std::size_t P, typename X>
inline std::array<ThresholdChains, P> thresholdChains(std::array<ThresholdChains, P> chains, const X& x,
                                                      std::size_t from, std::size_t to, std::size_t w) {
    const LanePair count = LanePair::both(static_cast<double>(w));
    for (std::size_t j = from; j < to; ++j)
        for (std::size_t p = 0; p < P; ++p) {
            chains[p].window.slide(pairAt<P>(x, p, j - 1), pairAt<P>(x, p, j + w - 1));
            chains[p].thresholds.add(chains[p].window.variance(count));
        }
    return chains;
}

}  // namespace ictoscan::kernel
