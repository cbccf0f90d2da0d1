#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ictoscan/reader/loader.hpp"
#include "recording_fixture.hpp"

namespace ictoscan {
namespace {

using fixture::calibratedLayout;
using fixture::occurrences;
using fixture::Outcome;
using fixture::RecordingLayout;
using fixture::runCaptured;
using fixture::TempDir;

using Positions = std::vector<std::pair<int32_t, int32_t>>;
using Traces = std::vector<std::vector<double>>;

const std::string kFallback = "Reverting to original conversion method.\n";

std::string missingAttributeLines(const std::string& name) {
    const std::string message = "Attribute '" + name + "' does not exist in root";
    return "Standard exception in readAttr: " + message + "\nError reading attributes: " + message + "\n" + kFallback;
}

std::string getChsLines(const std::string& path, size_t channels) {
    return "getChs: Reading channel information from " + path + "\ngetChs: Successfully read " +
           std::to_string(channels) + " channels\n";
}

// Calibration with one count per unit: ((r * 1000) + 0) / 1000 = r.
RecordingLayout unitLayout(Positions positions, int64_t frames, std::vector<int16_t> raw) {
    RecordingLayout layout = calibratedLayout(std::move(positions), frames, std::move(raw));
    layout.rootAttributes = {{"MinAnalogValue", 0.0},
                             {"MaxAnalogValue", 1000.0},
                             {"MinDigitalValue", 0.0},
                             {"MaxDigitalValue", 1.0}};
    return layout;
}

// Legacy converter of MinVolt -1000, MaxVolt 1000 over bitDepth bits, without
// calibration attributes.
RecordingLayout legacyLayout(Positions positions, int64_t frames, std::vector<int16_t> raw, fixture::StoredValue bitDepth,
                             double signalInversion = 1.0) {
    RecordingLayout layout = calibratedLayout(std::move(positions), frames, std::move(raw));
    layout.rootAttributes.clear();
    layout.variables["MinVolt"] = -1000.0;
    layout.variables["MaxVolt"] = 1000.0;
    layout.variables["BitDepth"] = bitDepth;
    layout.variables["SignalInversion"] = signalInversion;
    return layout;
}

// ---- conversions that load ----

struct LoadCase {
    std::string name;
    RecordingLayout layout;
    Traces expected;  // one trace per channel, in table order
    std::string err;
};

class LoadRecording : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadRecording, ConvertsAndCentresEveryChannel) {
    const LoadCase& c = GetParam();
    TempDir dir;
    const auto path = dir.file("recording.h5").string();
    fixture::writeRecording(path, c.layout);

    std::vector<ChannelData> channels;
    const Outcome outcome = runCaptured([&] { channels = loadRecording(path); });

    ASSERT_FALSE(outcome.error) << *outcome.error << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, getChsLines(path, c.layout.positions.size()));
    EXPECT_EQ(outcome.err, c.err);
    ASSERT_EQ(channels.size(), c.expected.size());
    for (size_t k = 0; k < channels.size(); ++k) {
        const auto [row, col] = c.layout.positions[k];
        EXPECT_EQ(channels[k].position, (std::vector<int32_t>{row, col})) << "channel " << k;
        ASSERT_EQ(channels[k].samples.size(), c.expected[k].size()) << "channel " << k;
        for (size_t f = 0; f < c.expected[k].size(); ++f) {
            EXPECT_NEAR(channels[k].samples[f], c.expected[k][f], 1e-12) << "channel " << k << " frame " << f;
        }
    }
}

RecordingLayout withAttributes(RecordingLayout layout, std::map<std::string, fixture::StoredValue> attributes) {
    layout.rootAttributes = std::move(attributes);
    return layout;
}

RecordingLayout withVariable(RecordingLayout layout, const std::string& name, fixture::StoredValue value) {
    layout.variables[name] = std::move(value);
    return layout;
}

