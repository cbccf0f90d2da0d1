// The one way ictoscan spreads work over threads: parts run on threads of
// their own, every failure is caught and kept, all threads are joined before
// the call returns, and the number of threads can be forced (for tests, so
// that 1, 3 or 7 threads run whatever the machine has).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace ictoscan::parallel {

// Indices first .. last-1.
struct Range {
    size_t first = 0;
    size_t last = 0;
    bool operator==(const Range&) const = default;
};

// `count` indices as `parts` contiguous ranges, in order, the first
// (count mod parts) of them one index longer; surplus parts get empty ranges.
std::vector<Range> partition(size_t count, unsigned parts);

// The threads a job of `worthwhileParts` independent parts should use: the
// forced count when one is in force, else the hardware threads, at most
// worthwhileParts and at least 1.
unsigned threadsFor(size_t worthwhileParts);

// While alive, makes threadsFor return `threads` (at least 1) in the whole
// process; the previous setting comes back when it goes.
class ForcedThreads {
public:
    explicit ForcedThreads(unsigned threads);
    ~ForcedThreads();
    ForcedThreads(const ForcedThreads&) = delete;
    ForcedThreads& operator=(const ForcedThreads&) = delete;

private:
    unsigned previous_;
};

// What a part sees of the run it belongs to.
class Run {
public:
    // True once any part, or the calling thread's tick, has failed: parts that
    // take their work piece by piece stop taking more.
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

private:
    friend class Team;
    std::atomic<bool> stopping_{false};
};

using PartBody = std::function<void(unsigned part, const Run& run)>;

// Runs body(part, run) for every part in [0, parts): part 0 on the calling
// thread, the others on threads of their own. Returns once all are done; a
// failure does not end the other parts (they may look at run.stopping()).
// Then the failure of the lowest failing part is rethrown.
void runParts(unsigned parts, const PartBody& body);

// Runs body(part, run) for every part in [0, parts), each on a thread of its
// own, while the calling thread calls tick() every `interval` until all are
// done (for progress that must be reported from the calling thread). A
// throwing tick stops the ticking and sets run.stopping(). Once all parts are
// done, the tick's failure, else the lowest failing part's, is rethrown.
void runPartsTicking(unsigned parts, const PartBody& body, const std::function<void()>& tick,
                     std::chrono::milliseconds interval);

// Hands the indices 0 .. count-1 out one at a time, to whichever part asks
// first, until they are all taken or the run is stopping.
class Handout {
public:
    explicit Handout(size_t count) : count_(count) {}
    std::optional<size_t> next(const Run& run);

private:
    size_t count_;
    std::atomic<size_t> next_{0};
};

}  // namespace ictoscan::parallel
