#include "ictoscan/reader/loader.hpp"

#include <cstdint>
#include <iostream>
#include <memory>
#include <utility>

#include <H5Cpp.h>

#include "ictoscan/reader/channel_conversion.hpp"
#include "ictoscan/reader/hdf5_errors.hpp"
#include "ictoscan/reader/readers.hpp"
#include "ictoscan/reader/recording_layout.hpp"

namespace ictoscan {
namespace {

constexpr const char* kRootGroup = "/";

// Unusable calibration attributes are not fatal: the recording variables
// describe the converter too. HDF5 failures are, and pass through.
Conversion chosenConversion(const H5::H5File& file, const Conversion& legacy) {
    try {
        return calibrationConversion([&](const char* name) { return readAttr(file, kRootGroup, name); });
    } catch (const std::exception& e) {
        std::cerr << "Error reading attributes: " << e.what() << std::endl;
        std::cerr << "Reverting to original conversion method." << std::endl;
        return legacy;
    }
}

// Opens the raw dataset and checks its shape; the samples are read later, in
// one read, while the traces are being prepared.
H5::DataSet openCheckedRawSamples(const H5::H5File& file, int64_t expectedSize, hsize_t& size) {
    H5::DataSet dataset = openRawSamples(file, size);
    if (std::cmp_not_equal(size, expectedSize)) {
        std::cerr << "Warning: Data size mismatch. Expected size: " << expectedSize << ", Actual size: " << size
                  << std::endl;
    }
    return dataset;
}

std::vector<ChannelData> emptyChannels(const ChannelTable& table, int64_t frameCount) {
    std::vector<ChannelData> channels(table.rows.size());
    for (size_t k = 0; k < channels.size(); ++k) {
        channels[k].samples.reserve(static_cast<size_t>(frameCount));
        channels[k].position = {table.rows[k], table.cols[k]};
    }
    return channels;
}

std::vector<ChannelData> loadChannels(const H5::H5File& file, const ChannelTable& table, int64_t frameCount,
                                      const Conversion& conversion) {
    hsize_t rawSize = 0;
    const H5::DataSet rawSamples =
        openCheckedRawSamples(file, expectedSampleCount(table.rows.size(), frameCount), rawSize);
    const int64_t frames = convertibleFrameCount(frameCount, table.rows.size(), rawSize);
    std::vector<ChannelData> channels = emptyChannels(table, frames);
    // Left uninitialised: the read overwrites every element.
    const auto raw = std::make_unique_for_overwrite<int16_t[]>(rawSize);
    loadCentredTraces(
        [&] {
            rawSamples.read(raw.get(), H5::PredType::NATIVE_INT16);
            return raw.get();
        },
        frames, conversion, channels);
    return channels;
}

}  // namespace

std::vector<ChannelData> loadRecording(const std::string& filePath) {
    Hdf5ErrorLog hdf5Errors;
    try {
        const H5::H5File file(filePath, H5F_ACC_RDONLY);
        const RecordingVariables variables = readRecordingVariables(file);
        const Conversion legacy = legacyConversion(variables);
        const ChannelTable table = getChs(filePath);
        const Conversion conversion = chosenConversion(file, legacy);
        return loadChannels(file, table, variables.frameCount, conversion);
    } catch (const H5::Exception&) {
        std::cerr << "H5 Exception: ";
        hdf5Errors.printStack();
        throw std::runtime_error("Error reading HDF5 file");
    } catch (const std::exception& e) {
        std::cerr << "Standard exception: " << e.what() << std::endl;
        throw;
    } catch (...) {
        std::cerr << "Unknown exception occurred" << std::endl;
        throw;
    }
}

}  // namespace ictoscan
