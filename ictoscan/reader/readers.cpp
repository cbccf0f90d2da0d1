/*
 * Reads what the loader takes from a recording file: the channel table, a one-dimensional compound
 * dataset split into row and column sequences, and single numbers, the first element of a dataset
 * or of an attribute on the root, a group or a dataset. readChannelTable, readScalar and
 * readAttributeValue expect the caller to hold an Hdf5ErrorLog; getChs opens its own file and
 * holds one itself, and readAttr logs each failure before rethrowing it.
 */
#include "ictoscan/reader/readers.hpp"

#include <cstddef>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "ictoscan/reader/hdf5_errors.hpp"

namespace ictoscan {
namespace {

// Memory layout of one channel-table entry. HDF5 matches the stored members
// by name, so stored tables with another member order, other integer widths
// or further members read into this same layout.
struct ChannelEntry {
    int32_t Row;
    int32_t Col;
};
// Two 32-bit members and no padding, so a vector of entries has exactly the layout of the 8-byte
// compound type built below.
static_assert(sizeof(ChannelEntry) == 8);

H5::CompType channelEntryType() {
    H5::CompType type(sizeof(ChannelEntry));
    // Members are inserted by name at their offsets in ChannelEntry; HDF5 converts each stored
    // member to a native int on the read.
    type.insertMember("Row", offsetof(ChannelEntry, Row), H5::PredType::NATIVE_INT);
    type.insertMember("Col", offsetof(ChannelEntry, Col), H5::PredType::NATIVE_INT);
    return type;
}

hsize_t channelCount(const H5::DataSpace& space) {
    // Only rank 1 is accepted, so the one dimension read below is the entry count; an empty table
    // gives 0 and an empty ChannelTable.
    if (space.getSimpleExtentNdims() != 1) {
        throw std::runtime_error("Channel table is not one-dimensional");
    }
    hsize_t count = 0;
    space.getSimpleExtentDims(&count);
    return count;
}

ChannelTable splitEntries(const std::vector<ChannelEntry>& entries) {
    ChannelTable table;
    table.rows.reserve(entries.size());
    table.cols.reserve(entries.size());
    // rows and cols are filled together, so both always have the entries' length.
    for (const ChannelEntry& entry : entries) {
        table.rows.push_back(entry.Row);
        table.cols.push_back(entry.Col);
    }
    return table;
}

bool hasMember(const H5::CompType& type, const std::string& name) {
    for (int i = 0; i < type.getNmembers(); ++i) {
        if (type.getMemberName(static_cast<unsigned>(i)) == name) return true;
    }
    return false;
}

// HDF5 fills only the memory members that the stored compound has, so a table
// without Row or Col would read as position 0 for every channel, silently.
// A stored type that is no compound at all is refused by the read itself.
void requirePositionMembers(const H5::DataSet& dataset) {
    if (dataset.getTypeClass() != H5T_COMPOUND) return;
    const H5::CompType stored = dataset.getCompType();
    for (const char* name : {"Row", "Col"}) {
        if (!hasMember(stored, name)) {
            throw std::runtime_error(std::string("Channel table has no member '") + name + "'");
        }
    }
}

void requireErrorLog(const char* reader) {
    // A logic_error, not a runtime_error: readingRecording turns runtime errors into
    // UnreadableRecording, and this is a misuse of the reader, not a fault of the file.
    if (!Hdf5ErrorLog::heldOnThisThread()) {
        throw std::logic_error(std::string(reader) + " called without an Hdf5ErrorLog on the calling thread");
    }
}

}  // namespace

ChannelTable readChannelTable(const H5::H5File& file) {
    // The log check comes before the first HDF5 call, and the member check before the read, so a
    // table lacking Row or Col fails instead of reading as zeros.
    requireErrorLog("readChannelTable");
    const H5::DataSet dataset = file.openDataSet(kChannelTablePath);
    requirePositionMembers(dataset);
    std::vector<ChannelEntry> entries(channelCount(dataset.getSpace()), ChannelEntry{0, 0});
    dataset.read(entries.data(), channelEntryType());
    return splitEntries(entries);
}

namespace {

// Integers go through 64 bits so that counts above 2^31 - 1 keep their value.
template <class ReadFirstElement>
double readNumber(H5T_class_t storedClass, const char* unsupportedMessage, ReadFirstElement readFirstElement) {
    // The stored class chooses the memory type; HDF5 converts the stored value to it during the
    // read, and any class other than integer or float throws unsupportedMessage.
    if (storedClass == H5T_INTEGER) {
        int64_t value = 0;
        readFirstElement(H5::PredType::NATIVE_INT64, &value);
        return static_cast<double>(value);
    }
    if (storedClass == H5T_FLOAT) {
        double value = 0.0;
        readFirstElement(H5::PredType::NATIVE_DOUBLE, &value);
        return value;
    }
    throw std::runtime_error(unsupportedMessage);
}

hssize_t requireSomeValue(hssize_t elementCount, const std::string& what) {
    // A null dataspace has 0 points and fails here; a scalar one has 1 and passes.
    if (elementCount < 1) {
        throw std::runtime_error(what + " holds no value");
    }
    return elementCount;
}

// Selects only the first element in the file, so that a dataset holding more
// than one value still fills exactly one value in memory.
void readFirstElement(const H5::DataSet& dataset, const std::string& path, const H5::PredType& memoryType,
                      void* value) {
    H5::DataSpace fileSpace = dataset.getSpace();
    requireSomeValue(fileSpace.getSimpleExtentNpoints(), "Dataset '" + path + "'");
    // A simple space of any rank gets a 1 × … × 1 hyperslab at the origin, e.g. element [0, 0] of
    // a 3 × 4 dataset; a scalar space already selects its one element.
    if (fileSpace.getSimpleExtentType() == H5S_SIMPLE) {
        const std::vector<hsize_t> origin(fileSpace.getSimpleExtentNdims(), 0);
        const std::vector<hsize_t> one(origin.size(), 1);
        fileSpace.selectHyperslab(H5S_SELECT_SET, one.data(), origin.data());
    }
    dataset.read(value, memoryType, H5::DataSpace(H5S_SCALAR), fileSpace);
}

// An attribute can only be read whole, so it is read into room for all of its
// elements and the first one is kept.
void readFirstElement(const H5::Attribute& attribute, const std::string& name, const H5::PredType& memoryType,
                      void* value) {
    const auto count = requireSomeValue(attribute.getSpace().getSimpleExtentNpoints(), "Attribute '" + name + "'");
    // Room for every element in the memory type, e.g. 5 int64 values take 40 bytes; the first 8
    // are copied out.
    std::vector<std::byte> all(static_cast<size_t>(count) * memoryType.getSize());
    attribute.read(memoryType, all.data());
    std::memcpy(value, all.data(), memoryType.getSize());
}

bool isRootPath(const std::string& objectPath) {
    return objectPath.empty() || objectPath == "/";
}

H5O_type_t objectTypeAt(const H5::H5File& file, const std::string& objectPath) {
#if H5_VERSION_GE(1, 12, 0)
    // The object's kind is asked of the library by path; a failed query becomes a runtime_error
    // naming the path.
    H5O_info2_t info;
    const herr_t status = H5Oget_info_by_name3(file.getId(), objectPath.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT);
#else
    H5O_info_t info;
    const herr_t status = H5Oget_info_by_name2(file.getId(), objectPath.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT);
#endif
    if (status < 0) {
        throw std::runtime_error("Object information of '" + objectPath + "' cannot be read");
    }
    return info.type;
}

H5::Attribute attributeOf(const H5::H5Object& owner, const std::string& name, const std::string& ownerKind) {
    // Checked first so a missing attribute becomes a runtime_error naming the owner's kind, not an
    // HDF5 exception.
    if (!owner.attrExists(name)) {
        throw std::runtime_error("Attribute '" + name + "' does not exist in " + ownerKind);
    }
    return owner.openAttribute(name);
}

H5::Attribute openAttribute(const H5::H5File& file, const std::string& objectPath, const std::string& name) {
    // The root skips both the existence check and the type lookup: an empty path and "/" both open
    // the root group.
    if (isRootPath(objectPath)) {
        return attributeOf(file.openGroup("/"), name, "root");
    }
    // H5Lexists returns 0 for a missing link and a negative value on failure; both end here.
    if (H5Lexists(file.getId(), objectPath.c_str(), H5P_DEFAULT) <= 0) {
        throw std::runtime_error("Object path '" + objectPath + "' does not exist");
    }
    switch (objectTypeAt(file, objectPath)) {
        case H5O_TYPE_DATASET:
            return attributeOf(file.openDataSet(objectPath), name, "dataset");
        case H5O_TYPE_GROUP:
            return attributeOf(file.openGroup(objectPath), name, "group");
        default:
            throw std::runtime_error("Unsupported object type");
    }
}

}  // namespace

ChannelTable getChs(const std::string& filePath) {
    // Announces the read on std::cout before the log is taken, and the count after; failures are
    // written with the prefix "getChs: ".
    std::cout << "getChs: Reading channel information from " << filePath << std::endl;
    return readingHdf5("getChs: ", OtherFailures::Reported, [&] {
        ChannelTable table = readChannelTable(H5::H5File(filePath, H5F_ACC_RDONLY));
        std::cout << "getChs: Successfully read " << table.rows.size() << " channels" << std::endl;
        return table;
    });
}

double readScalar(const H5::H5File& file, const std::string& datasetPath) {
    requireErrorLog("readScalar");
    const H5::DataSet dataset = file.openDataSet(datasetPath);
    return readNumber(dataset.getTypeClass(), "Unsupported data type",
                      [&](const H5::PredType& memoryType, void* value) {
                          readFirstElement(dataset, datasetPath, memoryType, value);
                      });
}

double readAttributeValue(const H5::H5File& file, const std::string& objectPath, const std::string& attributeName) {
    requireErrorLog("readAttributeValue");
    const H5::Attribute attribute = openAttribute(file, objectPath, attributeName);
    return readNumber(attribute.getTypeClass(), "Unsupported attribute data type",
                      [&](const H5::PredType& memoryType, void* value) {
                          readFirstElement(attribute, attributeName, memoryType, value);
                      });
}

double readAttr(const H5::H5File& file, const std::string& objectPath, const std::string& attributeName) {
    try {
        return readAttributeValue(file, objectPath, attributeName);
    } catch (const H5::Exception& e) {
        std::cerr << "HDF5 Exception in readAttr: " << e.getDetailMsg() << std::endl;
        throw;
    } catch (const std::exception& e) {
        std::cerr << "Standard exception in readAttr: " << e.what() << std::endl;
        throw;
    } catch (...) {
        std::cerr << "Unknown exception in readAttr" << std::endl;
        throw;
    }
}

}  // namespace ictoscan
