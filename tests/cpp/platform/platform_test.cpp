// The operating system's services: page-cache advice never changes what a
// file holds, and is harmless where it cannot be given.
#include "ictoscan/platform.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ictoscan::platform {
namespace {

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(PageCacheRelease, LeavesTheFileAsItWas) {
    const auto path = std::filesystem::temp_directory_path() / "ictoscan-page-cache-test.bin";
    const std::string written(1 << 20, 'x');
    std::ofstream(path, std::ios::binary) << written;
    {
        const PageCacheRelease cache(path.string());
        cache.release(4096, 1 << 19);
        cache.release(0, uint64_t{1} << 40);  // beyond the end
        EXPECT_EQ(contentOf(path), written);
    }
    std::filesystem::remove(path);
    const PageCacheRelease missing((std::filesystem::temp_directory_path() / "ictoscan-no-such-file").string());
    missing.release(0, 100);
}

TEST(PhysicalMemory, IsPlausibleWhereKnown) {
    if (const auto bytes = physicalMemory()) EXPECT_GT(*bytes, uint64_t{1} << 24);
}

}  // namespace
}  // namespace ictoscan::platform
