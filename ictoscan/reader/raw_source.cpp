#include "ictoscan/reader/raw_source.hpp"

#include <algorithm>
#include <string>

#include <H5Cpp.h>

#include "ictoscan/reader/hdf5_errors.hpp"
#include "ictoscan/reader/recording_layout.hpp"

namespace ictoscan {
namespace {

constexpr uint64_t kSmallestCacheBytes = uint64_t{1} << 20;
constexpr size_t kCacheSlots = 521;

// HDF5 decompresses a chunk that two blocks share once only when the chunk
// stays in its cache, so the cache holds two chunks.
uint64_t chunkCacheBytes(const RawStorage& storage) {
    return storage.chunkBytes == 0 ? 0 : std::max(kSmallestCacheBytes, 2 * storage.chunkBytes + 1);
}

const H5::PredType& memoryTypeOf(CountType type) {
    return type == CountType::Signed16 ? H5::PredType::NATIVE_INT16 : H5::PredType::NATIVE_UINT16;
}

// Called by HDF5 for every count its conversion cannot represent: the read is
// aborted instead of the count being clamped. Losing a fraction is no such
// exception (a floating-point count is truncated as processAllChannels does).
H5T_conv_ret_t refuseUnrepresentable(H5T_conv_except_t exception, hid_t, hid_t, void*, void*, void* refused) {
    switch (exception) {
        case H5T_CONV_EXCEPT_RANGE_HI:
        case H5T_CONV_EXCEPT_RANGE_LOW:
        case H5T_CONV_EXCEPT_PINF:
        case H5T_CONV_EXCEPT_NINF:
        case H5T_CONV_EXCEPT_NAN:
            *static_cast<bool*>(refused) = true;
            return H5T_CONV_ABORT;
        default:
            return H5T_CONV_UNHANDLED;
    }
}

std::string storedTypeText(const H5::DataSet& raw) {
    const H5::DataType type = raw.getDataType();
    const std::string bits = std::to_string(8 * type.getSize()) + "-bit ";
    if (raw.getTypeClass() == H5T_INTEGER) {
        return bits + (raw.getIntType().getSign() == H5T_SGN_NONE ? "unsigned" : "signed") + " integers";
    }
    return bits + "values of another kind than integers";
}

std::string countTypeText(CountType type) {
    return type == CountType::Signed16 ? "signed 16-bit" : "unsigned 16-bit";
}

}  // namespace

uint64_t rawSourceBytes(const RawStorage& storage) {
    // Decompressing one chunk holds its stored bytes (at most a chunk) and an
    // output buffer that grows by doubling to the chunk's size (at most two
    // chunks): three chunks beyond the cache at the peak.
    return chunkCacheBytes(storage) + (storage.filtered ? 3 * storage.chunkBytes : 0);
}

struct RawSource::Handles {
    H5::H5File file;
    H5::DataSet raw;
    H5::DSetMemXferPropList transfer;
    bool refused = false;  // set by refuseUnrepresentable
};

RawSource::RawSource(const RecordingDescription& recording) : recording_(recording) {
    readingRecording(recording.path, [&] {
        auto handles = std::make_unique<Handles>();
        handles->file = openRecordingFile(recording.path);
        H5::DSetAccPropList access;
        if (const uint64_t cache = chunkCacheBytes(recording.rawStorage); cache > 0) {
            access.setChunkCache(kCacheSlots, cache, 1.0);
        }
        handles->raw = handles->file.openDataSet(recording.rawDataset, access);
        if (rawStorageOf(handles->raw) != recording.rawStorage) {
            refuse(recording.rawDataset, recording.rawDataset + " changed since the recording was described");
        }
        if (H5Pset_type_conv_cb(handles->transfer.getId(), refuseUnrepresentable, &handles->refused) < 0) {
            throw H5::PropListIException("RawSource", "H5Pset_type_conv_cb failed");
        }
        if (recording.rawStorage.chunkBytes == 0) {
            const haddr_t offset = H5Dget_offset(handles->raw.getId());
            if (offset != HADDR_UNDEF) dataOffset_ = offset;
            storedBytes_ = handles->raw.getDataType().getSize();
        }
        handles_ = std::move(handles);
    });
}

RawSource::~RawSource() {
    Hdf5ErrorLog quiet;  // the handles close under the HDF5 lock, silently
    handles_.reset();
}

void RawSource::read(int64_t firstFrame, int64_t frames, uint16_t* counts) {
    readingRecording(recording_.path, [&] {
        const hsize_t offset = static_cast<hsize_t>(firstFrame) * recording_.rawColumns;
        const hsize_t count = static_cast<hsize_t>(frames) * recording_.rawColumns;
        H5::DataSpace fileSpace = handles_->raw.getSpace();
        fileSpace.selectHyperslab(H5S_SELECT_SET, &count, &offset);
        const H5::DataSpace memorySpace(1, &count);
        handles_->refused = false;
        try {
            handles_->raw.read(counts, memoryTypeOf(recording_.countType), memorySpace, fileSpace,
                               handles_->transfer);
        } catch (const H5::Exception&) {
            if (!handles_->refused) throw;
            refuse(recording_.rawDataset,
                   recording_.rawDataset + " holds counts beyond the " + countTypeText(recording_.countType) +
                       " range (it stores " + storedTypeText(handles_->raw) +
                       "); they would be clamped without a word, so the recording is refused");
        }
    });
}

std::optional<std::pair<uint64_t, uint64_t>> RawSource::fileBytes(int64_t firstFrame, int64_t frames) const {
    if (!dataOffset_) return std::nullopt;
    const uint64_t frameBytes = recording_.rawColumns * storedBytes_;
    return std::pair{*dataOffset_ + static_cast<uint64_t>(firstFrame) * frameBytes,
                     static_cast<uint64_t>(frames) * frameBytes};
}

}  // namespace ictoscan
