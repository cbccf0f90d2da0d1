/*
 * Turns a recording file into RecordingDescriptions for either file layout. describeRecording and
 * describeRecordings both go through describeFile, which checks that the path is an HDF5 file,
 * opens it read-only and hands the open file to a describer. describeRecordings picks the older
 * layout or the wells layout by the root names present. describeOpenRecording checks that every
 * required object exists, then fills one description in a fixed order: recording variables, raw
 * shape, channel table, conversion, frame count; the helpers share that description by reference.
 */
#include "ictoscan/reader/recording_description.hpp"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "ictoscan/reader/hdf5_errors.hpp"
#include "ictoscan/reader/readers.hpp"
#include "ictoscan/reader/recording_layout.hpp"
#include "ictoscan/reader/wells_layout.hpp"

namespace ictoscan {
namespace {

// Names what is missing rather than leaving the library's words for it.
void requireHdf5File(const std::string& path) {
    // The error_code overload does not throw; a missing path comes back as a not-found status,
    // which exists() reports as false.
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) throw std::runtime_error("no such file");
    if (std::filesystem::is_directory(status)) throw std::runtime_error("is a directory, not a recording");
#if H5_VERSION_GE(1, 12, 0)
    // Positive means HDF5, zero means not HDF5, negative means the check itself failed; zero and
    // negative get the same message.
    const htri_t isHdf5 = H5Fis_accessible(path.c_str(), H5P_DEFAULT);
#else
    const htri_t isHdf5 = H5Fis_hdf5(path.c_str());
#endif
    if (isHdf5 <= 0) throw std::runtime_error("not an HDF5 file (or not readable)");
}

// Every group on the way is checked, since asking for a link below a missing
// group is itself a failure.
bool objectExists(const H5::H5File& file, const std::string& path) {
    // For "/3BData/Raw" the first prefix is "/3BData" (slash at 7), and the next search gives
    // npos, so the whole path is tested last and the loop returns true.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (H5Lexists(file.getId(), prefix.c_str(), H5P_DEFAULT) <= 0) return false;
        if (slash == std::string::npos) return true;
    }
}

// Every path is tested before any dataset is opened, so the first missing one is named. The type
// test then refuses a non-numeric variable before readScalar tries to read it as a number.
void requireLayout(const H5::H5File& file) {
    std::vector<std::string> required;
    for (const char* name : kRecordingVariableNames) required.push_back(std::string(kRecordingVariablesGroup) + name);
    required.push_back(kChannelTablePath);
    required.push_back(kRawSamplesPath);
    for (const std::string& path : required) {
        if (!objectExists(file, path)) throw std::runtime_error("not a recording (no " + path + ")");
    }
    for (const char* name : kRecordingVariableNames) {
        const H5T_class_t type = file.openDataSet(std::string(kRecordingVariablesGroup) + name).getTypeClass();
        if (type != H5T_INTEGER && type != H5T_FLOAT) throw std::runtime_error(std::string(name) + " is not a number");
    }
}

// Any std::exception from the calibration attributes, whether missing, non-numeric or giving no
// finite scale, selects the legacy variables. The reason is kept in notes, and the unit follows
// the chosen path.
void chooseConversion(const H5::H5File& file, const RecordingVariables& variables, RecordingDescription& d) {
    try {
        d.conversion = calibrationConversion([&](const char* name) { return readAttributeValue(file, "/", name); });
        d.unit = "mV";
        d.calibration = "calibration attributes";
    } catch (const std::exception& e) {
        d.conversion = legacyConversion(variables);
        d.unit = "V";
        d.calibration = "legacy recording variables";
        d.notes.push_back(std::string("calibration attributes unusable (") + e.what() +
                          "); converted with the legacy recording variables, in volts");
    }
}

void locateRawSamples(const H5::DataSet& raw, hsize_t rawSize, const RecordingVariables& variables,
                      RecordingDescription& d) {
    // One raw column per channel-table row.
    const size_t channels = d.channels.rows.size();
    d.frameCount = wholeFramesPresent(rawSize, channels, variables.frameCount, "raw dataset", d.notes);
    d.rawDataset = kRawSamplesPath;
    d.rawColumns = channels;
    d.rawStorage = rawStorageOf(raw);
    // Read through signed 16 bits, as processAllChannels reads them; counts
    // that do not fit are refused when read, never clamped.
    d.countType = CountType::Signed16;
}

