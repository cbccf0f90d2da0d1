// Loads one recording and prints the wall time of loadRecording, so that
// bench_loader.py can set the loader alone beside the whole call. The last
// line of standard output is "load_seconds <seconds> channels <count>".
#include <chrono>
#include <cstdio>
#include <exception>

#include "ictoscan/reader/loader.hpp"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int timeLoad(const char* path) {
    try {
        const auto start = std::chrono::steady_clock::now();
        const auto channels = ictoscan::loadRecording(path);
        std::printf("load_seconds %.6f channels %zu\n", secondsSince(start), channels.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "load failed: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <recording.h5>\n", argv[0]);
        return 2;
    }
    return timeLoad(argv[1]);
}
