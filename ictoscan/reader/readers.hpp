// Readers of the recording file's channel table, one-value datasets and
// attributes.
//
// Every reader here runs only while an Hdf5ErrorLog is alive on the calling
// thread (the log serialises HDF5 calls where the library needs it and keeps
// the failing call's stack for the one report of it); without one it throws
// std::logic_error before touching the file. getChs holds its own.
#pragma once

#include <string>

#include <H5Cpp.h>

#include "ictoscan/reader/channel_table.hpp"

namespace ictoscan {

inline constexpr const char* kChannelTablePath = "/3BRecInfo/3BMeaStreams/Raw/Chs";

// Opens the file on its own and reads the whole channel table. Writes its
// progress to stdout; an HDF5 failure leaves as "Error reading HDF5 file".
ChannelTable getChs(const std::string& filePath);

// The whole channel table of an open file, silently; failures pass through.
ChannelTable readChannelTable(const H5::H5File& file);

// The first (normally only) value of a numeric dataset at an absolute path.
// HDF5 failures pass through unchanged.
double readScalar(const H5::H5File& file, const std::string& datasetPath);

// The first (normally only) value of a numeric attribute of the object at
// objectPath; "" and "/" mean the root group. Logs every failure to stderr and
// rethrows it unchanged.
double readAttr(const H5::H5File& file, const std::string& objectPath, const std::string& attributeName);

// readAttr without the log lines: the same value or the same exception.
double readAttributeValue(const H5::H5File& file, const std::string& objectPath, const std::string& attributeName);

}  // namespace ictoscan
