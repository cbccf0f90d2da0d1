/*
 * Loads a recording whole: under one error log the file is opened read-only, its recording
 * variables and channel table are read, a conversion is chosen, and the raw dataset is read in one
 * go into a buffer that fillCentredTraces turns into one centred trace per table entry. The
 * channel table comes from getChs, which opens the file again by path; its error log nests inside
 * the outer one on the same thread.
 */
#include "ictoscan/reader/loader.hpp"

#include <cstdint>
#include <iostream>
#include <memory>
#include <utility>

#include <H5Cpp.h>

#include "ictoscan/platform.hpp"
#include "ictoscan/reader/channel_conversion.hpp"
#include "ictoscan/reader/hdf5_errors.hpp"
#include "ictoscan/reader/readers.hpp"
#include "ictoscan/reader/recording_layout.hpp"

namespace ictoscan {
namespace {

constexpr const char* kRootGroup = "/";

// Unusable calibration attributes are not fatal: the recording variables
// describe the converter too, unless they are unusable as well. HDF5 failures
// pass through.
Conversion chosenConversion(const H5::H5File& file, const RecordingVariables& variables) {
    try {
        // Every attribute the calibration asks for by name is read from the root group through
        // readAttr, which writes its own line to std::cerr before the failure reaches the catch
        // below.
        return calibrationConversion([&](const char* name) { return readAttr(file, kRootGroup, name); });
    } catch (const std::exception& e) {
        std::cerr << "Error reading attributes: " << e.what() << std::endl;
        std::cerr << "Reverting to original conversion method." << std::endl;
    }
    return legacyConversion(variables);
}

// Opens the raw dataset and checks its shape; the samples are read later, in
// one read.
H5::DataSet openCheckedRawSamples(const H5::H5File& file, int64_t expectedSize, hsize_t& size) {
    H5::DataSet dataset = openRawSamples(file, size);
    // std::cmp_not_equal compares the unsigned size with the signed expectation by value. A
    // mismatch only warns; convertibleFrameCount receives the actual size.
    if (std::cmp_not_equal(size, expectedSize)) {
        std::cerr << "Warning: Data size mismatch. Expected size: " << expectedSize << ", Actual size: " << size
                  << std::endl;
    }
    return dataset;
}

std::vector<ChannelData> positionedChannels(const ChannelTable& table) {
    std::vector<ChannelData> channels(table.rows.size());
    for (size_t k = 0; k < channels.size(); ++k) channels[k].position = {table.rows[k], table.cols[k]};
    return channels;
}

std::vector<ChannelData> loadChannels(const H5::H5File& file, const ChannelTable& table, int64_t frameCount,
                                      const Conversion& conversion) {
    hsize_t rawSize = 0;
    const H5::DataSet rawSamples =
        openCheckedRawSamples(file, expectedSampleCount(table.rows.size(), frameCount), rawSize);
    const int64_t frames = convertibleFrameCount(frameCount, table.rows.size(), rawSize);
    std::vector<ChannelData> channels = positionedChannels(table);
    // Left uninitialised: the read overwrites every element.
    const auto raw = std::make_unique_for_overwrite<int16_t[]>(rawSize);
    platform::adviseHugePages(raw.get(), rawSize * sizeof(int16_t));
    // The whole dataset, converted to native 16-bit signed counts; fillCentredTraces reads frames
    // × channels of them, frame-major.
    rawSamples.read(raw.get(), H5::PredType::NATIVE_INT16);
    fillCentredTraces(raw.get(), frames, conversion, channels);
    return channels;
}

}  // namespace

std::vector<ChannelData> loadRecording(const std::string& filePath) {
    // Empty prefix; failures other than HDF5's are written to std::cerr before they pass on.
    return readingHdf5("", OtherFailures::Reported, [&] {
        const H5::H5File file(filePath, H5F_ACC_RDONLY);
        const RecordingVariables variables = readRecordingVariables(file);
        const ChannelTable table = getChs(filePath);
        const Conversion conversion = chosenConversion(file, variables);
        return loadChannels(file, table, variables.frameCount, conversion);
    });
}

double readSamplingRate(const std::string& filePath) {
    return readingHdf5("", OtherFailures::Unreported, [&] {
        const H5::H5File file(filePath, H5F_ACC_RDONLY);
        return readScalar(file, std::string(kRecordingVariablesGroup) + "SamplingRate");
    });
}

}  // namespace ictoscan
