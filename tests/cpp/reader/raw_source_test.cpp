// The raw block source: blocks of frames as stored, counts that 16 bits
// cannot hold refused rather than clamped, and the memory it reports.
#include "ictoscan/reader/raw_source.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/cpp/reader/recording_fixture.hpp"

namespace ictoscan {
namespace {

constexpr int64_t kFrames = 6;
constexpr size_t kChannels = 2;

// A recording of two channels whose raw dataset holds `counts`, stored as `type`.
template <class Count>
std::string recordingOf(const fixture::TempDir& dir, const std::vector<Count>& counts, const H5::PredType& type) {
    // Writes a calibrated two-channel recording with all-zero raw counts, then replaces its raw
    // dataset with `counts` as a flat one-dimensional dataset, so the description read afterwards
    // sees the replacement.
    const std::string path = dir.file("raw.h5").string();
    fixture::writeRecording(path, fixture::calibratedLayout({{0, 0}, {0, 1}}, kFrames,
                                                            std::vector<int16_t>(kFrames * kChannels, 0)));
    H5::H5File file(path, H5F_ACC_RDWR);
    // HDF5 refuses to create a link under a name already in use, so the old dataset must be
    // unlinked first.
    file.unlink("/3BData/Raw");
    const hsize_t size = counts.size();
    // The memory type equals the stored type, so the counts reach the file unconverted.
    file.createDataSet("/3BData/Raw", type, H5::DataSpace(1, &size)).write(counts.data(), type);
    return path;
}

// The buffer holds frames × rawColumns elements as uint16_t whatever the stored type, so signed
// counts come back as their bit patterns.
std::vector<uint16_t> readAll(const RecordingDescription& recording, int64_t firstFrame, int64_t frames) {
    std::vector<uint16_t> counts(static_cast<size_t>(frames) * recording.rawColumns);
    RawSource source(recording);
    source.read(firstFrame, frames, counts.data());
    return counts;
}

TEST(RawSource, ReadsBlocksOfFramesAsStored) {
    const fixture::TempDir dir;
    // Counts interleave per frame: frame f is elements 2f and 2f+1; the extremes -32768 and 32767
    // check that the sign bit survives the uint16_t buffer.
    const std::vector<int16_t> counts{10, 20, 11, 21, -12, 22, 13, 23, 14, 24, -32768, 32767};
    const RecordingDescription recording =
        describeRecording(recordingOf(dir, counts, H5::PredType::NATIVE_INT16));
    // Frames 2 to 4 are elements 4 through 9; casting back to int16_t restores the negative count
    // -32768.
    const auto block = readAll(recording, 2, 3);
    const std::vector<int16_t> expected(counts.begin() + 4, counts.begin() + 10);
    EXPECT_EQ(std::vector<int16_t>(block.begin(), block.end()), expected);
}

// A raw dataset in one piece: the bytes fileBytes names are the frames'
// counts as stored; a chunked one names none.
TEST(RawSource, TellsWhereFramesLieInTheFile) {
    const fixture::TempDir dir;
    const std::vector<int16_t> counts{10, 20, 11, 21, -12, 22, 13, 23, 14, 24, -32768, 32767};
    const std::string path = recordingOf(dir, counts, H5::PredType::NATIVE_INT16);
    const RecordingDescription recording = describeRecording(path);
    // The pair is a byte offset into the file and a length; three frames of two 2-byte counts make
    // 12 bytes.
    const auto bytes = RawSource(recording).fileBytes(2, 3);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->second, 3 * kChannels * sizeof(int16_t));
    std::ifstream file(path, std::ios::binary);
    // Reading the file directly at the offset shows the named bytes are the stored counts, not a
    // converted copy.
    file.seekg(static_cast<std::streamoff>(bytes->first));
    std::vector<int16_t> stored(3 * kChannels);
    file.read(reinterpret_cast<char*>(stored.data()), static_cast<std::streamsize>(bytes->second));
    EXPECT_EQ(stored, std::vector<int16_t>(counts.begin() + 4, counts.begin() + 10));

