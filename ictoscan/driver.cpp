#include "ictoscan/driver.hpp"

#include <fstream>
#include <iostream>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include "ictoscan/detect/detect_events.hpp"
#include "ictoscan/parallel.hpp"
#include "ictoscan/platform.hpp"
#include "ictoscan/reader/loader.hpp"

namespace ictoscan {

namespace {

// The file APIs take a path up to its first null character, so a path holding
// one would name another file or directory than the caller gave, silently.
void requireNoNullCharacter(const std::string& path, const char* argumentName) {
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument(std::string("embedded null character in ") + argumentName);
    }
}

void createEmptyFile(const std::string& path) {
    // A file that cannot be created is skipped on purpose: the channel's
    // result stands regardless, and the files are only a side product.
    std::ofstream file(path, std::ios::out);
}

}  // namespace

std::string expandHomePath(const std::string& path) {
    if (path.empty() || path.front() != '~') return path;
    std::optional<std::string> home = platform::profileDirectory();
    if (!home) home = platform::currentDirectory();
    if (!home) return path;
    return *home + path.substr(1);
}

std::string makeChannelFilePath(const std::string& directory, int32_t row, int32_t col) {
    return directory + "/channel_" + std::to_string(row) + "_" + std::to_string(col) + ".txt";
}

void processChannelRange(uint64_t first, uint64_t last, ChannelWorkContext& context) {
    // detectChannels gives detectEvents' intervals for the times i / rate
    // without a copy of the trace or a time list, runs the range's channels
    // side by side, and its buffers serve every channel of the range.
    std::vector<DetectionResult> results(last - first);
    if (context.doAnalysis) {
        std::vector<std::span<const double>> traces;
        for (uint64_t i = first; i < last; ++i) traces.emplace_back(context.channels[i].samples);
        DetectorWorkspace workspace;
        results = detectChannels(traces, context.samplingRate, workspace);
    }
    for (uint64_t i = first; i < last; ++i) {
        ChannelData& channel = context.channels[i];
        ChannelDetectionResult record;
        record.Row = channel.position.at(0);
        record.Col = channel.position.at(1);
        record.result = std::move(results[i - first]);
        // Nobody reads a channel once its worker is done with it, so its
        // samples move into the record instead of being copied a second time.
        record.signal = std::move(channel.samples);
        const std::string filePath = makeChannelFilePath(context.tempDataPath, record.Row, record.Col);
        {
            std::lock_guard<std::mutex> guard(context.resultsLock);
            context.results[i] = std::move(record);
        }
        createEmptyFile(filePath);
    }
}

void runChannelWorkers(ChannelWorkContext& context, unsigned workerCount) {
    const auto ranges = parallel::partition(context.channels.size(), workerCount);
    parallel::runParts(workerCount, [&](unsigned worker, const parallel::Run&) {
        processChannelRange(ranges[worker].first, ranges[worker].last, context);
    });
}

std::vector<ChannelDetectionResult> processAllChannels(const std::string& filename, bool doAnalysis,
                                                       const std::string& tempDataPath) {
    const std::string path = expandHomePath(filename);
    try {
        requireNoNullCharacter(filename, "filename");
        requireNoNullCharacter(tempDataPath, "temp_data_path");
        std::vector<ChannelData> channels = loadRecording(path);
        const double samplingRate = readSamplingRate(path);
        std::vector<ChannelDetectionResult> results(channels.size());
        std::mutex resultsLock;
        ChannelWorkContext context{channels, samplingRate, doAnalysis, resultsLock, results, tempDataPath};
        runChannelWorkers(context, parallel::threadsFor(channels.size()));
        return results;
    } catch (const std::exception& e) {
        std::cerr << "Error in processAllChannels: " << e.what() << std::endl;
        throw;
    }
}

}  // namespace ictoscan
