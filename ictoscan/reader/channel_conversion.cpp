#include "ictoscan/reader/channel_conversion.hpp"

#include <algorithm>
#include <atomic>
#include <latch>
#include <limits>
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

// What all threads of one load share.
struct TraceFill {
    const ConvertedCounts& converted;
    std::vector<ChannelData>& channels;
    int64_t frameCount;
    std::atomic<size_t> nextToSize{0};
    std::latch tracesSized;
    std::latch rawRead{1};
    const int16_t* raw = nullptr;  // published by rawRead; stays null when the read failed
    std::vector<double> means;     // allocated up front, so that helpers allocate nothing

    TraceFill(const ConvertedCounts& c, std::vector<ChannelData>& ch, int64_t frames)
        : converted(c),
          channels(ch),
          frameCount(frames),
          tracesSized(static_cast<std::ptrdiff_t>(ch.size())),
          means(ch.size()) {}
};

// Threads take channels one at a time, so that whichever is free sizes the next.
void sizeRemainingTraces(TraceFill& fill) {
    for (size_t k = fill.nextToSize++; k < fill.channels.size(); k = fill.nextToSize++) {
        fill.channels[k].samples.resize(static_cast<size_t>(fill.frameCount));
        fill.tracesSized.count_down();
    }
}

// Walks whole frames, so that the channels of one frame are summed side by
// side while each channel's sum still takes its samples in frame order.
void computeMeans(TraceFill& fill, ChannelRange range) {
    const double* const converted = fill.converted.byBits();
    const int16_t* const raw = fill.raw;
    const size_t stride = fill.channels.size();
    const int64_t frameCount = fill.frameCount;
    double* const sums = fill.means.data() + range.first;
    const size_t width = range.last - range.first;
    std::fill_n(sums, width, 0.0);
    for (int64_t f = 0; f < frameCount; ++f) {
        const int16_t* const frame = raw + static_cast<size_t>(f) * stride + range.first;
        for (size_t i = 0; i < width; ++i) {
            sums[i] += converted[static_cast<uint16_t>(frame[i])];
        }
    }
    std::for_each(sums, sums + width, [&](double& sum) { sum /= static_cast<double>(frameCount); });
}

void fillRange(TraceFill& fill, ChannelRange range) {
    computeMeans(fill, range);
    const double* const converted = fill.converted.byBits();
    const int16_t* const raw = fill.raw;
    const size_t stride = fill.channels.size();
    const int64_t frameCount = fill.frameCount;
    const auto tileFrames = static_cast<int64_t>(std::max<size_t>(1, kTileBytes / (stride * sizeof(int16_t))));
    for (int64_t first = 0; first < frameCount; first += tileFrames) {
        const int64_t last = std::min(frameCount, first + tileFrames);
        for (size_t k = range.first; k < range.last; ++k) {
            double* const samples = fill.channels[k].samples.data();
            const double mean = fill.means[k];
            for (int64_t f = first; f < last; ++f) {
                samples[f] = converted[static_cast<uint16_t>(raw[static_cast<size_t>(f) * stride + k])] - mean;
            }
        }
    }
}

size_t threadCount(size_t channelCount, int64_t frameCount) {
    const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const auto worthwhile = static_cast<size_t>(
        std::max<int64_t>(1, static_cast<int64_t>(channelCount) * frameCount / kMinSamplesPerThread));
    return std::min({hardware, std::max<size_t>(1, channelCount), worthwhile});
}

// Contiguous channel ranges of near-equal size, the first ones one channel larger.
ChannelRange rangeOfPart(size_t part, size_t partCount, size_t channelCount) {
    const size_t base = channelCount / partCount;
    const size_t extra = channelCount % partCount;
    const size_t first = part * base + std::min(part, extra);
    return {first, first + base + (part < extra ? 1 : 0)};
}

void helpFill(TraceFill& fill, ChannelRange range) {
    sizeRemainingTraces(fill);
    fill.rawRead.wait();
    if (fill.raw != nullptr) {
        fill.tracesSized.wait();
        fillRange(fill, range);
    }
}

// Lets the helpers go on every way out of the read, also when it throws.
class RawReadSignal {
public:
    explicit RawReadSignal(std::latch& rawRead) : rawRead_(rawRead) {}
    ~RawReadSignal() { rawRead_.count_down(); }
    RawReadSignal(const RawReadSignal&) = delete;
    RawReadSignal& operator=(const RawReadSignal&) = delete;

private:
    std::latch& rawRead_;
};

}  // namespace

ConvertedCounts::ConvertedCounts(const Conversion& conversion, CountType type) : values_(size_t{1} << 16) {
    for (uint32_t bits = 0; bits < values_.size(); ++bits) {
        const auto count = type == CountType::Signed16 ? static_cast<double>(static_cast<int16_t>(bits))
                                                       : static_cast<double>(bits);
        values_[bits] = conversion(count);
    }
}

void centreTrace(std::span<const uint16_t> counts, const ConvertedCounts& converted, std::span<double> out) {
    const double* const values = converted.byBits();
    double sum = 0.0;
    for (size_t f = 0; f < counts.size(); ++f) {
        out[f] = values[counts[f]];
        sum += out[f];
    }
    const double mean = sum / static_cast<double>(counts.size());
    for (double& sample : out) sample -= mean;
}

void loadCentredTraces(const std::function<const int16_t*()>& readRaw, int64_t frameCount,
                       const Conversion& conversion, std::vector<ChannelData>& channels) {
    const ConvertedCounts converted(conversion, CountType::Signed16);
    TraceFill fill(converted, channels, frameCount);
    const size_t parts = threadCount(channels.size(), frameCount);
    std::vector<std::jthread> helpers;  // joined after the signal below has let them go
    helpers.reserve(parts - 1);
    {
        RawReadSignal signal(fill.rawRead);
        for (size_t part = 1; part < parts; ++part) {
            helpers.emplace_back(helpFill, std::ref(fill), rangeOfPart(part, parts, channels.size()));
        }
        fill.raw = readRaw();
    }
    sizeRemainingTraces(fill);
    fill.tracesSized.wait();
    if (frameCount > 0) {
        fillRange(fill, rangeOfPart(0, parts, channels.size()));
    }
}

}  // namespace ictoscan