// requireLayout runs first so that a missing object is reported by name rather than by an HDF5
// failure deeper in.
RecordingDescription describeOpenRecording(const H5::H5File& file, const std::string& path) {
    requireLayout(file);
    RecordingDescription d;
    d.path = path;
    const RecordingVariables variables = readRecordingVariables(file);
    d.samplingRate = variables.samplingRate;
    hsize_t rawSize = 0;
    const H5::DataSet raw = openRawSamples(file, rawSize);
    // The count is discarded; the call is kept for its checks, which run before readChannelTable
    // makes room for the declared entries.
    checkedEntryCount(file.openDataSet(kChannelTablePath), kChannelTablePath, rawSize);
    d.channels = readChannelTable(file);
    chooseConversion(file, variables, d);
    locateRawSamples(raw, rawSize, variables, d);
    return d;
}

// Either root name is enough to read the file through describeOpenRecording.
bool hasOlderLayout(const H5::H5File& file) { return file.nameExists("3BRecInfo") || file.nameExists("3BData"); }

// Calls describe(open file) silently; every failure leaves as
// UnreadableRecording naming the file.
template <class Describe>
auto describeFile(const std::string& path, Describe describe) {
    // requireHdf5File runs inside readingRecording, so its plain messages also leave as
    // UnreadableRecording naming the file.
    return readingRecording(path, [&] {
        requireHdf5File(path);
        return describe(openRecordingFile(path));
    });
}

}  // namespace

// refuse is [[noreturn]], so the catch needs no return of its own.
H5::H5File openRecordingFile(const std::string& path) {
    try {
        return H5::H5File(path, H5F_ACC_RDONLY);
    } catch (const H5::Exception&) {
        // The signature is there (or the caller did not ask), the rest is not.
        refuse("", "damaged or truncated HDF5 file: it cannot be opened");
    }
}

// With rawSize 1000, 4 channels and 300 frames, 1200 counts are expected and min(300, 1000/4) =
// 250 frames are present. The mismatch adds a note, and 250 is returned.
int64_t wholeFramesPresent(uint64_t rawSize, size_t channels, int64_t frames, const std::string& rawName,
                           std::vector<std::string>& notes) {
    const int64_t expected = expectedSampleCount(channels, frames);
    const int64_t present = convertibleFrameCount(frames, channels, rawSize);
    // cmp_not_equal compares the unsigned size with the signed product without sign conversion.
    if (std::cmp_not_equal(rawSize, expected)) {
        notes.push_back(rawName + " holds " + std::to_string(rawSize) + " counts where " + std::to_string(channels) +
                        " channels x " + std::to_string(frames) + " frames = " + std::to_string(expected) +
                        " were expected; " + std::to_string(present) + " whole frames analysed");
    }
    return present;
}

RecordingDescription describeRecording(const std::string& path) {
    return describeFile(path, [&](const H5::H5File& file) { return describeOpenRecording(file, path); });
}

std::vector<RecordingDescription> describeRecordings(const std::string& path, int gridColumns) {
    // Checked before the file is touched, and thrown as std::invalid_argument rather than as an
    // unreadable recording.
    if (gridColumns < 1) {
        throw std::invalid_argument("the electrode grid needs at least 1 column, not " + std::to_string(gridColumns));
    }
    return describeFile(path, [&](const H5::H5File& file) {
        // A file with both layouts' markers is read as the older layout, since it is tested first.
        if (hasOlderLayout(file)) return std::vector{describeOpenRecording(file, path)};
        if (hasWellsLayout(file)) return describeWells(file, path, gridColumns);
        throw std::runtime_error(
            "not a recording (no /3BRecInfo or /3BData, nor a root TOC or Well_<letter><number> group)");
    });
}

}  // namespace ictoscan
