// The few services ictoscan needs from the operating system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace ictoscan::platform {

// The user's profile directory: USERPROFILE where set; on POSIX systems,
// where that variable is not used, HOME.
std::optional<std::string> profileDirectory();

// The process's current working directory, or nothing when it cannot be had.
std::optional<std::string> currentDirectory();

// Hardware threads the platform reports, at least 1.
unsigned hardwareThreads();

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages where it can, as numpy does for its large arrays: touching
// fresh memory for the first time then costs one fault per 2 MiB instead of
// one per 4 KiB. Only advice: nothing changes where it is not supported.
void adviseHugePages(void* data, size_t bytes);

}  // namespace ictoscan::platform