std::vector<LoadCase> loadCases() {
    return {
        {"PrimaryCalibration", calibratedLayout({{3, 7}}, 3, {0, 100, 200}), {{-0.1, 0.0, 0.1}}, ""},
        {"Centring", unitLayout({{1, 1}}, 3, {1, 2, 3}), {{-1.0, 0.0, 1.0}}, ""},
        {"FrameMajorLayout",
         unitLayout({{1, 1}, {1, 2}}, 3, {10, 20, 11, 24, 15, 22}),
         {{-2.0, -1.0, 3.0}, {-2.0, 2.0, 0.0}},
         ""},
        {"LowestCount", calibratedLayout({{1, 1}}, 2, {-32768, 0}), {{-16.384, 16.384}}, ""},
        // 2^3 levels: 250 per count, MinVolt at count 0, result in millionths.
        {"LegacyWithoutAttributes",
         legacyLayout({{1, 1}}, 3, {0, 4, 8}, int64_t{3}),
         {{-0.001, 0.0, 0.001}},
         missingAttributeLines("MinAnalogValue")},
        {"LegacyInverted",
         legacyLayout({{1, 1}}, 3, {0, 4, 8}, int64_t{3}, -1.0),
         {{0.001, 0.0, -0.001}},
         missingAttributeLines("MinAnalogValue")},
        {"LegacyWithSomeAttributes",
         withAttributes(legacyLayout({{1, 1}}, 3, {0, 4, 8}, int64_t{3}),
                        {{"MinAnalogValue", -100.0}, {"MaxAnalogValue", 100.0}, {"MaxDigitalValue", 200.0}}),
         {{-0.001, 0.0, 0.001}},
         missingAttributeLines("MinDigitalValue")},
        {"LegacyForNonNumericAttribute",
         withAttributes(legacyLayout({{1, 1}}, 3, {0, 4, 8}, int64_t{3}),
                        {{"MinAnalogValue", -100.0},
                         {"MaxAnalogValue", std::string("100")},
                         {"MinDigitalValue", 0.0},
                         {"MaxDigitalValue", 200.0}}),
         {{-0.001, 0.0, 0.001}},
         "Standard exception in readAttr: Unsupported attribute data type\n"
         "Error reading attributes: Unsupported attribute data type\n" +
             kFallback},
        {"LegacyForEqualDigitalValues",
         withAttributes(legacyLayout({{1, 1}}, 3, {0, 4, 8}, int64_t{3}),
                        {{"MinAnalogValue", -100.0},
                         {"MaxAnalogValue", 100.0},
                         {"MinDigitalValue", 5.0},
                         {"MaxDigitalValue", 5.0}}),
         {{-0.001, 0.0, 0.001}},
         "Error reading attributes: MaxDigitalValue equals MinDigitalValue\n" + kFallback},
        {"LegacyForNonFiniteScale",
         withAttributes(legacyLayout({{1, 1}}, 3, {0, 4, 8}, int64_t{3}),
                        {{"MinAnalogValue", -1e308},
                         {"MaxAnalogValue", 1e308},
                         {"MinDigitalValue", 0.0},
                         {"MaxDigitalValue", 1e-10}}),
         {{-0.001, 0.0, 0.001}},
         "Error reading attributes: Calibration attributes give no finite scale and offset\n" + kFallback},
        // Half a level per volt span: 4000 per count.
        {"NegativeBitDepth",
         legacyLayout({{1, 1}}, 3, {0, 1, 2}, int64_t{-1}),
         {{-0.004, 0.0, 0.004}},
         missingAttributeLines("MinAnalogValue")},
        // 2^64 levels over a span of 2^65: 2 per count.
        {"SixtyFourBitDepth",
         withVariable(withVariable(legacyLayout({{1, 1}}, 3, {0, 1, 2}, int64_t{64}), "MinVolt", 0.0), "MaxVolt",
                      0x1p65),
         {{-2e-6, 0.0, 2e-6}},
         missingAttributeLines("MinAnalogValue")},
        // Infinitely many levels: every count lands on MinVolt.
        {"HugeBitDepth",
         legacyLayout({{1, 1}}, 3, {0, 1, 2}, 5000.0),
         {{0.0, 0.0, 0.0}},
         missingAttributeLines("MinAnalogValue")},
        {"FractionalVariablesTruncate",
         withVariable(withVariable(legacyLayout({{1, 1}}, 2, {0, 4, 8}, 3.9), "NRecFrames", 2.9), "SamplingRate",
                      int64_t{2000}),
         {{-0.0005, 0.0005}},
         missingAttributeLines("MinAnalogValue") + "Warning: Data size mismatch. Expected size: 2, Actual size: 3\n"},
        {"NoFrames",
         calibratedLayout({{1, 1}, {4, 5}}, 0, {7, 8}),
         {{}, {}},
         "Warning: Data size mismatch. Expected size: 0, Actual size: 2\n"},
        {"NoChannels", calibratedLayout({}, 3, {1, 2, 3}), {}, "Warning: Data size mismatch. Expected size: 0, Actual size: 3\n"},
        {"RawLongerThanFrames",
         calibratedLayout({{1, 1}}, 2, {0, 200, 5}),
         {{-0.1, 0.1}},
         "Warning: Data size mismatch. Expected size: 2, Actual size: 3\n"},
        // Only the two frames present in full are converted.
        {"RawShorterThanFrames",
         unitLayout({{1, 1}, {1, 2}}, 3, {10, 20, 11, 24, 15}),
         {{-0.5, 0.5}, {-2.0, 2.0}},
         "Warning: Data size mismatch. Expected size: 6, Actual size: 5\n"},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadRecording, ::testing::ValuesIn(loadCases()),
                         [](const auto& info) { return info.param.name; });

// ---- failures ----

// How far the load got towards the channel table, as seen on stdout.
enum class GetChsReached { No, Failed, Completed };

struct FailureCase {
    std::string name;
    std::function<void(const std::string& path)> write;
    std::string errStart;  // all of stderr when no HDF5 stack is expected
    size_t stackPrints;    // HDF5 error stacks printed (each is one "HDF5-DIAG" header)
    std::string errEnd;
    std::string error;
    GetChsReached getChs;
};

class LoadRecordingFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LoadRecordingFailure, ReportsAndThrows) {
    const FailureCase& c = GetParam();
    TempDir dir;
    const auto path = dir.file("recording.h5").string();
    c.write(path);

