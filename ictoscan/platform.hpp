// The few services ictoscan needs from the operating system.
#pragma once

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

}  // namespace ictoscan::platform
