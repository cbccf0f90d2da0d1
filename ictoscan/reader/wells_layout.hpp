// The wells layout: recordings without /3BRecInfo or /3BData, whose frames
// are listed by a root TOC table and whose channels are kept per well, in
// groups Well_<letter><number> holding StoredChIdxs (the electrode of each
// raw column) and Raw (frame-major counts). The converter settings are root
// attributes or a JSON string in a root dataset. Each well becomes a
// RecordingDescription of its own, so the scan engine never sees the layout.
#pragma once

#include <string>
#include <vector>

#include <H5Cpp.h>

#include "ictoscan/reader/recording_description.hpp"

namespace ictoscan {

// Whether the file carries a mark of the wells layout: a root TOC or a well
// group (root groups named Well_<letters><digits>). The caller rules out the
// older layout first.
bool hasWellsLayout(const H5::H5File& file);

// One description per well, in natural order of the well names (Well_A2
// before Well_A10), read without printing. An
// electrode's position is (index / gridColumns, index % gridColumns) of its
// stored index. Throws std::runtime_error naming the fault (not the file:
// the caller adds it) for every form the scan cannot read: event-based
// sparse and wavelet-encoded storage, result files without raw samples,
// missing or unusable settings, gaps in the TOC, counts wider than 16 bits.
// HDF5 failures pass through.
std::vector<RecordingDescription> describeWells(const H5::H5File& file, const std::string& path, int gridColumns);

}  // namespace ictoscan
