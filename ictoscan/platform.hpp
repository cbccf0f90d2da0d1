// The few services ictoscan needs from the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The machine's physical memory in bytes, where the platform tells.
std::optional<uint64_t> physicalMemory();

// Lets the system drop parts of a file from its page cache once they have
// been read: a file larger than the cache, read again and again from its
// start, then finds the part it keeps still cached at every read, where
// otherwise each read would evict what the next needs first. Only advice:
// nothing changes where it is not supported or the file cannot be opened.
class PageCacheRelease {
public:
    explicit PageCacheRelease(const std::string& path);
    ~PageCacheRelease();
    PageCacheRelease(const PageCacheRelease&) = delete;
    PageCacheRelease& operator=(const PageCacheRelease&) = delete;

    // Bytes [offset, offset + length) of the file are not needed again soon.
    void release(uint64_t offset, uint64_t length) const;

private:
    int descriptor_ = -1;
};

}  // namespace ictoscan::platform