    const Outcome outcome = runCaptured([&] { loadRecording(path); });

    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, c.error);
    EXPECT_EQ(occurrences(outcome.err, "HDF5-DIAG"), c.stackPrints) << outcome.err;
    if (c.stackPrints == 0) {
        EXPECT_EQ(outcome.err, c.errStart + c.errEnd);
    } else {
        EXPECT_TRUE(outcome.err.starts_with(c.errStart)) << outcome.err;
        EXPECT_TRUE(outcome.err.ends_with(c.errEnd)) << outcome.err;
    }
    const std::string firstGetChsLine = "getChs: Reading channel information from " + path + "\n";
    switch (c.getChs) {
        case GetChsReached::No: EXPECT_EQ(outcome.out, ""); break;
        case GetChsReached::Failed: EXPECT_EQ(outcome.out, firstGetChsLine); break;
        case GetChsReached::Completed: EXPECT_EQ(outcome.out, getChsLines(path, 2)); break;
    }
}

std::function<void(const std::string&)> writing(RecordingLayout layout) {
    return [layout](const std::string& path) { fixture::writeRecording(path, layout); };
}

RecordingLayout twoChannels() {
    return calibratedLayout({{1, 1}, {1, 2}}, 2, {1, 2, 3, 4});
}

RecordingLayout without(const std::string& variable) {
    RecordingLayout layout = twoChannels();
    layout.variables.erase(variable);
    return layout;
}

RecordingLayout withFrames(fixture::StoredValue frames) {
    return withVariable(twoChannels(), "NRecFrames", std::move(frames));
}

RecordingLayout withBitDepth(fixture::StoredValue bitDepth) {
    return withVariable(twoChannels(), "BitDepth", std::move(bitDepth));
}

const std::string kHdf5Failure = "H5 Exception: HDF5-DIAG";
const std::string kHdf5Error = "Error reading HDF5 file";

