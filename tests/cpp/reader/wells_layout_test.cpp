// The wells layout: small files written here in every settings form, storage
// form and fault. Readable ones are checked sample for sample against the
// conversion formula and, for planted activity, against the detector run on
// those samples; refused ones for their one-line message.
#include <gtest/gtest.h>

#include <H5Cpp.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ictoscan/detect/detect_events.hpp"
#include "ictoscan/engine/scan.hpp"
#include "ictoscan/reader/recording_description.hpp"
#include "recording_fixture.hpp"

namespace ictoscan {
namespace {

using fixture::Outcome;
using fixture::runCaptured;
using fixture::TempDir;
using Json = nlohmann::json;

// The converter settings that every settings form writes, whichever of root attributes or JSON is
// chosen, and that the reference conversion uses to compute the expected samples.
struct Converter {
    // The readable cases compare the described sampling rate with this value using exact equality,
    // so it has to survive the round trip through the file unchanged.
    double samplingRate = 19753.775390625;  // as real files have it: not an integer
    // A step that is no power of two and a digital minimum other than 0, so
    // that the order of the operations shows in the converted bits.
    double minAnalog = -4124.9;
    // The refused-case messages quote these defaults, for example "(-4124.9 - -4124.9) / (4093 -
    // 3)", so changing a default means changing those expected messages too.
    double maxAnalog = 4125.3;
    double minDigital = 3.0;
    double maxDigital = 4093.0;
};

// The formula of the layout, in its order, in double precision.
double microvolts(double count, const Converter& c) {
    // The step is worked out first and then applied: (4125.3 - -4124.9) / (4093 - 3) = 8250.2 /
    // 4090, about 2.0172 µV per count.
    const double step = (c.maxAnalog - c.minAnalog) / (c.maxDigital - c.minDigital);
    // The minimum digital value is subtracted before scaling, so count 3 gives exactly -4124.9 and
    // count 4093 gives about 4125.3. Folding the two constants into a single offset gives
    // different bits, which is what the conversion test checks.
    return (count - c.minDigital) * step + c.minAnalog;
}

// Converted counts of one column, centred on their mean summed in frame order.
std::vector<double> referenceTrace(const std::vector<int64_t>& counts, size_t columns, size_t column, int64_t frames,
                                   const Converter& c) {
    // Counts are frame-major, so frame f of column k sits at f * columns + k; with 4 columns,
    // frame 3 of column 2 is index 14. Only the first frames rows are used, which lets a short Raw
    // be cut to its whole frames.
    std::vector<double> trace;
    // The sum is accumulated in frame order and the mean is subtracted afterwards, so the expected
    // doubles match bit for bit only if the reader sums in the same order.
    double sum = 0.0;
    for (int64_t f = 0; f < frames; ++f) {
        trace.push_back(microvolts(static_cast<double>(counts[static_cast<size_t>(f) * columns + column]), c));
        sum += trace.back();
    }
    const double mean = sum / static_cast<double>(frames);
    for (double& v : trace) v -= mean;
    return trace;
}

// Produces frames * columns counts around centre, with normal noise of standard deviation 40
// rounded to whole counts. A fixed seed makes each file the same on every run. Nothing is clamped,
// so callers with narrow types must clamp the counts themselves.
std::vector<int64_t> noisyCounts(int64_t frames, size_t columns, int64_t centre, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 40.0);
    std::vector<int64_t> counts;
    for (int64_t i = 0; i < frames * static_cast<int64_t>(columns); ++i) {
        counts.push_back(centre + static_cast<int64_t>(std::lround(noise(random))));
    }
    return counts;
}

// Where the converter settings go: scalar root attributes, one-element root attribute arrays, or a
// JSON string dataset named ExperimentSettings or ExperimentInfo, each with its own key layout.
enum class Settings { RootAttributes, RootAttributeArrays, ExperimentSettings, ExperimentInfo };

// One Well_ group. Without storedIndices no StoredChIdxs dataset is written, and with raw false no
// Raw dataset is written.
struct Well {
    std::optional<std::vector<int64_t>> storedIndices;
    std::vector<int64_t> counts;  // frame-major, written as Raw unless raw is false
    bool raw = true;
    // Each name becomes a dataset of 16 zero bytes, so the reader can find it by name without any
    // real content behind it.
    std::vector<std::string> otherDatasets;  // placeholders of the other storage forms
};

// Describes a whole file. The defaults give a readable file: root-attribute settings, two TOC
// chunks that together cover kFrames, and unsigned 16-bit Raw.
struct WellsFile {
    Converter converter;
    std::vector<Settings> settings = {Settings::RootAttributes};
    // Receives the dataset name and may change the JSON before it is serialised; the default
    // leaves it as it is.
    std::function<void(const std::string& dataset, Json&)> editJson = [](const std::string&, Json&) {};
    // Inserted right after the opening brace and appended again after the closing brace, so the
    // reader must tolerate bytes around the JSON members.
    std::string strayBytes;  // written into the JSON text, between its members
    bool fixedLengthJson = false;
    // Each row holds the first frame and the end frame (exclusive) of one chunk. The readable test
    // takes the last row's end as the frame count from the TOC.
    std::vector<std::array<int64_t, 2>> toc = {{0, 120}, {120, 300}};
    // The file type of Raw. HDF5 converts the native int64 counts into it when writing, and its
    // sign decides the expected count type.
    const H5::PredType* rawType = &H5::PredType::STD_U16LE;
    std::map<std::string, Well> wells;
    // Root attributes listed here are skipped while writing, so the other attributes stay present.
    std::vector<std::string> rootAttributesLeftOut;
};

// Equal to the end of the default TOC, so by default Raw and the TOC agree on 300 frames.
constexpr int64_t kFrames = 300;

Well plainWell(std::vector<int64_t> storedIndices, std::vector<int64_t> counts) {
    return {std::move(storedIndices), std::move(counts), true, {}};
}

// Well_A1 holds 4 channels with 300 frames each, 1200 counts around 2048. With a 64-column grid
// the indices 0, 65, 4095 and 130 sit at (0,0), (1,1), (63,63) and (2,2).
WellsFile oneWellFile() {
    WellsFile file;
    file.wells["Well_A1"] = plainWell({0, 65, 4095, 130}, noisyCounts(kFrames, 4, 2048, 1));
    return file;
}

// Builds the JSON of one of the two JSON forms. The "$id" members appear in both forms alongside
// the converter values.
Json settingsJson(Settings form, const Converter& c) {
    if (form == Settings::ExperimentSettings) {
        return {{"$id", "1"},
                {"TimeConverter", {{"$id", "2"}, {"FrameRate", c.samplingRate}}},
                {"ValueConverter",
                 {{"$id", "3"},
                  {"$type", "LinearValueConverter"},
                  {"MinAnalogValue", c.minAnalog},
                  {"MaxAnalogValue", c.maxAnalog},
                  {"MinDigitalValue", c.minDigital},
                  {"MaxDigitalValue", c.maxDigital},
                  {"ScaleFactor", 1.0}}}};
    }
    // Every form other than ExperimentSettings gets the ExperimentInfo shape. The root-attribute
    // forms never get here, because writeSettings returns before calling this.
    return {{"$id", "1"},
            {"SignalConverter",
             {{"SampleToTimeConverter", {{"$id", "2"}, {"FrameRateHertz", c.samplingRate}}},
              {"DigitalToAnalogConverter",
               {{"$id", "3"},
                {"MinDigitalValue", c.minDigital},
                {"MaxDigitalValue", c.maxDigital},
                {"MinAnalogValueMicroVolt", c.minAnalog},
                {"MaxAnalogValueMicroVolt", c.maxAnalog}}}}}};
}

// Writes a one-element, one-dimensional UTF-8 string dataset rather than a scalar one.
void writeString(const H5::H5File& file, const std::string& name, const std::string& text, bool fixedLength) {
    // Fixed length uses exactly text.size() bytes with no terminator. The case whose stray bytes
    // include a NUL uses this form, which keeps every byte.
    H5::StrType type(H5::PredType::C_S1, fixedLength ? text.size() : H5T_VARIABLE);
    type.setCset(H5T_CSET_UTF8);
    const hsize_t one = 1;
    const H5::DataSet dataset = file.createDataSet(name, type, H5::DataSpace(1, &one));
    const char* variable = text.c_str();
    // A variable-length string is written through a pointer to its char pointer, while a
    // fixed-length one is written from the bytes themselves.
    dataset.write(fixedLength ? static_cast<const void*>(text.data()) : static_cast<const void*>(&variable), type);
}

void writeSettings(const H5::H5File& file, const WellsFile& w, Settings form) {
    const Converter& c = w.converter;
    if (form == Settings::RootAttributes || form == Settings::RootAttributeArrays) {
        // The values sit in a std::map, so the attributes are written in the alphabetical order of
        // their names.
        const std::map<std::string, double> values = {{"SamplingRate", c.samplingRate},
                                                      {"MinAnalogValue", c.minAnalog},
                                                      {"MaxAnalogValue", c.maxAnalog},
                                                      {"MinDigitalValue", c.minDigital},
                                                      {"MaxDigitalValue", c.maxDigital}};
        for (const auto& [name, value] : values) {
            if (std::find(w.rootAttributesLeftOut.begin(), w.rootAttributesLeftOut.end(), name) !=
                w.rootAttributesLeftOut.end()) {
                continue;
            }
            // The array form stores each value as a one-dimensional double array of length one
            // instead of a scalar.
            const fixture::StoredValue stored = form == Settings::RootAttributes
                                                    ? fixture::StoredValue{value}
                                                    : fixture::StoredValue{std::vector<double>{value}};
            fixture::writeAttribute(file, name, stored);
        }
        return;
    }
    const std::string name = form == Settings::ExperimentSettings ? "ExperimentSettings" : "ExperimentInfo";
    Json json = settingsJson(form, c);
    // The edit is applied before serialising, so tests can add, remove, rename or retype keys.
    w.editJson(name, json);
    std::string text = json.dump();
    // Because dump() of an object starts with '{', position 1 is directly inside the brace. With
    // stray bytes "ab" the text becomes {ab"$id":...}ab.
    text.insert(1, w.strayBytes);
    writeString(file, name, text + w.strayBytes, w.fixedLengthJson);
}

// The dataset has the given shape, or one dimension of values.size() if no shape is given. HDF5
// converts from memoryType to the file type, and with no values nothing is written.
template <class T>
void writeArray(const H5::Group& parent, const std::string& name, const H5::PredType& type,
                const std::vector<T>& values, const H5::PredType& memoryType, std::vector<hsize_t> shape = {}) {
    if (shape.empty()) shape = {values.size()};
    const H5::DataSet dataset =
        parent.createDataSet(name, type, H5::DataSpace(static_cast<int>(shape.size()), shape.data()));
    if (!values.empty()) dataset.write(values.data(), memoryType);
}

// The file name is fixed and opened with truncation, so each test needs its own TempDir. The
// H5File is closed when it goes out of scope at return, before the reader opens the path.
std::string writeWellsFile(const TempDir& dir, const WellsFile& w) {
    const std::string path = dir.file("wells.h5").string();
    const H5::H5File file(path, H5F_ACC_TRUNC);
    // An empty TOC writes no TOC dataset at all, which the WellsWithoutToc and NeitherLayout cases
    // depend on.
    if (!w.toc.empty()) {
        std::vector<int64_t> rows;
        // The chunk rows are flattened row by row to fill the {chunks, 2} shape;
        // {{0,120},{120,300}} becomes 0,120,120,300.
        for (const auto& [first, end] : w.toc) rows.insert(rows.end(), {first, end});
        writeArray(file, "TOC", H5::PredType::STD_I64LE, rows, H5::PredType::NATIVE_INT64, {w.toc.size(), 2});
    }
    // Every listed form is written in list order, so a file can carry several sources of settings
    // and the reader's preference decides which one is used.
    for (const Settings form : w.settings) writeSettings(file, w, form);
    // The map iterates in lexicographic order (Well_A1, Well_A10, Well_A2), which differs from the
    // natural order the readable test expects from the reader.
    for (const auto& [name, well] : w.wells) {
        const H5::Group group = file.createGroup(name);
        if (well.storedIndices) {
            // The indices are stored as 32-bit signed integers, converted from the int64 values in
            // memory.
            writeArray(group, "StoredChIdxs", H5::PredType::STD_I32LE, *well.storedIndices, H5::PredType::NATIVE_INT64);
        }
        if (well.raw) writeArray(group, "Raw", *w.rawType, well.counts, H5::PredType::NATIVE_INT64);
        for (const std::string& other : well.otherDatasets) {
            writeArray(group, other, H5::PredType::STD_U8LE, std::vector<uint8_t>(16), H5::PredType::NATIVE_UINT8);
        }
    }
    return path;
}

// ---- The conversion: both layouts' formulas, bit for bit

TEST(WellsConversion, EveryCountConvertsToTheBitsOfItsLayoutsFormula) {
    // Goes through all 65536 bit patterns and checks the lookup tables against each layout's
    // formula, as doubles compared bit for bit.
    const Converter c;
    const double step = (c.maxAnalog - c.minAnalog) / (c.maxDigital - c.minDigital);
    Conversion wells;
    wells.shift = c.minDigital;
    wells.scale = step;
    wells.offset = c.minAnalog;
    // The older layout's formula scales, adds the offset, then divides by the divisor, as the
    // third assertion spells out.
    const Conversion older{0.00201416015625 * -1.0, 4125.0 * -1.0, 1000000.0};
    // byBits() is indexed by the raw 16-bit pattern. Unsigned16 and Signed16 read the same pattern
    // as different counts.
    const ConvertedCounts unsignedCounts(wells, CountType::Unsigned16);
    const ConvertedCounts signedCounts(wells, CountType::Signed16);
    const ConvertedCounts olderCounts(older, CountType::Signed16);
    bool orderShows = false;
    for (uint32_t bits = 0; bits < 65536; ++bits) {
        const auto asUnsigned = static_cast<double>(bits);
        // Reinterprets the pattern as a signed 16-bit value, so 65535 becomes -1 and 32768 becomes
        // -32768.
        const auto asSigned = static_cast<double>(static_cast<int16_t>(bits));
        // Comparing the bit patterns catches differences in the last place and the sign of zero,
        // which a floating-point == would let through.
        ASSERT_EQ(std::bit_cast<uint64_t>(unsignedCounts.byBits()[bits]),
                  std::bit_cast<uint64_t>(microvolts(asUnsigned, c)));
        ASSERT_EQ(std::bit_cast<uint64_t>(signedCounts.byBits()[bits]),
                  std::bit_cast<uint64_t>(microvolts(asSigned, c)));
        ASSERT_EQ(std::bit_cast<uint64_t>(olderCounts.byBits()[bits]),
                  std::bit_cast<uint64_t>(((asSigned * older.scale) + older.offset) / older.divisor));
        // The same line folded into one offset is another formula on these values.
        orderShows = orderShows || asUnsigned * step + (c.minAnalog - c.minDigital * step) != microvolts(asUnsigned, c);
    }
    // If the folded formula gave the same bits for every count, this test could not tell a reader
    // using that order from a correct one; this guards the chosen Converter values.
    EXPECT_TRUE(orderShows);
}

// ---- Readable files

struct ReadableCase {
    std::string name;
    std::function<void(WellsFile&)> change;
    std::string calibration;
    std::string note;  // a part of the one note expected, or empty for none
    // Passed to describeRecordings to split each stored index into a row and a column.
    int gridColumns = 64;
};

class WellsReadable : public ::testing::TestWithParam<ReadableCase> {};

TEST_P(WellsReadable, DescribesEveryWellAndReadsTheFormulasSamples) {
    const ReadableCase& c = GetParam();
    TempDir dir;
    WellsFile w = oneWellFile();
    // The case's change is applied to the default one-well file before it is written.
    c.change(w);
    const std::string path = writeWellsFile(dir, w);

    std::vector<RecordingDescription> descriptions;
    const Outcome outcome = runCaptured([&] { descriptions = describeRecordings(path, c.gridColumns); });

    // The message is dereferenced only when the assertion fails, and that only happens when an
    // error is present.
    ASSERT_FALSE(outcome.error) << *outcome.error;
    // A readable file must print nothing on stdout or stderr; notes are returned in the
    // description instead.
    EXPECT_EQ(outcome.out + outcome.err, "");
    // One description per Well_ group.
    ASSERT_EQ(descriptions.size(), w.wells.size());
    const int64_t tocFrames = w.toc.back()[1];
    for (const RecordingDescription& d : descriptions) {
        SCOPED_TRACE(d.well);
        const Well& well = w.wells.at(d.well);
        // Every readable case gives its wells stored indices, so this dereference has a value.
        const std::vector<int64_t>& indices = *well.storedIndices;
        const size_t columns = indices.size();
        std::vector<int32_t> rows, cols;
        for (const int64_t index : indices) {
            // Row is the index divided by the grid columns and column is the remainder: 4095 gives
            // (63,63) with 64 columns and (127,31) with 32.
            rows.push_back(static_cast<int32_t>(index / c.gridColumns));
            cols.push_back(static_cast<int32_t>(index % c.gridColumns));
        }
        EXPECT_EQ(d.path, path);
        EXPECT_EQ(d.channels.rows, rows);
        EXPECT_EQ(d.channels.cols, cols);
        EXPECT_EQ(d.samplingRate, w.converter.samplingRate);
        // The smaller of the TOC frame count and the whole frames in Raw. In ShortRaw, 1002 / 4 =
        // 250, which is below 300.
        EXPECT_EQ(d.frameCount, std::min<int64_t>(tocFrames, static_cast<int64_t>(well.counts.size() / columns)));
        // Any type without a sign is expected as Unsigned16, including the 8-bit case.
        EXPECT_EQ(d.countType,
                  H5Tget_sign(w.rawType->getId()) == H5T_SGN_NONE ? CountType::Unsigned16 : CountType::Signed16);
        EXPECT_EQ(d.rawDataset, "/" + d.well + "/Raw");
        EXPECT_EQ(d.rawColumns, columns);
        EXPECT_EQ(d.unit, "µV");
        EXPECT_EQ(d.calibration, c.calibration);
        if (c.note.empty()) {
            EXPECT_TRUE(d.notes.empty());
        } else {
            ASSERT_EQ(d.notes.size(), 1u);
            EXPECT_NE(d.notes[0].find(c.note), std::string::npos) << d.notes[0];
        }

        // Asks for every column, 0 to columns - 1, so every trace is checked.
        std::vector<uint64_t> all(columns);
        for (size_t k = 0; k < columns; ++k) all[k] = k;
        const auto traces = engine::readTraces(d, all, {});
        for (size_t k = 0; k < columns; ++k) {
            const std::vector<double> expected = referenceTrace(well.counts, columns, k, d.frameCount, w.converter);
            ASSERT_EQ(traces[k].size(), expected.size());
            for (size_t f = 0; f < expected.size(); ++f) {
                // Bit-for-bit agreement requires the reader to convert with the same operation
                // order and centre each trace with a mean summed in frame order.
                ASSERT_EQ(std::bit_cast<uint64_t>(traces[k][f]), std::bit_cast<uint64_t>(expected[f]))
                    << "column " << k << ", frame " << f;
            }
        }
    }
    // Wells come in natural order of their names.
    for (size_t i = 1; i < descriptions.size(); ++i) {
        // substr(6) drops "Well_A", so this comparison only holds for wells in row A, which are
        // the only ones used here; Well_A10 gives 10 and must come after Well_A2.
        EXPECT_LT(std::stoi(descriptions[i - 1].well.substr(6)), std::stoi(descriptions[i].well.substr(6)));
    }
}

// Makes the named JSON form the only source of settings, with no root attributes.
void onlyJson(WellsFile& w, Settings form) { w.settings = {form}; }

INSTANTIATE_TEST_SUITE_P(
    Forms, WellsReadable,
    ::testing::Values(
        ReadableCase{"RootAttributes", [](WellsFile&) {}, "converter settings (root attributes)", ""},
        ReadableCase{"RootAttributeArrays", [](WellsFile& w) { w.settings = {Settings::RootAttributeArrays}; },
                     "converter settings (root attributes)", ""},
        ReadableCase{"ExperimentSettings", [](WellsFile& w) { onlyJson(w, Settings::ExperimentSettings); },
                     "converter settings (ExperimentSettings)", ""},
        ReadableCase{"ExperimentSettingsFixedLengthWithStrayBytesNoScaleFactor",
                     [](WellsFile& w) {
                         // A fixed-length JSON string surrounded by control bytes and a NUL, with
                         // ScaleFactor left out; a missing ScaleFactor must still be accepted.
                         onlyJson(w, Settings::ExperimentSettings);
                         w.fixedLengthJson = true;
                         w.strayBytes = std::string("\x01\x7f\0\x1f", 4);
                         w.editJson = [](const std::string&, Json& j) { j["ValueConverter"].erase("ScaleFactor"); };
                     },
                     "converter settings (ExperimentSettings)", ""},
        ReadableCase{"ExperimentInfo", [](WellsFile& w) { onlyJson(w, Settings::ExperimentInfo); },
                     "converter settings (ExperimentInfo)", ""},
        ReadableCase{"ExperimentInfoRateSpelledHerz",
                     [](WellsFile& w) {
                         onlyJson(w, Settings::ExperimentInfo);
                         w.editJson = [](const std::string&, Json& j) {
                             Json& time = j["SignalConverter"]["SampleToTimeConverter"];
                             // Copies the rate under the other spelling and then removes the
                             // original key, so only FrameRateHerz is left.
                             time["FrameRateHerz"] = time["FrameRateHertz"];
                             time.erase("FrameRateHertz");
                         };
                     },
                     "converter settings (ExperimentInfo)", ""},
        ReadableCase{"RootAttributesFoundFirst",
                     [](WellsFile& w) {
                         // The root attributes are written last, yet the expected calibration
                         // names them, so the reader's choice does not depend on the order in the
                         // file.
                         w.settings = {Settings::ExperimentInfo, Settings::ExperimentSettings,
                                       Settings::RootAttributes};
                     },
                     "converter settings (root attributes)", ""},
        ReadableCase{"ExperimentSettingsBeforeExperimentInfo",
                     [](WellsFile& w) { w.settings = {Settings::ExperimentInfo, Settings::ExperimentSettings}; },
                     "converter settings (ExperimentSettings)", ""},
        ReadableCase{"SignedCounts",
                     [](WellsFile& w) {
                         // Signed storage comes with a signed digital range, and counts around -3
                         // exercise negative patterns.
                         w.rawType = &H5::PredType::STD_I16LE;
                         w.converter.minDigital = -2048.0;
                         w.converter.maxDigital = 2047.0;
                         w.wells["Well_A1"].counts = noisyCounts(kFrames, 4, -3, 2);
                     },
                     "converter settings (root attributes)", ""},
        ReadableCase{"EightBitCounts",
                     [](WellsFile& w) {
                         // HDF5 converts to unsigned 8-bit on write, so the noisy counts are
                         // clamped to 0..255 first to keep them within the type.
                         w.rawType = &H5::PredType::STD_U8LE;
                         w.wells["Well_A1"].counts = noisyCounts(kFrames, 4, 128, 3);
                         for (int64_t& count : w.wells["Well_A1"].counts) count = std::clamp<int64_t>(count, 0, 255);
                     },
                     "converter settings (root attributes)", ""},
        ReadableCase{"TwoWellsWithTheirOwnChannels",
                     [](WellsFile& w) {
                         // Adding Well_A10 and Well_A2 to Well_A1 checks natural ordering. Index
                         // 4000 with 64 columns is row 62, column 32.
                         w.wells["Well_A10"] = plainWell({7, 8}, noisyCounts(kFrames, 2, 2000, 4));
                         w.wells["Well_A2"] = plainWell({64, 4000, 1}, noisyCounts(kFrames, 3, 2100, 5));
                     },
                     "converter settings (root attributes)", ""},
        ReadableCase{"ShortRaw",
                     [](WellsFile& w) { w.wells["Well_A1"].counts.resize(250 * 4 + 2); },
                     "converter settings (root attributes)",
                     "Well_A1/Raw holds 1002 counts where 4 channels x 300 frames = 1200 were expected; 250 whole "
                     "frames analysed"},
        ReadableCase{"GridOfThirtyTwoColumns", [](WellsFile&) {}, "converter settings (root attributes)", "", 32}),
    [](const auto& info) { return info.param.name; });

// A well without StoredChIdxs takes the plate's list and says so.
TEST(WellsChannels, PlateListStandsInForAMissingStoredIndexList) {
    // Root attributes supply the calibration, while ExperimentInfo supplies only the plate's index
    // list used for the well.
    TempDir dir;
    WellsFile w = oneWellFile();
    w.settings = {Settings::RootAttributes, Settings::ExperimentInfo};
    // With 64 columns these indices give (0,3), (1,6), (3,8) and (63,63), the rows and columns
    // asserted below.
    w.editJson = [](const std::string&, Json& j) { j["CorePlateData"]["StoredPlateElIdxs"] = {3, 70, 200, 4095}; };
    // Without StoredChIdxs the well has to take its channels from the plate's list, which is
    // reported in one note.
    w.wells["Well_A1"].storedIndices.reset();
    const auto descriptions = describeRecordings(writeWellsFile(dir, w));
    ASSERT_EQ(descriptions.size(), 1u);
    EXPECT_EQ(descriptions[0].channels.rows, (std::vector<int32_t>{0, 1, 3, 63}));
    EXPECT_EQ(descriptions[0].channels.cols, (std::vector<int32_t>{3, 6, 8, 63}));
    ASSERT_EQ(descriptions[0].notes.size(), 1u);
    EXPECT_NE(descriptions[0].notes[0].find("CorePlateData.StoredPlateElIdxs"), std::string::npos);
}

// ---- Refused files: one line naming the file and the fault, nothing printed

struct RefusedCase {
    std::string name;
    std::function<void(WellsFile&)> change;
    std::string message;  // what follows "<path>: "
};

class WellsRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(WellsRefused, SaysWhatIsWrongInOneLine) {
    const RefusedCase& c = GetParam();
    TempDir dir;
    WellsFile w = oneWellFile();
    c.change(w);
    const std::string path = writeWellsFile(dir, w);

