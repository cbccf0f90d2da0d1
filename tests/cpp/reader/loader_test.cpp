/*
 * Writes HDF5 recordings through the fixture, loads them with loadRecording, and checks stdout,
 * stderr and the resulting channels. Samples are compared bit for bit with referenceTraces. That
 * function converts counts to millivolts by the calibration attributes, or else by the legacy
 * MinVolt, MaxVolt, BitDepth and SignalInversion variables, then subtracts each channel's mean.
 * Failure cases check the thrown message, the stderr text around any one printed HDF5 error stack,
 * and how far getChs got on stdout. A 7-channel, 100003-frame recording is loaded under 1, 3 and 7
 * forced threads. Its result must match the channel-by-channel reference exactly and differ from a
 * reordered formula.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ictoscan/parallel.hpp"
#include "ictoscan/reader/loader.hpp"
#include "recording_fixture.hpp"

namespace ictoscan {
namespace {

using fixture::calibratedLayout;
using fixture::Outcome;
using fixture::RecordingLayout;
using fixture::runCaptured;
using fixture::TempDir;

using Positions = std::vector<std::pair<int32_t, int32_t>>;
using Traces = std::vector<std::vector<double>>;

// Ends every stderr report in which the loader drops the calibration attributes for the legacy
// variables.
const std::string kFallback = "Reverting to original conversion method.\n";

std::string missingAttributeLines(const std::string& name) {
    const std::string message = "Attribute '" + name + "' does not exist in root";
    // The same message is reported twice: once by readAttr, then by the caller that gives up on
    // the attributes.
    return "Standard exception in readAttr: " + message + "\nError reading attributes: " + message + "\n" + kFallback;
}

std::string getChsLines(const std::string& path, size_t channels) {
    // The two lines getChs prints on stdout when it reads the channel table in full.
    return "getChs: Reading channel information from " + path + "\ngetChs: Successfully read " +
           std::to_string(channels) + " channels\n";
}

// Calibration with one count per unit: ((r * 1000) + 0) / 1000 = r.
RecordingLayout unitLayout(Positions positions, int64_t frames, std::vector<int16_t> raw) {
    RecordingLayout layout = calibratedLayout(std::move(positions), frames, std::move(raw));
    // These give scale (1000 - 0) / (1 - 0) = 1000, offset 0 and divisor 1000, so counts 1, 2, 3
    // load as 1, 2, 3 before centring.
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
    // With no root attributes the loader finds MinAnalogValue missing first and falls back, which
    // the legacy cases expect on stderr.
    layout.rootAttributes.clear();
    layout.variables["MinVolt"] = -1000.0;
    layout.variables["MaxVolt"] = 1000.0;
    layout.variables["BitDepth"] = bitDepth;
    layout.variables["SignalInversion"] = signalInversion;
    return layout;
}

// ---- the conversion written down, for bit-for-bit comparisons ----

// A count becomes ((count * scale) + offset) / divisor.
struct Formula {
    double scale;
    double offset;
    double divisor;
};

// Calibration attributes: counts to millivolts.
Formula calibrationFormula(double minAnalog, double maxAnalog, double minDigital, double maxDigital) {
    // For (-100, 100, 0, 200): scale 200 / 200 = 1, offset -100 - 1 * 0 = -100. Counts 0, 100, 200
    // become -0.1, 0, 0.1.
    const double scale = (maxAnalog - minAnalog) / (maxDigital - minDigital);
    return {scale, minAnalog - scale * minDigital, 1000.0};
}

// Recording variables: 2^bitDepth levels between MinVolt and MaxVolt, in millionths.
Formula legacyFormula(double minVolt, double maxVolt, int bitDepth, double signalInversion) {
    // ldexp(1.0, bitDepth) is 2^bitDepth. For (-1000, 1000, 3, 1): step 2000 / 8 = 250, offset
    // -1000, divisor 1e6. Counts 0, 4, 8 give -0.001, 0, 0.001.
    return {((maxVolt - minVolt) / std::ldexp(1.0, bitDepth)) * signalInversion, minVolt * signalInversion, 1000000.0};
}

// One channel at a time: convert every frame in order, sum in order from
// 0.0, divide by the count, subtract.
Traces referenceTraces(const std::vector<int16_t>& raw, size_t channels, int64_t frames, const Formula& formula) {
    Traces traces(channels);
    for (size_t k = 0; k < channels; ++k) {
        for (int64_t f = 0; f < frames; ++f) {
            // Raw counts are frame-major: frame f of channel k is at f * channels + k.
            const double count = static_cast<double>(raw[static_cast<size_t>(f) * channels + k]);
            traces[k].push_back(((count * formula.scale) + formula.offset) / formula.divisor);
        }
        // The exact order of additions matters, because the load is compared with EXPECT_EQ, not
        // within a tolerance.
        double sum = 0.0;
        for (double v : traces[k]) {
            sum += v;
        }
        // With zero frames the mean is 0.0 / 0.0, but the loop below then has no sample to
        // subtract it from.
        const double mean = sum / static_cast<double>(frames);
        for (double& v : traces[k]) {
            v -= mean;
        }
    }
    return traces;
}

Traces samplesOf(const std::vector<ChannelData>& channels) {
    Traces traces;
    for (const ChannelData& channel : channels) traces.push_back(channel.samples);
    return traces;
}

// ---- conversions that load ----

struct LoadCase {
    std::string name;
    RecordingLayout layout;
    Formula formula;   // the conversion the load must apply, bit for bit
    Traces expected;   // the same traces as a reader would work them out by hand
    std::string err;
};

class LoadRecording : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadRecording, ConvertsAndCentresEveryChannel) {
    const LoadCase& c = GetParam();
    TempDir dir;
    const auto path = dir.file("recording.h5").string();
    fixture::writeRecording(path, c.layout);

    std::vector<ChannelData> channels;
    // runCaptured records stdout, stderr and the message of any exception the load throws, so a
    // failed load is reported rather than aborting the test.
    const Outcome outcome = runCaptured([&] { channels = loadRecording(path); });

    ASSERT_FALSE(outcome.error) << *outcome.error << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, getChsLines(path, c.layout.positions.size()));
    EXPECT_EQ(outcome.err, c.err);
    ASSERT_EQ(channels.size(), c.expected.size());
    // The frame count comes from the expected traces, not the layout. When raw is short, as in
    // RawShorterThanFrames, only whole frames are converted.
    const int64_t frames = c.expected.empty() ? 0 : static_cast<int64_t>(c.expected[0].size());
    // Exact equality with the written-down formula. The loop below also checks the hand-worked
    // numbers, within 1e-12 relative and at least 1e-12 absolute.
    EXPECT_EQ(samplesOf(channels), referenceTraces(*c.layout.raw, channels.size(), frames, c.formula));
    for (size_t k = 0; k < channels.size(); ++k) {
        const auto [row, col] = c.layout.positions[k];
        EXPECT_EQ(channels[k].position, (std::vector<int32_t>{row, col})) << "channel " << k;
        ASSERT_EQ(channels[k].samples.size(), c.expected[k].size()) << "channel " << k;
        for (size_t f = 0; f < c.expected[k].size(); ++f) {
            const double tolerance = 1e-12 * std::max(1.0, std::abs(c.expected[k][f]));
            EXPECT_NEAR(channels[k].samples[f], c.expected[k][f], tolerance) << "channel " << k << " frame " << f;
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
    const Formula calibrated = calibrationFormula(-100.0, 100.0, 0.0, 200.0);
    const Formula unit = calibrationFormula(0.0, 1000.0, 0.0, 1.0);
    const Formula threeBits = legacyFormula(-1000.0, 1000.0, 3, 1.0);
    return {
        {"PrimaryCalibration", calibratedLayout({{3, 7}}, 3, {0, 100, 200}), calibrated, {{-0.1, 0.0, 0.1}}, ""},
        {"Centring", unitLayout({{1, 1}}, 3, {1, 2, 3}), unit, {{-1.0, 0.0, 1.0}}, ""},
        {"FrameMajorLayout",
         unitLayout({{1, 1}, {1, 2}}, 3, {10, 20, 11, 24, 15, 22}),
         unit,
         {{-2.0, -1.0, 3.0}, {-2.0, 2.0, 0.0}},
         ""},
        {"LowestCount", calibratedLayout({{1, 1}}, 2, {-32768, 0}), calibrated, {{-16.384, 16.384}}, ""},
        // 2^3 levels: 250 per count, MinVolt at count 0, result in millionths.
        {"LegacyWithoutAttributes",
         legacyLayout({{1, 1}}, 3, {0, 4, 8}, int64_t{3}),
         threeBits,
         {{-0.001, 0.0, 0.001}},
         missingAttributeLines("MinAnalogValue")},
        {"LegacyInverted",
         legacyLayout({{1, 1}}, 3, {0, 4, 8}, int64_t{3}, -1.0),
         legacyFormula(-1000.0, 1000.0, 3, -1.0),
         {{0.001, 0.0, -0.001}},
         missingAttributeLines("MinAnalogValue")},
        {"LegacyWithSomeAttributes",
         withAttributes(legacyLayout({{1, 1}}, 3, {0, 4, 8}, int64_t{3}),
                        {{"MinAnalogValue", -100.0}, {"MaxAnalogValue", 100.0}, {"MaxDigitalValue", 200.0}}),
         threeBits,
         {{-0.001, 0.0, 0.001}},
         missingAttributeLines("MinDigitalValue")},
        {"LegacyForNonNumericAttribute",
         withAttributes(legacyLayout({{1, 1}}, 3, {0, 4, 8}, int64_t{3}),
                        {{"MinAnalogValue", -100.0},
                         {"MaxAnalogValue", std::string("100")},
                         {"MinDigitalValue", 0.0},
                         {"MaxDigitalValue", 200.0}}),
         threeBits,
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
         threeBits,
         {{-0.001, 0.0, 0.001}},
         "Error reading attributes: MaxDigitalValue equals MinDigitalValue\n" + kFallback},
        {"LegacyForNonFiniteScale",
         withAttributes(legacyLayout({{1, 1}}, 3, {0, 4, 8}, int64_t{3}),
                        {{"MinAnalogValue", -1e308},
                         {"MaxAnalogValue", 1e308},
                         {"MinDigitalValue", 0.0},
                         {"MaxDigitalValue", 1e-10}}),
         threeBits,
         {{-0.001, 0.0, 0.001}},
         "Error reading attributes: Calibration attributes give no finite scale and offset\n" + kFallback},
        // Half a level per volt span: 4000 per count.
        {"NegativeBitDepth",
         legacyLayout({{1, 1}}, 3, {0, 1, 2}, int64_t{-1}),
         legacyFormula(-1000.0, 1000.0, -1, 1.0),
         {{-0.004, 0.0, 0.004}},
         missingAttributeLines("MinAnalogValue")},
        // 2^64 levels over a span of 2^65: 2 per count.
        {"SixtyFourBitDepth",
         withVariable(withVariable(legacyLayout({{1, 1}}, 3, {0, 1, 2}, int64_t{64}), "MinVolt", 0.0), "MaxVolt",
                      0x1p65),
         legacyFormula(0.0, 0x1p65, 64, 1.0),
         {{-2e-6, 0.0, 2e-6}},
         missingAttributeLines("MinAnalogValue")},
        // The extreme depths whose step is still finite and non-zero load: a
        // step of about 2e-305 per count, lost against the offset, and one of
        // about 2e304.
        {"LargestUsableBitDepth",
         legacyLayout({{1, 1}}, 3, {0, 1, 2}, int64_t{1023}),
         legacyFormula(-1000.0, 1000.0, 1023, 1.0),
         {{0.0, 0.0, 0.0}},
         missingAttributeLines("MinAnalogValue")},
        {"SmallNegativeBitDepth",
         legacyLayout({{1, 1}}, 3, {0, 1, 2}, int64_t{-1000}),
         legacyFormula(-1000.0, 1000.0, -1000, 1.0),
         {{-2000.0 * 0x1p1000 / 1e6, 0.0, 2000.0 * 0x1p1000 / 1e6}},
         missingAttributeLines("MinAnalogValue")},
        {"FractionalVariablesTruncate",
         withVariable(withVariable(legacyLayout({{1, 1}}, 2, {0, 4, 8}, 3.9), "NRecFrames", 2.9), "SamplingRate",
                      int64_t{2000}),
         threeBits,
         {{-0.0005, 0.0005}},
         missingAttributeLines("MinAnalogValue") + "Warning: Data size mismatch. Expected size: 2, Actual size: 3\n"},
        {"NoFrames",
         calibratedLayout({{1, 1}, {4, 5}}, 0, {7, 8}),
         calibrated,
         {{}, {}},
         "Warning: Data size mismatch. Expected size: 0, Actual size: 2\n"},
        {"NoChannels", calibratedLayout({}, 3, {1, 2, 3}), calibrated, {},
         "Warning: Data size mismatch. Expected size: 0, Actual size: 3\n"},
        {"RawLongerThanFrames",
         calibratedLayout({{1, 1}}, 2, {0, 200, 5}),
         calibrated,
         {{-0.1, 0.1}},
         "Warning: Data size mismatch. Expected size: 2, Actual size: 3\n"},
        // Only the two frames present in full are converted.
        {"RawShorterThanFrames",
         unitLayout({{1, 1}, {1, 2}}, 3, {10, 20, 11, 24, 15}),
         unit,
         {{-0.5, 0.5}, {-2.0, 2.0}},
         "Warning: Data size mismatch. Expected size: 6, Actual size: 5\n"},
    };
}

// Each instance is named after its case, so a failing conversion shows by name.
INSTANTIATE_TEST_SUITE_P(Cases, LoadRecording, ::testing::ValuesIn(loadCases()),
                         [](const auto& info) { return info.param.name; });

// ---- failures ----

// How far the load got towards the channel table, as seen on stdout.
enum class GetChsReached { No, Failed, Completed };

struct FailureCase {
    std::string name;
    // Creates whatever sits at the path; it may write nothing at all.
    std::function<void(const std::string& path)> write;
    std::string errStart;     // all of stderr when no HDF5 stack is expected
    std::string failingCall;  // the API function the one printed stack names; empty: no stack
    std::string errEnd;       // what follows the stack
    // The message of the exception loadRecording throws.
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
    // Without a stack, stderr must match exactly. Otherwise the text between start and end must be
    // a single printed HDF5 stack naming failingCall.
    if (c.failingCall.empty()) {
        EXPECT_EQ(outcome.err, c.errStart + c.errEnd);
    } else {
        const auto stack = fixture::between(outcome.err, c.errStart, c.errEnd);
        ASSERT_TRUE(stack) << outcome.err;
        EXPECT_TRUE(fixture::isOnePrintedStack(*stack, c.failingCall)) << outcome.err;
    }
    const std::string firstGetChsLine = "getChs: Reading channel information from " + path + "\n";
    // The stdout lines show whether the failure came before, inside or after reading the channel
    // table.
    switch (c.getChs) {
        case GetChsReached::No: EXPECT_EQ(outcome.out, ""); break;
        case GetChsReached::Failed: EXPECT_EQ(outcome.out, firstGetChsLine); break;
        case GetChsReached::Completed: EXPECT_EQ(outcome.out, getChsLines(path, 2)); break;
    }
}

std::function<void(const std::string&)> writing(RecordingLayout layout) {
    // The layout is captured by value, so the writer stays valid after the case list is built.
    return [layout](const std::string& path) { fixture::writeRecording(path, layout); };
}

RecordingLayout twoChannels() {
    // Two channels of two frames, four counts in all.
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

const std::string kHdf5Failure = "H5 Exception: ";
const std::string kHdf5Error = "Error reading HDF5 file";

// A raw dataset whose counts no read into 16-bit integers can convert: the
// read itself fails, after the dataset opened and its shape passed.
void writeUnreadableRawSamples(const std::string& path) {
    RecordingLayout layout = twoChannels();
    // The fixture writes no Raw dataset, so one can be added below by hand.
    layout.raw.reset();
    fixture::writeRecording(path, layout);
    const H5::H5File file(path, H5F_ACC_RDWR);
    // One dimension of 2 * 2 counts, so the dimension and size checks pass before the read.
    const hsize_t extent = 4;
    // A 2-byte opaque type has no conversion to 16-bit integers, which makes H5Dread fail.
    const H5::DataType opaque(H5T_OPAQUE, 2);
    const std::vector<uint16_t> counts = {1, 2, 3, 4};
    file.createGroup("3BData").createDataSet("Raw", opaque, H5::DataSpace(1, &extent)).write(counts.data(), opaque);
}

// Recording variables that give no usable legacy conversion, in a recording
// without calibration attributes.
RecordingLayout legacyWith(const std::string& variable, fixture::StoredValue value) {
    // The recording has 12-bit legacy variables and no calibration attributes, with one variable
    // replaced.
    return withVariable(legacyLayout({{1, 1}, {1, 2}}, 2, {1, 2, 3, 4}, int64_t{12}), variable, std::move(value));
}

const std::string kNoLegacyStep =
    "MaxVolt, MinVolt, BitDepth and SignalInversion give no finite, non-zero step and finite offset";

FailureCase unusableLegacy(const std::string& name, const std::string& variable, fixture::StoredValue value) {
    return {name,
            writing(legacyWith(variable, std::move(value))),
            missingAttributeLines("MinAnalogValue") + "Standard exception: " + kNoLegacyStep + "\n",
            "",
            "",
            kNoLegacyStep,
            GetChsReached::Completed};
}

std::vector<FailureCase> failureCases() {
    RecordingLayout noTable = twoChannels();
    noTable.channelTable.reset();
    RecordingLayout noRaw = twoChannels();
    noRaw.raw.reset();
    RecordingLayout squareRaw = twoChannels();
    // A two-dimensional raw dataset holding the same four counts.
    squareRaw.rawShape = {2, 2};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Frame count and BitDepth problems are caught before getChs runs. Raw-sample problems and the
    // sample-count overflow show up only after it, since the overflow needs the channel count.
    return {
        {"MissingFile", [](const std::string&) {}, kHdf5Failure, "H5Fopen", "", kHdf5Error, GetChsReached::No},
        {"NotHdf5",
         [](const std::string& path) { std::ofstream(path) << "not a recording\n"; },
         kHdf5Failure, "H5Fopen", "", kHdf5Error, GetChsReached::No},
        {"MissingFrameCount", writing(without("NRecFrames")), kHdf5Failure, "H5Dopen2", "", kHdf5Error, GetChsReached::No},
        {"MissingSamplingRate", writing(without("SamplingRate")), kHdf5Failure, "H5Dopen2", "", kHdf5Error,
         GetChsReached::No},
        // The legacy variables are needed even when the calibration attributes are all there.
        {"MissingBitDepth", writing(without("BitDepth")), kHdf5Failure, "H5Dopen2", "", kHdf5Error, GetChsReached::No},
        {"NonNumericVariable",
         writing(withVariable(twoChannels(), "MaxVolt", std::string("4125"))),
         "Standard exception: Unsupported data type\n", "", "", "Unsupported data type", GetChsReached::No},
        {"MissingChannelTable",
         writing(noTable),
         "getChs: H5 Exception: ", "H5Dopen2", "Standard exception: Error reading HDF5 file\n", kHdf5Error,
         GetChsReached::Failed},
        {"MissingRawSamples", writing(noRaw), kHdf5Failure, "H5Dopen2", "", kHdf5Error, GetChsReached::Completed},
        // The raw read itself fails: one report.
        {"UnreadableRawSamples", writeUnreadableRawSamples, kHdf5Failure, "H5Dread", "", kHdf5Error,
         GetChsReached::Completed},
        {"TwoDimensionalRawSamples",
         writing(squareRaw),
         "Standard exception: Unexpected number of dimensions in raw data\n", "", "",
         "Unexpected number of dimensions in raw data", GetChsReached::Completed},
        {"NaNFrameCount",
         writing(withFrames(nan)),
         "Standard exception: NRecFrames holds no usable value\n", "", "", "NRecFrames holds no usable value", GetChsReached::No},
        {"InfiniteFrameCount",
         writing(withFrames(infinity)),
         "Standard exception: NRecFrames holds no usable value\n", "", "", "NRecFrames holds no usable value", GetChsReached::No},
        {"NegativeFrameCount",
         writing(withFrames(int64_t{-5})),
         "Standard exception: NRecFrames holds no usable value\n", "", "", "NRecFrames holds no usable value", GetChsReached::No},
        {"FrameCountBeyond64Bits",
         writing(withFrames(1e19)),
         "Standard exception: NRecFrames holds no usable value\n", "", "", "NRecFrames holds no usable value", GetChsReached::No},
        {"SampleCountBeyond64Bits",
         writing(withFrames(int64_t{1} << 62)),
         "Standard exception: NRecFrames times the channel count exceeds the 64-bit range\n", "", "",
         "NRecFrames times the channel count exceeds the 64-bit range", GetChsReached::Completed},
        {"NaNBitDepth",
         writing(withBitDepth(nan)),
         "Standard exception: BitDepth holds no usable value\n", "", "", "BitDepth holds no usable value", GetChsReached::No},
        {"BitDepthBeyond32Bits",
         writing(withBitDepth(int64_t{1} << 31)),
         "Standard exception: BitDepth holds no usable value\n", "", "", "BitDepth holds no usable value", GetChsReached::No},
        // 2^B levels as a double: infinitely many give a step of 0 (flat traces),
        // none give an infinite step (NaN traces).
        unusableLegacy("BitDepthOf1024", "BitDepth", int64_t{1024}),
        unusableLegacy("HugeBitDepth", "BitDepth", 5000.0),
        unusableLegacy("BitDepthOfMinus1075", "BitDepth", int64_t{-1075}),
        unusableLegacy("BitDepthWithInfiniteStep", "BitDepth", int64_t{-1014}),
        unusableLegacy("NaNMaxVolt", "MaxVolt", nan),
        unusableLegacy("InfiniteMinVolt", "MinVolt", -infinity),
        unusableLegacy("EqualVolts", "MaxVolt", -1000.0),
        unusableLegacy("NoSignalInversion", "SignalInversion", 0.0),
        unusableLegacy("InfiniteOffset", "SignalInversion", 1e306),
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadRecordingFailure, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return info.param.name; });

// ---- the conversion of a recording large enough for tiling and threads ----

constexpr size_t kLargeChannels = 7;
// With a non-whole last tile, the tiled conversion must also handle a partial tile.
constexpr int64_t kLargeFrames = 100'003;  // not a whole number of tiles

std::vector<int16_t> noisyCounts() {
    // A fixed seed makes the counts, and so the expected traces, the same on every run.
    std::mt19937 random(11);
    std::uniform_int_distribution<int> count(-32768, 32767);
    std::vector<int16_t> raw(kLargeChannels * kLargeFrames);
    for (int16_t& r : raw) {
        r = static_cast<int16_t>(count(random));
    }
    return raw;
}

Positions largePositions() {
    Positions positions;
    for (size_t k = 0; k < kLargeChannels; ++k) {
        // Seven channels laid out three to a row.
        positions.emplace_back(static_cast<int32_t>(k / 3), static_cast<int32_t>(k % 3));
    }
    return positions;
}

struct LargeCase {
    std::string name;
    std::function<RecordingLayout(const std::vector<int16_t>&)> layout;
    Formula formula;
    Formula wrongFormula;  // the same conversion in another order of operations
};

class LoadRecordingLarge : public ::testing::TestWithParam<std::tuple<LargeCase, unsigned>> {};

TEST_P(LoadRecordingLarge, MatchesTheChannelByChannelConversionBitForBit) {
    const auto& [c, threads] = GetParam();
    const std::vector<int16_t> raw = noisyCounts();
    TempDir dir;
    const auto path = dir.file("large.h5").string();
    fixture::writeRecording(path, c.layout(raw));

    // The thread count is forced only for the load, and the scope restores it afterwards.
    const parallel::ForcedThreads forced(threads);
    std::vector<ChannelData> loaded;
    const Outcome outcome = runCaptured([&] { loaded = loadRecording(path); });

    ASSERT_FALSE(outcome.error) << *outcome.error;
    const Traces traces = samplesOf(loaded);
    // The threaded, tiled load must equal the one-channel-at-a-time reference exactly, whatever
    // the thread count.
    EXPECT_EQ(traces, referenceTraces(raw, kLargeChannels, kLargeFrames, c.formula));
    // The reordered formula gives different bits on these counts, so the exact match above really
    // pins the order of operations.
    EXPECT_NE(traces, referenceTraces(raw, kLargeChannels, kLargeFrames, c.wrongFormula));
}

// Divides first: (count * (scale / divisor)) + offset / divisor.
Formula dividedFirst(const Formula& formula) {
    // Same algebra, different rounding: the divisor is applied to scale and offset before the
    // multiply.
    return {formula.scale / formula.divisor, formula.offset / formula.divisor, 1.0};
}

std::vector<LargeCase> largeCases() {
    const Formula calibrated = calibrationFormula(-4125.0, 4125.0, -2048.0, 2047.0);
    const Formula legacy = legacyFormula(-4119.7, 4125.3, 12, -1.0);
    return {
        {"Calibrated",
         [](const std::vector<int16_t>& raw) {
             RecordingLayout layout = calibratedLayout(largePositions(), kLargeFrames, raw);
             layout.rootAttributes = {{"MinAnalogValue", -4125.0},
                                      {"MaxAnalogValue", 4125.0},
                                      {"MinDigitalValue", -2048.0},
                                      {"MaxDigitalValue", 2047.0}};
             return layout;
         },
         calibrated, dividedFirst(calibrated)},
        {"Legacy",
         [](const std::vector<int16_t>& raw) {
             RecordingLayout layout = legacyLayout(largePositions(), kLargeFrames, raw, int64_t{12}, -1.0);
             layout.variables["MinVolt"] = -4119.7;
             layout.variables["MaxVolt"] = 4125.3;
             return layout;
         },
         legacy, dividedFirst(legacy)},
    };
}

// Every conversion runs on 1, 3 and 7 threads, with names such as LegacyOn3Threads.
INSTANTIATE_TEST_SUITE_P(Threads, LoadRecordingLarge,
                         ::testing::Combine(::testing::ValuesIn(largeCases()), ::testing::Values(1u, 3u, 7u)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "On" + std::to_string(std::get<1>(info.param)) +
                                    "Threads";
                         });

}  // namespace
}  // namespace ictoscan
