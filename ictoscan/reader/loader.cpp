#include "ictoscan/reader/loader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include <H5Cpp.h>

#include "ictoscan/reader/channel_conversion.hpp"
#include "ictoscan/reader/hdf5_errors.hpp"
#include "ictoscan/reader/readers.hpp"

namespace ictoscan {
namespace {

const std::string kRecordingVariables = "/3BRecInfo/3BRecVars/";
constexpr const char* kRawSamplesPath = "/3BData/Raw";
constexpr const char* kRootGroup = "/";

struct RecordingVariables {
    int64_t frameCount = 0;
    double signalInversion = 0.0;
    double maxVolt = 0.0;
    double minVolt = 0.0;
    int32_t bitDepth = 0;
};

// Truncates toward zero, refusing what has no integer of the target type
// (NaN, infinities, values out of range) instead of converting undefinedly.
double wholePartWithin(double value, double lowest, double pastHighest, const std::string& what) {
    const double whole = std::trunc(value);
    if (!(whole >= lowest && whole < pastHighest)) {
        throw std::runtime_error(what + " holds no usable value");
    }
    return whole;
}

int64_t frameCountOf(double nRecFrames) {
    return static_cast<int64_t>(wholePartWithin(nRecFrames, 0.0, 0x1p63, "NRecFrames"));
}

int32_t bitDepthOf(double bitDepth) {
    return static_cast<int32_t>(wholePartWithin(bitDepth, -0x1p31, 0x1p31, "BitDepth"));
}

RecordingVariables readRecordingVariables(const H5::H5File& file) {
    RecordingVariables variables;
    variables.frameCount = frameCountOf(readScalar(file, kRecordingVariables + "NRecFrames"));
    // Not needed for loading, but a recording without a usable rate cannot be analysed.
    readScalar(file, kRecordingVariables + "SamplingRate");
    variables.signalInversion = readScalar(file, kRecordingVariables + "SignalInversion");
    variables.maxVolt = readScalar(file, kRecordingVariables + "MaxVolt");
    variables.minVolt = readScalar(file, kRecordingVariables + "MinVolt");
    variables.bitDepth = bitDepthOf(readScalar(file, kRecordingVariables + "BitDepth"));
    return variables;
}

Conversion legacyConversion(const RecordingVariables& variables) {
    // 2^B levels as a floating-point number rather than a shift, which any
    // bit depth (negative, 64 or more) keeps defined.
    const double levels = std::ldexp(1.0, variables.bitDepth);
    return {((variables.maxVolt - variables.minVolt) / levels) * variables.signalInversion,
            variables.minVolt * variables.signalInversion, 1000000.0};
}

Conversion primaryConversion(const H5::H5File& file) {
    const double minAnalog = readAttr(file, kRootGroup, "MinAnalogValue");
    const double maxAnalog = readAttr(file, kRootGroup, "MaxAnalogValue");
    const double minDigital = readAttr(file, kRootGroup, "MinDigitalValue");
    const double maxDigital = readAttr(file, kRootGroup, "MaxDigitalValue");
    if (maxDigital == minDigital) {
        throw std::runtime_error("MaxDigitalValue equals MinDigitalValue");
    }
    const double scale = (maxAnalog - minAnalog) / (maxDigital - minDigital);
    const double offset = minAnalog - scale * minDigital;
    if (!std::isfinite(scale) || !std::isfinite(offset)) {
        throw std::runtime_error("Calibration attributes give no finite scale and offset");
    }
    return {scale, offset, 1000.0};
}

// Unusable calibration attributes are not fatal: the recording variables
// describe the converter too. HDF5 failures are, and pass through.
Conversion chosenConversion(const H5::H5File& file, const Conversion& legacy) {
    try {
        return primaryConversion(file);
    } catch (const std::exception& e) {
        std::cerr << "Error reading attributes: " << e.what() << std::endl;
        std::cerr << "Reverting to original conversion method." << std::endl;
        return legacy;
    }
}

int64_t expectedSampleCount(size_t channelCount, int64_t frameCount) {
    constexpr int64_t kMaxCount = std::numeric_limits<int64_t>::max();
    if (channelCount > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
        (channelCount > 0 && frameCount > kMaxCount / static_cast<int64_t>(channelCount))) {
        throw std::runtime_error("NRecFrames times the channel count exceeds the 64-bit range");
    }
    return static_cast<int64_t>(channelCount) * frameCount;
}

// Opens the raw dataset and checks its shape; the samples are read later, in
// one read, while the traces are being prepared.
H5::DataSet openRawSamples(const H5::H5File& file, int64_t expectedSize, hsize_t& size) {
    H5::DataSet dataset = file.openDataSet(kRawSamplesPath);
    const H5::DataSpace space = dataset.getSpace();
    if (space.getSimpleExtentNdims() != 1) {
        throw std::runtime_error("Unexpected number of dimensions in raw data");
    }
    space.getSimpleExtentDims(&size);
    if (std::cmp_not_equal(size, expectedSize)) {
        std::cerr << "Warning: Data size mismatch. Expected size: " << expectedSize << ", Actual size: " << size
                  << std::endl;
    }
    return dataset;
}

// Only frames present in full are converted, so a raw dataset shorter than
// the recording variables promise is never read past its end.
int64_t convertibleFrameCount(int64_t frameCount, size_t channelCount, hsize_t rawSize) {
    if (channelCount == 0) {
        return 0;
    }
    return static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(frameCount), rawSize / channelCount));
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
        openRawSamples(file, expectedSampleCount(table.rows.size(), frameCount), rawSize);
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