    {
        // Scoped so the file is closed before describeRecording reopens it.
        H5::H5File chunked(path, H5F_ACC_RDWR);
        chunked.unlink("/3BData/Raw");
        const hsize_t size = counts.size();
        // Chunks of 4 elements leave the 12 counts in pieces that no single byte range covers.
        const hsize_t chunk = 4;
        H5::DSetCreatPropList layout;
        layout.setChunk(1, &chunk);
        chunked.createDataSet("/3BData/Raw", H5::PredType::NATIVE_INT16, H5::DataSpace(1, &size), layout)
            .write(counts.data(), H5::PredType::NATIVE_INT16);
    }
    EXPECT_FALSE(RawSource(describeRecording(path)).fileBytes(2, 3).has_value());
}

struct StoredCounts {
    std::string name;
    // Each case has 12 counts, one per frame and channel.
    std::vector<uint16_t> unsignedCounts;  // stored as unsigned 16-bit
    // True when reading must throw UnreadableRecording instead of returning the counts.
    bool refused;
};

class UnsignedCounts : public ::testing::TestWithParam<StoredCounts> {};

// The older layout's counts are read through signed 16 bits, as the loader
// reads them; an unsigned count above 32767 would become 32767 there.
TEST_P(UnsignedCounts, AreReadWhenTheyFitAndRefusedWhenNot) {
    const fixture::TempDir dir;
    const auto& stored = GetParam();
    const std::string path = recordingOf(dir, stored.unsignedCounts, H5::PredType::NATIVE_UINT16);
    const RecordingDescription recording = describeRecording(path);
    // Counts that fit come back unchanged, compared element by element with what was stored.
    if (!stored.refused) {
        EXPECT_EQ(readAll(recording, 0, kFrames), stored.unsignedCounts);
        return;
    }
    try {
        readAll(recording, 0, kFrames);
        FAIL() << "read";
    } catch (const UnreadableRecording& e) {
        EXPECT_EQ(e.path(), path);
        EXPECT_EQ(e.object(), "/3BData/Raw");
        EXPECT_EQ(std::string(e.what()),
                  path + ": /3BData/Raw holds counts beyond the signed 16-bit range (it stores 16-bit unsigned "
                         "integers); they would be clamped without a word, so the recording is refused");
    }
}

// 32767 is the largest count that passes; 32768 and 65535 are both refused, whether one count or
// the last is too large.
INSTANTIATE_TEST_SUITE_P(Cases, UnsignedCounts,
                         ::testing::Values(StoredCounts{"AllFit", {0, 1, 32767, 7, 100, 5, 6, 7, 8, 9, 10, 11}, false},
                                           StoredCounts{"OneAbove", {0, 1, 32768, 7, 100, 5, 6, 7, 8, 9, 10, 11}, true},
                                           StoredCounts{"Largest", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 65535}, true}),
                         [](const auto& info) { return info.param.name; });

struct StorageCase {
    std::string name;
    RawStorage storage;
    uint64_t bytes;
};

class SourceMemory : public ::testing::TestWithParam<StorageCase> {};

TEST_P(SourceMemory, CountsTheCacheAndTheDecompression) {
    // The cases pin exact byte counts: contiguous storage reports none, and the compressed flag
    // alone raises the large-chunk figure from 20'000'001 to 50'000'001.
    EXPECT_EQ(rawSourceBytes(GetParam().storage), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceMemory,
    ::testing::Values(StorageCase{"Contiguous", {0, false}, 0},
                      StorageCase{"SmallChunks", {4096, false}, uint64_t{1} << 20},
                      StorageCase{"LargeChunks", {10'000'000, false}, 20'000'001},
                      StorageCase{"LargeCompressedChunks", {10'000'000, true}, 50'000'001}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ictoscan
