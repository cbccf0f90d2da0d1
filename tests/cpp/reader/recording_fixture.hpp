// Writes small recording files in the recording layout, with the deviations the
// reader tests need, and captures what the code under test prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <H5Cpp.h>

namespace ictoscan::fixture {

// Integers are stored as 64-bit, floats as doubles, strings fixed-length, all
// with a scalar dataspace; a vector is stored as a one-dimensional double array.
using StoredValue = std::variant<int64_t, double, std::string, std::vector<double>>;

struct ChannelTableLayout {
    std::vector<std::string> members = {"Row", "Col"};  // stored order; other names hold 99
    bool narrowMembers = false;                         // 16-bit members instead of 32-bit
    std::vector<hsize_t> shape;                         // empty: one entry per position
};

struct RecordingLayout {
    std::vector<std::pair<int32_t, int32_t>> positions;
    std::map<std::string, StoredValue> variables;       // under /3BRecInfo/3BRecVars
    std::map<std::string, StoredValue> rootAttributes;  // calibration and others
    std::optional<ChannelTableLayout> channelTable = ChannelTableLayout{};
    std::optional<std::vector<int16_t>> raw = std::vector<int16_t>{};
    std::vector<hsize_t> rawShape;  // empty: one dimension holding all of raw
};

// A recording with every variable (NRecFrames = frameCount, BitDepth 12) and
// the calibration MinAnalogValue -100, MaxAnalogValue 100, MinDigitalValue 0,
// MaxDigitalValue 200 (one count per 0.001 after conversion).
RecordingLayout calibratedLayout(std::vector<std::pair<int32_t, int32_t>> positions, int64_t frameCount,
                                 std::vector<int16_t> raw);

void writeRecording(const std::filesystem::path& path, const RecordingLayout& layout);
void writeDataset(const H5::Group& parent, const std::string& name, const StoredValue& value);
void writeAttribute(const H5::H5Object& owner, const std::string& name, const StoredValue& value);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// What a call printed and the message of the exception it ended with, if any.
struct Outcome {
    std::string out;
    std::string err;
    std::optional<std::string> error;      // a standard exception
    std::optional<std::string> hdf5Error;  // an HDF5 exception's detail message
};

Outcome runCaptured(const std::function<void()>& call);

// Whether text is exactly one printed HDF5 error stack, nothing before or
// after it: the header line, then records of three lines each, the first
// naming failingCall (an API function such as "H5Fopen") as where the
// failure surfaced.
bool isOnePrintedStack(const std::string& text, const std::string& failingCall);

// What stderr holds between start and end when it begins with start and
// finishes with end (and they do not overlap); nothing otherwise.
std::optional<std::string> between(const std::string& text, const std::string& start, const std::string& end);

}  // namespace ictoscan::fixture
