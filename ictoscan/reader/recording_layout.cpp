#include "ictoscan/reader/recording_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "ictoscan/reader/readers.hpp"
#include "ictoscan/reader/recording_error.hpp"

namespace ictoscan {
namespace {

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

double recordingVariable(const H5::H5File& file, const char* name) {
    return readScalar(file, std::string(kRecordingVariablesGroup) + name);
}

}  // namespace

RecordingVariables readRecordingVariables(const H5::H5File& file) {
    RecordingVariables variables;
    variables.frameCount = frameCountOf(recordingVariable(file, "NRecFrames"));
    variables.samplingRate = recordingVariable(file, "SamplingRate");
    variables.signalInversion = recordingVariable(file, "SignalInversion");
    variables.maxVolt = recordingVariable(file, "MaxVolt");
    variables.minVolt = recordingVariable(file, "MinVolt");
    variables.bitDepth = bitDepthOf(recordingVariable(file, "BitDepth"));
    return variables;
}

Conversion legacyConversion(const RecordingVariables& variables) {
    // 2^B levels as a floating-point number rather than a shift, which any
    // bit depth (negative, 64 or more) keeps defined.
    const double levels = std::ldexp(1.0, variables.bitDepth);
    const Conversion conversion{((variables.maxVolt - variables.minVolt) / levels) * variables.signalInversion,
                                variables.minVolt * variables.signalInversion, 1000000.0};
    // A step of 0 (a bit depth of 1024 or more, equal volts, no inversion
    // factor) makes every trace flat, and an infinite or NaN step or offset
    // (a bit depth of -1075 or less, volts that are not finite) makes every
    // sample NaN: refused rather than analysed as if they were signals.
    if (!std::isfinite(conversion.scale) || conversion.scale == 0.0 || !std::isfinite(conversion.offset)) {
        throw std::runtime_error("MaxVolt, MinVolt, BitDepth and SignalInversion give no finite, non-zero step "
                                 "and finite offset");
    }
    return conversion;
}

Conversion calibrationConversion(const std::function<double(const char*)>& readRootAttribute) {
    const double minAnalog = readRootAttribute("MinAnalogValue");
    const double maxAnalog = readRootAttribute("MaxAnalogValue");
    const double minDigital = readRootAttribute("MinDigitalValue");
    const double maxDigital = readRootAttribute("MaxDigitalValue");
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

int64_t expectedSampleCount(size_t channelCount, int64_t frameCount) {
    constexpr int64_t kMaxCount = std::numeric_limits<int64_t>::max();
    if (channelCount > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
        (channelCount > 0 && frameCount > kMaxCount / static_cast<int64_t>(channelCount))) {
        throw std::runtime_error("NRecFrames times the channel count exceeds the 64-bit range");
    }
    return static_cast<int64_t>(channelCount) * frameCount;
}

H5::DataSet openRawSamples(const H5::H5File& file, hsize_t& rawSize) {
    H5::DataSet dataset = file.openDataSet(kRawSamplesPath);
    const H5::DataSpace space = dataset.getSpace();
    if (space.getSimpleExtentNdims() != 1) {
        throw std::runtime_error("Unexpected number of dimensions in raw data");
    }
    space.getSimpleExtentDims(&rawSize);
    return dataset;
}

RawStorage rawStorageOf(const H5::DataSet& raw) {
    const H5::DSetCreatPropList creation = raw.getCreatePlist();
    RawStorage storage;
    if (creation.getLayout() != H5D_CHUNKED) return storage;
    const int rank = creation.getChunk(0, nullptr);
    std::vector<hsize_t> chunk(static_cast<size_t>(std::max(rank, 0)));
    creation.getChunk(rank, chunk.data());
    storage.chunkBytes = raw.getDataType().getSize();
    for (const hsize_t extent : chunk) storage.chunkBytes *= extent;
    storage.filtered = creation.getNfilters() > 0;
    return storage;
}

hsize_t checkedEntryCount(const H5::DataSet& list, const std::string& name, uint64_t rawSize) {
    const H5::DataSpace space = list.getSpace();
    if (space.getSimpleExtentNdims() != 1) refuse(name, name + " is not one-dimensional");
    hsize_t entries = 0;
    space.getSimpleExtentDims(&entries);
    if (entries > rawSize) {
        refuse(name, name + " declares " + std::to_string(entries) + " channels, more than the " +
                         std::to_string(rawSize) + " counts of the raw dataset");
    }
    // Filters may store far fewer bytes than the entries take; without them,
    // storage short of the extent means entries that were never written.
    const uint64_t stored = list.getStorageSize();
    const uint64_t needed = entries * list.getDataType().getSize();
    const bool filtered = list.getCreatePlist().getNfilters() > 0;
    if (filtered ? (entries > 0 && stored == 0) : stored < needed) {
        refuse(name, name + " declares " + std::to_string(entries) + " entries but stores only " +
                         std::to_string(stored) + " bytes of them");
    }
    return entries;
}

int64_t convertibleFrameCount(int64_t frameCount, size_t channelCount, hsize_t rawSize) {
    if (channelCount == 0) {
        return 0;
    }
    return static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(frameCount), rawSize / channelCount));
}

}  // namespace ictoscan