std::vector<FailureCase> failureCases() {
    RecordingLayout noTable = twoChannels();
    noTable.channelTable.reset();
    RecordingLayout noRaw = twoChannels();
    noRaw.raw.reset();
    RecordingLayout squareRaw = twoChannels();
    squareRaw.rawShape = {2, 2};
    return {
        {"MissingFile", [](const std::string&) {}, kHdf5Failure, 1, "", kHdf5Error, GetChsReached::No},
        {"NotHdf5",
         [](const std::string& path) { std::ofstream(path) << "not a recording\n"; },
         kHdf5Failure, 1, "", kHdf5Error, GetChsReached::No},
        {"MissingFrameCount", writing(without("NRecFrames")), kHdf5Failure, 1, "", kHdf5Error, GetChsReached::No},
        {"MissingSamplingRate", writing(without("SamplingRate")), kHdf5Failure, 1, "", kHdf5Error, GetChsReached::No},
        // The legacy variables are needed even when the calibration attributes are all there.
        {"MissingBitDepth", writing(without("BitDepth")), kHdf5Failure, 1, "", kHdf5Error, GetChsReached::No},
        {"NonNumericVariable",
         writing(withVariable(twoChannels(), "MaxVolt", std::string("4125"))),
         "Standard exception: Unsupported data type\n", 0, "", "Unsupported data type", GetChsReached::No},
        {"MissingChannelTable",
         writing(noTable),
         "getChs: H5 Exception: HDF5-DIAG", 1, "Standard exception: Error reading HDF5 file\n", kHdf5Error, GetChsReached::Failed},
        {"MissingRawSamples", writing(noRaw), kHdf5Failure, 1, "", kHdf5Error, GetChsReached::Completed},
        {"TwoDimensionalRawSamples",
         writing(squareRaw),
         "Standard exception: Unexpected number of dimensions in raw data\n", 0, "",
         "Unexpected number of dimensions in raw data", GetChsReached::Completed},
        {"NaNFrameCount",
         writing(withFrames(std::numeric_limits<double>::quiet_NaN())),
         "Standard exception: NRecFrames holds no usable value\n", 0, "", "NRecFrames holds no usable value", GetChsReached::No},
        {"InfiniteFrameCount",
         writing(withFrames(std::numeric_limits<double>::infinity())),
         "Standard exception: NRecFrames holds no usable value\n", 0, "", "NRecFrames holds no usable value", GetChsReached::No},
        {"NegativeFrameCount",
         writing(withFrames(int64_t{-5})),
         "Standard exception: NRecFrames holds no usable value\n", 0, "", "NRecFrames holds no usable value", GetChsReached::No},
        {"FrameCountBeyond64Bits",
         writing(withFrames(1e19)),
         "Standard exception: NRecFrames holds no usable value\n", 0, "", "NRecFrames holds no usable value", GetChsReached::No},
        {"SampleCountBeyond64Bits",
         writing(withFrames(int64_t{1} << 62)),
         "Standard exception: NRecFrames times the channel count exceeds the 64-bit range\n", 0, "",
         "NRecFrames times the channel count exceeds the 64-bit range", GetChsReached::Completed},
        {"NaNBitDepth",
         writing(withBitDepth(std::numeric_limits<double>::quiet_NaN())),
         "Standard exception: BitDepth holds no usable value\n", 0, "", "BitDepth holds no usable value", GetChsReached::No},
        {"BitDepthBeyond32Bits",
         writing(withBitDepth(int64_t{1} << 31)),
         "Standard exception: BitDepth holds no usable value\n", 0, "", "BitDepth holds no usable value", GetChsReached::No},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadRecordingFailure, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return info.param.name; });

// ---- the conversion of a recording large enough for tiling and threads ----

// The conversion as written down for one channel at a time: convert every
// frame in order, sum in order from 0.0, divide by the count, subtract.
Traces referenceTraces(const std::vector<int16_t>& raw, size_t channels, int64_t frames, double scale, double offset) {
    Traces traces(channels);
    for (size_t k = 0; k < channels; ++k) {
        for (int64_t f = 0; f < frames; ++f) {
            traces[k].push_back(((static_cast<double>(raw[f * channels + k]) * scale) + offset) / 1000.0);
        }
        double sum = 0.0;
        for (double v : traces[k]) {
            sum += v;
        }
        const double mean = sum / static_cast<double>(frames);
        for (double& v : traces[k]) {
            v -= mean;
        }
    }
    return traces;
}

TEST(LoadRecordingLarge, MatchesTheChannelByChannelConversionBitForBit) {
    const size_t channels = 7;
    const int64_t frames = 100'003;  // not a whole number of tiles
    std::mt19937 random(11);
    std::uniform_int_distribution<int> count(-32768, 32767);
    std::vector<int16_t> raw(channels * frames);
    for (int16_t& r : raw) {
        r = static_cast<int16_t>(count(random));
    }
    Positions positions;
    for (size_t k = 0; k < channels; ++k) {
        positions.emplace_back(static_cast<int32_t>(k / 3), static_cast<int32_t>(k % 3));
    }
    RecordingLayout layout = calibratedLayout(positions, frames, raw);
    layout.rootAttributes = {{"MinAnalogValue", -4125.0},
                             {"MaxAnalogValue", 4125.0},
                             {"MinDigitalValue", -2048.0},
                             {"MaxDigitalValue", 2047.0}};
    TempDir dir;
    const auto path = dir.file("large.h5").string();
    fixture::writeRecording(path, layout);

    std::vector<ChannelData> loaded;
    const Outcome outcome = runCaptured([&] { loaded = loadRecording(path); });

    ASSERT_FALSE(outcome.error) << *outcome.error;
    const double scale = (4125.0 - -4125.0) / (2047.0 - -2048.0);
    const Traces expected = referenceTraces(raw, channels, frames, scale, -4125.0 - scale * -2048.0);
    ASSERT_EQ(loaded.size(), channels);
    for (size_t k = 0; k < channels; ++k) {
        EXPECT_EQ(loaded[k].samples, expected[k]) << "channel " << k;
    }
}

}  // namespace
}  // namespace ictoscan
