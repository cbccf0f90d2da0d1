#include "ictoscan/platform.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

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

void adviseHugePages([[maybe_unused]] void* data, [[maybe_unused]] size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Smaller buffers gain little.
    constexpr size_t kHugePage = size_t{1} << 21;
    if (bytes < 2 * kHugePage) return;
    // The advice goes to the whole small pages inside the buffer, as numpy
    // gives it: neighbouring advised buffers then form one region, and the
    // kernel can place a huge page wherever 2 MiB of the region line up, also
    // across the boundary of two buffers.
    const auto pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (begin + pageSize - 1) & ~(pageSize - 1);
    const uintptr_t last = (begin + bytes) & ~(pageSize - 1);
    // Advice the kernel cannot take (an older kernel, huge pages switched
    // off) leaves the memory as it was, which is all that is needed.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

std::optional<uint64_t> physicalMemory() {
#ifdef __linux__
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
#endif
    return std::nullopt;
}

PageCacheRelease::PageCacheRelease([[maybe_unused]] const std::string& path) {
#ifdef __linux__
    descriptor_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

PageCacheRelease::~PageCacheRelease() {
#ifdef __linux__
    if (descriptor_ >= 0) close(descriptor_);
#endif
}

void PageCacheRelease::release([[maybe_unused]] uint64_t offset, [[maybe_unused]] uint64_t length) const {
#ifdef __linux__
    if (descriptor_ >= 0 && length > 0)
        posix_fadvise(descriptor_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
#endif
}

}  // namespace ictoscan::platform
