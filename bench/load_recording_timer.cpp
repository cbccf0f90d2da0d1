// Loads one recording and prints the wall time of loadRecording, so that
// bench_loader.py can set it beside an h5py read of the same file. The last
// line of standard output is "load_seconds <seconds> channels <count>".
#include <chrono>
#include <cstdio>
#include <exception>

#include "ictoscan/reader/loader.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <recording.h5>\n", argv[0]);
        return 2;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        const auto channels = ictoscan::loadRecording(argv[1]);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::printf("load_seconds %.6f channels %zu\n", elapsed.count(), channels.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "load failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
