/*
 * Writes the HDF5 files the reader tests read and supplies the helpers that check their results.
 * writeRecording builds a recording from a RecordingLayout: variables as datasets under
 * /3BRecInfo/3BRecVars, an optional compound channel table named Chs under
 * /3BRecInfo/3BMeaStreams/Raw, optional raw counts at /3BData/Raw and attributes on the root. Each
 * StoredValue chooses its own type and shape, through spaceOf and withTypeAndBuffer, for datasets
 * and attributes alike. TempDir gives each test a fresh directory and removes it afterwards;
 * runCaptured, between and isOnePrintedStack take a call's output and exceptions apart so tests
 * can compare them exactly.
 */
#include "recording_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <stdexcept>

namespace ictoscan::fixture {
namespace {

// Only a vector gets a one-dimensional extent, its size, which may be 0; every other value is
// scalar.
H5::DataSpace spaceOf(const StoredValue& value) {
    if (const auto* values = std::get_if<std::vector<double>>(&value)) {
        const hsize_t extent = values->size();
        return H5::DataSpace(1, &extent);
    }
    return H5::DataSpace(H5S_SCALAR);
}

// Calls write(type, buffer) with the stored type and the bytes of the value.
template <class Write>
void withTypeAndBuffer(const StoredValue& value, Write write) {
    if (const auto* integer = std::get_if<int64_t>(&value)) {
        write(H5::PredType::NATIVE_INT64, integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
        write(H5::PredType::NATIVE_DOUBLE, real);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        // A fixed-length C string as long as the text but never below one byte; the buffer is the
        // text's characters.
        write(H5::StrType(H5::PredType::C_S1, std::max<size_t>(1, text->size())), text->c_str());
    } else {
        write(H5::PredType::NATIVE_DOUBLE, std::get<std::vector<double>>(value).data());
    }
}

// Builds a compound entry with one Integer-wide member per name at consecutive offsets, so entries
// are written as a flat array of Integer.
template <class Integer>
void writeChannelTableAs(const H5::Group& parent, const std::vector<std::pair<int32_t, int32_t>>& positions,
                         const ChannelTableLayout& layout, const H5::PredType& memberType) {
    const size_t width = layout.members.size();
    H5::CompType entryType(width * sizeof(Integer));
    for (size_t m = 0; m < width; ++m) {
        entryType.insertMember(layout.members[m], m * sizeof(Integer), memberType);
    }
    std::vector<Integer> entries;
    for (const auto& [row, col] : positions) {
        for (const std::string& member : layout.members) {
            // Members other than Row and Col get 99: members {"Gain", "Col", "Label", "Row"} and
            // position (5, 9) give 99, 9, 99, 5.
            entries.push_back(static_cast<Integer>(member == "Row" ? row : member == "Col" ? col : 99));
        }
    }
    // An overriding shape must hold as many entries as were written, as the 2 × 2 table for four
    // positions does.
    std::vector<hsize_t> shape = layout.shape.empty() ? std::vector<hsize_t>{positions.size()} : layout.shape;
    const H5::DataSpace space(static_cast<int>(shape.size()), shape.data());
    parent.createDataSet("Chs", entryType, space).write(entries.data(), entryType);
}

H5::Group createGroups(const H5::H5File& file, const std::vector<std::string>& path) {
    H5::Group group = file.openGroup("/");
    for (const std::string& name : path) {
        // Existing groups are reused, so /3BRecInfo holds both 3BRecVars and 3BMeaStreams.
        group = group.nameExists(name) ? group.openGroup(name) : group.createGroup(name);
    }
    return group;
}

}  // namespace

RecordingLayout calibratedLayout(std::vector<std::pair<int32_t, int32_t>> positions, int64_t frameCount,
                                 std::vector<int16_t> raw) {
    RecordingLayout layout;
    layout.positions = std::move(positions);
    // Defaults under which a recording describes cleanly; tests change single entries, such as
    // BitDepth, to reach other cases.
    layout.variables = {{"NRecFrames", frameCount}, {"SamplingRate", 2000.0}, {"SignalInversion", 1.0},
                        {"MaxVolt", 4125.0},        {"MinVolt", -4125.0},     {"BitDepth", int64_t{12}}};
    layout.rootAttributes = {{"MinAnalogValue", -100.0},
                             {"MaxAnalogValue", 100.0},
                             {"MinDigitalValue", int64_t{0}},
                             {"MaxDigitalValue", int64_t{200}}};
    layout.raw = std::move(raw);
    return layout;
}

void writeDataset(const H5::Group& parent, const std::string& name, const StoredValue& value) {
    withTypeAndBuffer(value, [&](const H5::DataType& type, const void* buffer) {
        parent.createDataSet(name, type, spaceOf(value)).write(buffer, type);
    });
}

void writeAttribute(const H5::H5Object& owner, const std::string& name, const StoredValue& value) {
    withTypeAndBuffer(value, [&](const H5::DataType& type, const void* buffer) {
        owner.createAttribute(name, type, spaceOf(value)).write(type, buffer);
    });
}

void writeRecording(const std::filesystem::path& path, const RecordingLayout& layout) {
    const H5::H5File file(path.string(), H5F_ACC_TRUNC);
    const H5::Group variables = createGroups(file, {"3BRecInfo", "3BRecVars"});
    for (const auto& [name, value] : layout.variables) {
        writeDataset(variables, name, value);
    }
    if (layout.channelTable) {
        const H5::Group raw = createGroups(file, {"3BRecInfo", "3BMeaStreams", "Raw"});
        if (layout.channelTable->narrowMembers) {
            writeChannelTableAs<int16_t>(raw, layout.positions, *layout.channelTable, H5::PredType::NATIVE_INT16);
        } else {
            writeChannelTableAs<int32_t>(raw, layout.positions, *layout.channelTable, H5::PredType::NATIVE_INT32);
        }
    }
    if (layout.raw) {
        // Without an override the counts form one flat dimension.
        const std::vector<hsize_t> shape = layout.rawShape.empty() ? std::vector<hsize_t>{layout.raw->size()}
                                                                   : layout.rawShape;
        const H5::DataSpace space(static_cast<int>(shape.size()), shape.data());
        // Stored as little-endian 16-bit integers, converted from native int16 by the write.
        createGroups(file, {"3BData"})
            .createDataSet("Raw", H5::PredType::STD_I16LE, space)
            .write(layout.raw->data(), H5::PredType::NATIVE_INT16);
    }
    const H5::Group root = file.openGroup("/");
    for (const auto& [name, value] : layout.rootAttributes) {
        writeAttribute(root, name, value);
    }
}

// Tests run as parallel processes, so the name is drawn at random.
TempDir::TempDir() {
    // create_directory returns false when the name already exists, so drawing repeats until a new
    // directory is made.
    std::random_device entropy;
    do {
        path_ = std::filesystem::temp_directory_path() /
                ("ictoscan_reader_" + std::to_string(entropy()) + "_" + std::to_string(entropy()));
    } while (!std::filesystem::create_directory(path_));
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool isOnePrintedStack(const std::string& text, const std::string& failingCall) {
    // Matches the whole text as one header line followed by one or more numbered records, each
    // with its major and minor lines.
    static const std::regex stack(
        "HDF5-DIAG: Error detected in HDF5 \\([0-9.]+[^)]*\\) thread [0-9]+:\n"
        // A record's description may run over lines of its own (a file's name, a time).
        "(  #[0-9]{3}: [^\n]+ line [0-9]+ in [A-Za-z0-9_]+\\(\\): [\\s\\S]*?\n"
        "    major: [^\n]+\n"
        "    minor: [^\n]+\n)+");
    // The first record, #000, must name failingCall before its line ends, so a stack naming it
    // only further down does not match.
    const std::string firstRecordCall = " in " + failingCall + "(): ";
    const size_t firstRecord = text.find("  #000: ");
    return std::regex_match(text, stack) && firstRecord != std::string::npos &&
           text.find(firstRecordCall, firstRecord) < text.find('\n', firstRecord);
}

std::optional<std::string> between(const std::string& text, const std::string& start, const std::string& end) {
    // The size check keeps start and end from overlapping in a text shorter than both together.
    if (text.size() < start.size() + end.size() || !text.starts_with(start) || !text.ends_with(end)) {
        return std::nullopt;
    }
    return text.substr(start.size(), text.size() - start.size() - end.size());
}

Outcome runCaptured(const std::function<void()>& call) {
    Outcome outcome;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
        call();
    } catch (const std::exception& e) {
        outcome.error = e.what();
    } catch (const H5::Exception& e) {
        outcome.hdf5Error = e.getDetailMsg();
    }
    // Both captures end after the call, whether it returned or threw one of the two caught kinds.
    outcome.err = ::testing::internal::GetCapturedStderr();
    outcome.out = ::testing::internal::GetCapturedStdout();
    return outcome;
}

}  // namespace ictoscan::fixture