    // The result is thrown away; only the thrown message and the captured output matter here.
    const Outcome outcome = runCaptured([&] { describeRecordings(path); });

    ASSERT_TRUE(outcome.error);
    // The message must be the file path, then ": ", then the reason, on one line.
    EXPECT_EQ(*outcome.error, path + ": " + c.message);
    // Even a refused file must print nothing, including any HDF5 error stack.
    EXPECT_EQ(outcome.out + outcome.err, "");
}

// Two stored indices, no counts and no Raw dataset, plus the named placeholder datasets that mark
// another storage form.
Well placeholderWell(std::vector<std::string> datasets) { return {std::vector<int64_t>{0, 1}, {}, false, datasets}; }

INSTANTIATE_TEST_SUITE_P(
    Faults, WellsRefused,
    ::testing::Values(
        RefusedCase{"GapInToc", [](WellsFile& w) { w.toc = {{0, 120}, {130, 300}}; },
                    "TOC chunk 1 starts at frame 130 where the previous one ends (120): the chunks are not contiguous"},
        RefusedCase{"TocNotFromFrameZero", [](WellsFile& w) { w.toc = {{5, 300}}; },
                    "TOC chunk 0 starts at frame 5 where the recording starts (0): the chunks are not contiguous"},
        RefusedCase{"ScaleFactorTwo",
                    [](WellsFile& w) {
                        // Only ExperimentSettings has a ScaleFactor, so the value 2.0 is put
                        // there.
                        onlyJson(w, Settings::ExperimentSettings);
                        w.editJson = [](const std::string&, Json& j) { j["ValueConverter"]["ScaleFactor"] = 2.0; };
                    },
                    "ExperimentSettings: ValueConverter.ScaleFactor is 2.0; only 1 is supported, since readers of "
                    "this layout disagree on what another value means"},
        RefusedCase{"EventBasedSparseWell",
                    [](WellsFile& w) {
                        // The group holds only the event-based datasets; the message names the
                        // first of them.
                        w.wells["Well_A1"] = placeholderWell({"EventsBasedSparseRaw", "EventsBasedSparseRawTOC"});
                    },
                    "Well_A1: event-based sparse storage keeps only stretches around events, and the detector "
                    "needs the continuous signal (Well_A1/EventsBasedSparseRaw)"},
        RefusedCase{"EventBasedRangesInTheSettings",
                    [](WellsFile& w) {
                        // Root attributes still provide usable settings, but the event-based
                        // ranges listed in ExperimentSettings must still lead to refusal.
                        w.settings = {Settings::RootAttributes, Settings::ExperimentSettings};
                        w.editJson = [](const std::string&, Json& j) {
                            j["DataSettings"]["EventsBasedRawRanges"] = {{0, 100}};
                        };
                    },
                    "event-based sparse storage keeps only stretches around events, and the detector needs the "
                    "continuous signal (ExperimentSettings lists DataSettings.EventsBasedRawRanges)"},
        RefusedCase{"WaveletEncoded",
                    [](WellsFile& w) { w.wells["Well_A1"] = placeholderWell({"WaveletBasedEncodedRaw"}); },
                    "Well_A1: wavelet-encoded storage (WaveletBasedEncodedRaw) is lossy and its encoding is not "
                    "documented well enough to decode"},
        RefusedCase{"ResultFile",
                    [](WellsFile& w) { w.wells["Well_A1"] = placeholderWell({"SpikeTimes", "SpikeChIdxs"}); },
                    "Well_A1 holds no raw samples (no Well_A1/Raw; a file of analysis results?)"},
        RefusedCase{"ThirtyTwoBitCounts", [](WellsFile& w) { w.rawType = &H5::PredType::STD_I32LE; },
                    "Well_A1/Raw holds 32-bit signed integers; only counts of at most 16 bits are read (a 16-bit "
                    "read would clamp larger values silently)"},
        RefusedCase{"FloatingPointSamples", [](WellsFile& w) { w.rawType = &H5::PredType::IEEE_F32LE; },
                    "Well_A1/Raw does not hold integer counts"},
        RefusedCase{"MissingJsonKey",
                    [](WellsFile& w) {
                        onlyJson(w, Settings::ExperimentSettings);
                        // Removing one converter key checks that the message names the exact
                        // missing path.
                        w.editJson = [](const std::string&, Json& j) { j["ValueConverter"].erase("MaxDigitalValue"); };
                    },
                    "ExperimentSettings has no ValueConverter.MaxDigitalValue"},
        RefusedCase{"MissingRootAttribute", [](WellsFile& w) { w.rootAttributesLeftOut = {"MaxDigitalValue"}; },
                    "root attribute MaxDigitalValue missing (the other converter settings are root attributes)"},
        RefusedCase{"RateAsText",
                    [](WellsFile& w) {
                        onlyJson(w, Settings::ExperimentInfo);
                        w.editJson = [](const std::string&, Json& j) {
                            // A numeric string is still refused, so the reader must not accept
                            // text in place of a number.
                            j["SignalConverter"]["SampleToTimeConverter"]["FrameRateHertz"] = "20000";
                        };
                    },
                    "ExperimentInfo: SignalConverter.SampleToTimeConverter.FrameRateHertz is not a number"},
        RefusedCase{"ZeroStep", [](WellsFile& w) { w.converter.maxAnalog = w.converter.minAnalog; },
                    "converter settings (root attributes) give no usable step: (MaxAnalogValue - MinAnalogValue) / "
                    "(MaxDigitalValue - MinDigitalValue) = (-4124.9 - -4124.9) / (4093 - 3)"},
        RefusedCase{"EqualDigitalValues", [](WellsFile& w) { w.converter.maxDigital = w.converter.minDigital; },
                    "converter settings (root attributes) give no usable step: (MaxAnalogValue - MinAnalogValue) / "
                    "(MaxDigitalValue - MinDigitalValue) = (4125.3 - -4124.9) / (3 - 3)"},
        RefusedCase{"NoRate", [](WellsFile& w) { w.converter.samplingRate = 0.0; },
                    "sampling rate 0 (root attributes) is not a positive finite number"},
        RefusedCase{"NoSettings", [](WellsFile& w) { w.settings.clear(); },
                    "no converter settings: no root attributes SamplingRate, MinAnalogValue, MaxAnalogValue, "
                    "MinDigitalValue, MaxDigitalValue, and no root dataset ExperimentSettings or ExperimentInfo"},
        RefusedCase{"ElectrodeListedTwice", [](WellsFile& w) { w.wells["Well_A1"].storedIndices = {{0, 65, 0, 130}}; },
                    "Well_A1: stored channel index 0 is listed twice"},
        RefusedCase{"TocWithoutWells", [](WellsFile& w) { w.wells.clear(); },
                    "a TOC but no Well_<letter><number> group: no well to read"},
        RefusedCase{"WellsWithoutToc", [](WellsFile& w) { w.toc.clear(); },
                    "no root dataset TOC (the table of frame chunks)"},
        RefusedCase{"NeitherLayout",
                    [](WellsFile& w) {
                        // With neither a TOC nor any wells, the file matches no known layout, and
                        // the message mentions the other layout's groups too.
                        w.toc.clear();
                        w.wells.clear();
                    },
                    "not a recording (no /3BRecInfo or /3BData, nor a root TOC or Well_<letter><number> group)"}),
    [](const auto& info) { return info.param.name; });

TEST(WellsGrid, AGridWithoutColumnsIsRefusedBeforeTheFileIsRead) {
    // The path does not exist, so the invalid_argument can only come from checking the zero grid
    // width before the file is opened.
    EXPECT_THROW(describeRecordings("/no/such/file.h5", 0), std::invalid_argument);
}

// ---- Scanning: what the detector finds on the formula's samples

// Background noise, then from 150 s to 190 s sharp spikes every 0.4 s on
// column 0: a seizure the detector must report.
std::vector<int64_t> countsWithSeizure(int64_t frames, size_t columns, double rate) {
    // Column 0 gets about 100 spikes, each a triangle 21 frames wide peaking 600 counts above
    // background; at f = peak ± 5 the addition is 300. Column k of frame f is at f * columns + k.
    std::vector<int64_t> counts = noisyCounts(frames, columns, 2048, 7);
    for (double t = 150.0; t < 190.0; t += 0.4) {
        // The rate is not an integer, so the peak frame is t * rate truncated; at t = 150 that is
        // 150037.
        const auto peak = static_cast<int64_t>(t * rate);
        for (int64_t f = peak - 10; f <= peak + 10; ++f) {
            counts[static_cast<size_t>(f) * columns] += 60 * (10 - std::abs(f - peak));
        }
    }
    return counts;
}

TEST(WellsScan, FindsWhatTheDetectorFindsOnTheConvertedSamplesAtAnyMemoryLimit) {
    TempDir dir;
    WellsFile w;
    // A rate that is not an integer makes both the frame count and the spike positions fractional
    // before truncation.
    w.converter.samplingRate = 1000.25;
    // 240 s at 1000.25 Hz gives 240060 frames, and the two TOC chunks cover them exactly.
    const auto frames = static_cast<int64_t>(240.0 * w.converter.samplingRate);
    w.toc = {{0, 100000}, {100000, frames}};
    // With 64 columns the indices 200, 201 and 300 give (3,8), (3,9) and (4,44).
    w.wells["Well_B3"] = plainWell({200, 201, 300}, countsWithSeizure(frames, 3, w.converter.samplingRate));
    const std::string path = writeWellsFile(dir, w);
    // The file has one well, so its description is first.
    const RecordingDescription d = describeRecordings(path).at(0);
    const std::vector<uint64_t> all = {0, 1, 2};

    // The smallest limit that fits, which reads the file in more than one pass.
    uint64_t smallest = engine::rawBytesPerChannel(frames) + engine::workerBytes(frames);
    // The limit grows in steps of 64 KiB until planScan stops throwing length_error. The first
    // limit that fits must need more than one pass, or the assertion ends the test.
    for (;; smallest += 64 * 1024) {
        try {
            ASSERT_GT(engine::planScan(d, all.size(), smallest).passes, 1u);
            break;
        } catch (const std::length_error&) {
        }
    }
    // Scanning with the tightest limit and with no limit must give identical results, both equal
    // to the detector run directly.
    for (const uint64_t limit : {smallest, UINT64_MAX}) {
        SCOPED_TRACE(limit);
        const auto found = engine::scanRecording(d, all, limit, {});
        for (size_t k = 0; k < all.size(); ++k) {
            // Each channel gets a fresh workspace, so nothing carries over from one run to the
            // next.
            DetectorWorkspace workspace;
            // The expected trace comes from the same counts through the reference conversion and
            // centring, not through the reader.
            const std::vector<double> trace = referenceTrace(w.wells["Well_B3"].counts, 3, k, frames, w.converter);
            const DetectionResult expected = detectChannel(trace, w.converter.samplingRate, workspace);
            EXPECT_EQ(found[k].Row, d.channels.rows[k]);
            EXPECT_EQ(found[k].Col, d.channels.cols[k]);
            EXPECT_EQ(found[k].result.SzTimes, expected.SzTimes);
            EXPECT_EQ(found[k].result.DischargeTimes, expected.DischargeTimes);
            EXPECT_EQ(found[k].result.SETimes, expected.SETimes);
        }
        // Column 0 carries the planted spikes, so an empty result would mean the comparisons above
        // checked nothing.
        EXPECT_FALSE(found[0].result.SzTimes.empty());
        // Column 1 is pure noise and must give neither seizures nor discharges.
        EXPECT_TRUE(found[1].result.SzTimes.empty() && found[1].result.DischargeTimes.empty());
    }
}

}  // namespace
}  // namespace ictoscan
