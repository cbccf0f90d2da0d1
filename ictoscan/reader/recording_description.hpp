// What a scan needs to know of a recording, whichever file layout it came
// from: the channels and their positions, the rate, how counts become
// physical values, and where the frame-major counts lie. Reading it prints
// nothing; every failure is one message that names the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ictoscan/reader/channel_conversion.hpp"
#include "ictoscan/reader/raw_storage.hpp"
#include "ictoscan/reader/channel_table.hpp"
#include "ictoscan/reader/recording_error.hpp"

namespace ictoscan {

struct RecordingDescription {
    std::string path;
    std::string well;       // the well's group in the wells layout; empty in the older layout
    ChannelTable channels;  // one position per raw column, in column order
    double samplingRate = 0.0;
    int64_t frameCount = 0;  // whole frames present, the ones a scan analyses
    Conversion conversion;
    CountType countType = CountType::Signed16;
    std::string unit;         // of the converted samples: "mV", "V", ...
    std::string calibration;  // how counts became values, in a few words
    std::string rawDataset;   // absolute path of the one-dimensional counts
    uint64_t rawColumns = 0;  // counts per frame in it
    RawStorage rawStorage;    // how it is stored: what reading it costs
    std::vector<std::string> notes;  // what the user should know: fallbacks, short data
};

// The recording at path, read without printing. Throws UnreadableRecording
// "<path>: <what is wrong>" for a missing file, a file that is not HDF5 or
// not a recording, and every value a scan cannot use.
RecordingDescription describeRecording(const std::string& path);

// Every recording in the file at path: one per well of the wells layout (in
// natural order of the well names), or the one recording of the older layout.
// gridColumns is the width of the electrode grid that the wells layout's
// stored channel indices run over (row-major). Throws std::invalid_argument
// for gridColumns below 1, and UnreadableRecording "<path>: <what is wrong>"
// as describeRecording does.
std::vector<RecordingDescription> describeRecordings(const std::string& path, int gridColumns = 64);

// For the layout readers: the whole frames of `channels` counts each that a
// raw dataset of rawSize counts holds, at most `frames`; a size other than
// channels x frames is told in notes, naming the dataset as rawName.
int64_t wholeFramesPresent(uint64_t rawSize, size_t channels, int64_t frames, const std::string& rawName,
                           std::vector<std::string>& notes);

}  // namespace ictoscan
