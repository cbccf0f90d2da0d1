#include "ictoscan/reader/channel_conversion.hpp"

#include <algorithm>

#include "ictoscan/parallel.hpp"
#include "ictoscan/platform.hpp"

namespace ictoscan {
namespace {

// Raw bytes of one tile of frames: small enough to stay in the core's cache
// while every channel of the tile takes its samples from it.
constexpr size_t kTileBytes = 64 * 1024;
// Below this many samples per thread, starting a thread costs more than it saves.
constexpr int64_t kMinSamplesPerThread = 1 << 18;

// The frame-major counts of one load and what each count converts to.
struct RawFrames {
    const int16_t* counts;
    size_t channels;  // counts per frame
    int64_t frames;
    const double* converted;  // by the count's 16 bits

    double value(int64_t frame, size_t channel) const {
        return converted[static_cast<uint16_t>(counts[static_cast<size_t>(frame) * channels + channel])];
    }
};

// Adds frames first .. last-1 of `Width` neighbouring channels to their sums,
// each sum taking its samples in frame order: the running sums stay in
// registers while the tile's frames pass.
template <size_t Width>
void addFrames(const RawFrames& raw, int64_t first, int64_t last, size_t channel, double* sums) {
    double running[Width];
    std::copy_n(sums, Width, running);
    for (int64_t f = first; f < last; ++f) {
        for (size_t j = 0; j < Width; ++j) running[j] += raw.value(f, channel + j);
    }
    std::copy_n(running, Width, sums);
}

// Walks the frames tile by tile, so that the tile's counts stay in the core's
// cache while the range's channels take their samples from it, eight
// channels side by side. The sums are this thread's own: no cache line of
// them is shared with another thread's.
std::vector<double> channelMeans(const RawFrames& raw, parallel::Range range, int64_t tileFrames) {
    constexpr size_t kSideBySide = 8;
    std::vector<double> sums(range.last - range.first, 0.0);
    for (int64_t first = 0; first < raw.frames; first += tileFrames) {
        const int64_t last = std::min(raw.frames, first + tileFrames);
        size_t i = 0;
        for (; i + kSideBySide <= sums.size(); i += kSideBySide) {
            addFrames<kSideBySide>(raw, first, last, range.first + i, sums.data() + i);
        }
        for (; i < sums.size(); ++i) addFrames<1>(raw, first, last, range.first + i, sums.data() + i);
    }
    for (double& sum : sums) sum /= static_cast<double>(raw.frames);
    return sums;
}

// Appends the centred samples of the range's channels tile by tile. A tile of
// one channel is computed into a small buffer that stays in the core's cache
// and appended from there into reserved, untouched capacity, so that every
// sample is written to the trace once, as its final value.
void appendCentredTraces(const RawFrames& raw, parallel::Range range, std::vector<ChannelData>& channels) {
    if (raw.frames == 0) return;
    const auto tileFrames = static_cast<int64_t>(std::max<size_t>(1, kTileBytes / (raw.channels * sizeof(int16_t))));
    const std::vector<double> means = channelMeans(raw, range, tileFrames);
    std::vector<double> tile(static_cast<size_t>(std::min(tileFrames, raw.frames)));
    for (int64_t first = 0; first < raw.frames; first += tileFrames) {
        const int64_t count = std::min(raw.frames - first, tileFrames);
        for (size_t k = range.first; k < range.last; ++k) {
            const double mean = means[k - range.first];
            for (int64_t f = 0; f < count; ++f) tile[static_cast<size_t>(f)] = raw.value(first + f, k) - mean;
            channels[k].samples.insert(channels[k].samples.end(), tile.begin(), tile.begin() + count);
        }
    }
}

// Room for every sample, not yet touched, on huge pages where the kernel can.
void reserveTraces(parallel::Range range, int64_t frames, std::vector<ChannelData>& channels) {
    for (size_t k = range.first; k < range.last; ++k) {
        std::vector<double>& samples = channels[k].samples;
        samples.reserve(static_cast<size_t>(frames));
        platform::adviseHugePages(samples.data(), samples.capacity() * sizeof(double));
    }
}

unsigned conversionThreads(size_t channelCount, int64_t frameCount) {
    const auto worthwhile = static_cast<size_t>(static_cast<int64_t>(channelCount) * frameCount / kMinSamplesPerThread);
    return parallel::threadsFor(std::min(channelCount, worthwhile));
}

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

void fillCentredTraces(const int16_t* raw, int64_t frameCount, const Conversion& conversion,
                       std::vector<ChannelData>& channels) {
    const ConvertedCounts converted(conversion, CountType::Signed16);
    const RawFrames frames{raw, channels.size(), frameCount, converted.byBits()};
    const unsigned parts = conversionThreads(channels.size(), frameCount);
    const std::vector<parallel::Range> ranges = parallel::partition(channels.size(), parts);
    parallel::runParts(parts, [&](unsigned part, const parallel::Run&) {
        reserveTraces(ranges[part], frameCount, channels);
        appendCentredTraces(frames, ranges[part], channels);
    });
}

}  // namespace ictoscan
