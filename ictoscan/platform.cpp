#include "ictoscan/platform.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

namespace ictoscan::platform {

namespace {
std::optional<std::string> environmentVariable(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}
}  // namespace

std::optional<std::string> profileDirectory() {
    if (auto profile = environmentVariable("USERPROFILE")) return profile;
#ifndef _WIN32
    return environmentVariable("HOME");
#else
    return std::nullopt;
#endif
}

std::optional<std::string> currentDirectory() {
    std::error_code error;
    std::filesystem::path cwd = std::filesystem::current_path(error);
    if (error) return std::nullopt;
    return cwd.string();
}

unsigned hardwareThreads() {
    // The standard allows 0 for "unknown"; one worker still has to run.
    const unsigned reported = std::thread::hardware_concurrency();
    return reported == 0 ? 1 : reported;
}

}  // namespace ictoscan::platform
