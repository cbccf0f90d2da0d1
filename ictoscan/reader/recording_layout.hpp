// The pieces of the recording layout that both the loader and the scan engine
// read: the recording variables, the two conversions of raw counts and the
// raw dataset's shape. None of them prints; the loader writes its own lines
// around them, and the engine turns their failures into one message.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include <H5Cpp.h>

#include "ictoscan/reader/channel_conversion.hpp"
#include "ictoscan/reader/raw_storage.hpp"

namespace ictoscan {

inline constexpr const char* kRecordingVariablesGroup = "/3BRecInfo/3BRecVars/";
// The datasets of that group that readRecordingVariables reads.
inline constexpr std::array<const char*, 6> kRecordingVariableNames{"NRecFrames", "SamplingRate", "SignalInversion",
                                                                    "MaxVolt",    "MinVolt",      "BitDepth"};
inline constexpr const char* kRawSamplesPath = "/3BData/Raw";

struct RecordingVariables {
    int64_t frameCount = 0;
    double samplingRate = 0.0;
    double signalInversion = 0.0;
    double maxVolt = 0.0;
    double minVolt = 0.0;
    int32_t bitDepth = 0;
};

// The file at path, opened read-only; a file that cannot be opened is
// refused as damaged or truncated (UnreadableRecording without a path).
H5::H5File openRecordingFile(const std::string& path);

// The six recording variables, in the order the loader has always read them.
// HDF5 failures pass through; unusable frame counts and bit depths throw.
RecordingVariables readRecordingVariables(const H5::H5File& file);

// Counts to volts (on the scale of MaxVolt and MinVolt over a million).
Conversion legacyConversion(const RecordingVariables& variables);

// Counts to millivolts through the four calibration attributes of the root
// group, each read by readRootAttribute(name). Throws a standard exception
// when they give no usable scale (the caller falls back to the legacy
// conversion); HDF5 failures pass through.
Conversion calibrationConversion(const std::function<double(const char*)>& readRootAttribute);

// N x F in 64 bits, refusing what does not fit.
int64_t expectedSampleCount(size_t channelCount, int64_t frameCount);

// The raw dataset, checked to be one-dimensional; rawSize receives its extent.
H5::DataSet openRawSamples(const H5::H5File& file, hsize_t& rawSize);

// How the raw dataset is stored.
RawStorage rawStorageOf(const H5::DataSet& raw);

// The number of entries of a one-dimensional list (the channel table, a
// well's stored channel indices), checked before room is made for it: a
// declared extent is only a number in the file. The list must not declare
// more entries than the raw dataset has counts (rawSize: one column of counts
// per channel), nor more than its own storage holds (an extent never written).
// Throws UnreadableRecording naming the list as `name`.
hsize_t checkedEntryCount(const H5::DataSet& list, const std::string& name, uint64_t rawSize);

// Frames present in full in a raw dataset of rawSize counts: never more than
// the recording variables promise, never beyond the dataset's end.
int64_t convertibleFrameCount(int64_t frameCount, size_t channelCount, hsize_t rawSize);

}  // namespace ictoscan
