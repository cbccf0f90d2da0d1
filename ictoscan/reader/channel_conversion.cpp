#include "ictoscan/reader/channel_conversion.hpp"

#include <algorithm>
#include <thread>

namespace ictoscan {
namespace {

// Raw bytes of one tile of frames: small enough to stay in the core's cache
// while every channel of the tile takes its samples from it.
constexpr size_t kTileBytes = 64 * 1024;
// Below this many samples per thread, starting a thread costs more than it saves.
constexpr int64_t kMinSamplesPerThread = 1 << 18;

struct ChannelRange {
    size_t first = 0;
    size_t last = 0;
};

inline double convert(int16_t count, const Conversion& c) {
    return ((static_cast<double>(count) * c.scale) + c.offset) / c.divisor;
}

// Sums go to sum[0 .. range width). Walks whole frames, so that the channels
// of one frame are summed side by side while each channel's sum still takes
// its samples in frame order.
void sumConvertedSamples(const RawFrames& raw, ChannelRange range, int64_t frameCount, Conversion c,
                         double* sum) {
    const size_t width = range.last - range.first;
    std::fill_n(sum, width, 0.0);
    for (int64_t f = 0; f < frameCount; ++f) {
        const int16_t* const frame = raw.counts + static_cast<size_t>(f) * raw.channelCount + range.first;
        for (size_t i = 0; i < width; ++i) {
            sum[i] += convert(frame[i], c);
        }
    }
}

// Allocates nothing, so that it cannot throw on a helper thread; the means of
// the range's channels are kept in mean[range.first .. range.last).
void appendCentredRange(const RawFrames& raw, ChannelRange range, int64_t frameCount, Conversion c, double* mean,
                        std::vector<ChannelData>& channels) {
    double* const rangeMean = mean + range.first;
    sumConvertedSamples(raw, range, frameCount, c, rangeMean);
    std::for_each(rangeMean, mean + range.last, [&](double& sum) { sum /= static_cast<double>(frameCount); });
    const auto tileFrames =
        static_cast<int64_t>(std::max<size_t>(1, kTileBytes / (raw.channelCount * sizeof(int16_t))));
    for (int64_t first = 0; first < frameCount; first += tileFrames) {
        const int64_t last = std::min(frameCount, first + tileFrames);
        for (size_t k = range.first; k < range.last; ++k) {
            std::vector<double>& samples = channels[k].samples;
            const double channelMean = mean[k];
            for (int64_t f = first; f < last; ++f) {
                samples.push_back(convert(raw.counts[static_cast<size_t>(f) * raw.channelCount + k], c) - channelMean);
            }
        }
    }
}

size_t threadCount(size_t channelCount, int64_t frameCount) {
    const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const auto worthwhile = static_cast<size_t>(
        std::max<int64_t>(1, static_cast<int64_t>(channelCount) * frameCount / kMinSamplesPerThread));
    return std::min({hardware, channelCount, worthwhile});
}

// Contiguous channel ranges of near-equal size, the first ones one channel larger.
ChannelRange rangeOfPart(size_t part, size_t partCount, size_t channelCount) {
    const size_t base = channelCount / partCount;
    const size_t extra = channelCount % partCount;
    const size_t first = part * base + std::min(part, extra);
    return {first, first + base + (part < extra ? 1 : 0)};
}

}  // namespace

void appendCentredTraces(const RawFrames& raw, int64_t frameCount, const Conversion& conversion,
                         std::vector<ChannelData>& channels) {
    if (channels.empty() || frameCount == 0) {
        return;
    }
    const size_t parts = threadCount(channels.size(), frameCount);
    std::vector<double> means(channels.size());
    std::vector<std::jthread> helpers;
    helpers.reserve(parts - 1);
    for (size_t part = 1; part < parts; ++part) {
        helpers.emplace_back([&, range = rangeOfPart(part, parts, channels.size())] {
            appendCentredRange(raw, range, frameCount, conversion, means.data(), channels);
        });
    }
    appendCentredRange(raw, rangeOfPart(0, parts, channels.size()), frameCount, conversion, means.data(), channels);
}

}  // namespace ictoscan
