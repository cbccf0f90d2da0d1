// Random channels for comparing the detector with its references: integer
// and fractional rates, noisy, coarse and constant baselines, single spikes,
// discharge trains, seizures, status epilepticus, NaN and infinities.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <span>
#include <vector>

namespace ictoscan::test {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Channel {
    double fs;
    std::vector<double> samples;
};

inline double uniform(std::mt19937_64& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
inline int uniformInt(std::mt19937_64& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
inline bool chance(std::mt19937_64& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// A spike of one to three samples, of either sign, far above the noise.
inline void plantSpike(std::vector<double>& x, double fs, double seconds, double amplitude, std::mt19937_64& rng) {
    const auto at = static_cast<std::size_t>(seconds * fs);
    const int width = uniformInt(rng, 1, 3);
    for (int k = 0; k < width && at + static_cast<std::size_t>(k) < x.size(); ++k) x[at + k] += k % 2 ? -amplitude : amplitude;
}

// Spikes from `start` for `seconds`, `gapLo` to `gapHi` seconds apart.
inline void plantSpikes(std::vector<double>& x, double fs, double start, double seconds, double gapLo, double gapHi,
                 double sigma, std::mt19937_64& rng) {
    for (double s = start; s < start + seconds; s += uniform(rng, gapLo, gapHi))
        plantSpike(x, fs, s, uniform(rng, 12.0, 60.0) * sigma * (chance(rng, 0.5) ? 1.0 : -1.0), rng);
}

// A rate and a duration.
struct ChannelShape {
    double fs;
    double seconds;
};

inline ChannelShape randomShape(std::mt19937_64& rng, double maxRate) {
    const double fs = chance(rng, 0.5) ? uniformInt(rng, 1, static_cast<int>(maxRate)) : uniform(rng, 1.0, maxRate);
    double seconds = 0.0;
    switch (uniformInt(rng, 0, 9)) {
        case 0: seconds = uniform(rng, 10.0, 140.0); break;
        case 1: case 2: case 3: case 4: seconds = uniform(rng, 140.0, 330.0); break;
        default: seconds = uniform(rng, 330.0, 700.0);
    }
    return {fs, seconds};
}

inline Channel randomChannel(std::mt19937_64& rng, ChannelShape shape) {
    const auto [fs, seconds] = shape;
    const auto n = static_cast<std::size_t>(seconds * fs);
    const double sigma = uniform(rng, 0.1, 10.0);
    std::vector<double> x(std::max<std::size_t>(n, 1));
    if (chance(rng, 0.06)) {
        std::fill(x.begin(), x.end(), chance(rng, 0.5) ? 0.0 : uniform(rng, -3.0, 3.0));
    } else {
        std::normal_distribution<double> noise(0.0, sigma);
        for (double& v : x) v = noise(rng);
        if (chance(rng, 0.2))  // coarse converter steps: ties and flat tops
            for (double& v : x) v = std::round(v / sigma * 4.0) * 0.25;
    }
    // Events mostly after the first baseline window, now and then inside it.
    const auto eventStart = [&] { return chance(rng, 0.8) ? uniform(rng, 140.0, seconds) : uniform(rng, 0.0, seconds); };
    const int events = uniformInt(rng, 0, 6);
    for (int e = 0; e < events; ++e) {
        switch (uniformInt(rng, 0, 4)) {
            case 0: plantSpikes(x, fs, eventStart(), 0.0, 1.0, 1.0, sigma, rng); break;  // one spike
            case 1: plantSpikes(x, fs, eventStart(), uniform(rng, 1.0, 9.0), 0.3, 1.5, sigma, rng); break;
            case 2: case 3: plantSpikes(x, fs, eventStart(), uniform(rng, 8.0, 60.0), 0.15, 0.9, sigma, rng); break;
            default: plantSpikes(x, fs, uniform(rng, 100.0, 200.0), uniform(rng, 280.0, 420.0), 3.0, 24.0, sigma, rng);
        }
    }
    if (chance(rng, 0.03)) x[rng() % x.size()] = std::numeric_limits<double>::quiet_NaN();
    if (chance(rng, 0.02)) x[rng() % x.size()] = chance(rng, 0.5) ? kInf : -kInf;
    return {fs, std::move(x)};
}

inline Channel randomChannel(std::mt19937_64& rng, double maxRate) { return randomChannel(rng, randomShape(rng, maxRate)); }

// 1 to `most` channels of one shape, as the channels of one recording are.
inline std::vector<Channel> randomChannels(std::mt19937_64& rng, double maxRate, std::size_t most) {
    const ChannelShape shape = randomShape(rng, maxRate);
    std::vector<Channel> channels(static_cast<std::size_t>(uniformInt(rng, 1, static_cast<int>(most))));
    for (Channel& c : channels) c = randomChannel(rng, shape);
    return channels;
}

inline std::vector<std::span<const double>> samplesOf(const std::vector<Channel>& channels) {
    std::vector<std::span<const double>> samples;
    for (const Channel& c : channels) samples.emplace_back(c.samples);
    return samples;
}

}  // namespace ictoscan::test
