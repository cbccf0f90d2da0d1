// Progress of a scan, shared between its workers and the calling thread,
// which alone calls the caller's hook: the hook may need the interpreter,
// which the workers never touch.
#pragma once

#include <atomic>
#include <chrono>

#include "ictoscan/engine/scan.hpp"

namespace ictoscan::engine {

using Clock = std::chrono::steady_clock;
constexpr auto kTickInterval = std::chrono::milliseconds(100);

class ProgressReporter {
public:
    ProgressReporter(const ProgressHook& hook, ScanProgress start) : hook_(hook), totals_(start) {}

    void channelsDone(uint64_t count) { channelsDone_ += count; }
    void bytesRead(uint64_t bytes) { bytesRead_ += bytes; }
    void startPass(uint64_t pass) { totals_.pass = pass; }
    // Calling thread only: a streamed scan learns what its later passes
    // read as it goes.
    void setBytesTotal(uint64_t bytes) { totals_.bytesTotal = bytes; }

    // Calls the hook when a tick is due (or always, when forced).
    void tick(bool force = false) {
        const auto now = Clock::now();
        if (!force && now - lastTick_ < kTickInterval) return;
        lastTick_ = now;
        if (!hook_) return;
        ScanProgress p = totals_;
        p.channelsDone = channelsDone_;
        p.bytesRead = bytesRead_;
        hook_(p);
    }

private:
    const ProgressHook& hook_;
    ScanProgress totals_;
    std::atomic<uint64_t> channelsDone_{0};
    std::atomic<uint64_t> bytesRead_{0};
    Clock::time_point lastTick_ = Clock::now();
};

}  // namespace ictoscan::engine
