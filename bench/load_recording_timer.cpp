// Loads one recording and prints the wall time of loadRecording, so that
// bench_loader.py can set it beside an h5py read of the same file. The last
// line of standard output is "load_seconds <seconds> channels <count>".
//
// With --first-touch <channels> <frames> it only allocates and zero-fills as
// many traces of doubles as such a load returns, on one thread, and prints
// "touch_seconds <seconds>": the cost of fresh memory alone, which bounds the
// loader from below.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "ictoscan/reader/loader.hpp"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int timeFirstTouch(size_t channels, size_t frames) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<double>> traces(channels);
    for (auto& trace : traces) trace.resize(frames);
    std::printf("touch_seconds %.6f\n", secondsSince(start));
    return 0;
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
    if (argc == 4 && std::string(argv[1]) == "--first-touch") {
        return timeFirstTouch(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <recording.h5> | --first-touch <channels> <frames>\n", argv[0]);
        return 2;
    }
    return timeLoad(argv[1]);
}
