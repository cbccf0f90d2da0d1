/*
 * Runs a job's parts on threads and keeps their failures. runParts and runPartsTicking each build
 * a Team, start threads for some parts, wait, then call finish, which joins every thread before
 * rethrowing one kept failure. Every part and the ticking caller share the Team's Run, whose
 * stopping flag any failure sets, so Handout stops giving out indices.
 */
#include "ictoscan/parallel.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ictoscan/platform.hpp"

namespace ictoscan::parallel {
namespace {

// 0: nothing forced.
std::atomic<unsigned> forcedThreadCount{0};

}  // namespace

// The threads of one run. Every part's failure has a slot of its own, written
// only by that part and read after the joins, so the rethrown failure does not
// depend on which part failed first in time.
class Team {
public:
    Team(unsigned parts, const PartBody& body) : body_(body), failures_(parts) {}

    void runPart(unsigned part) noexcept {
        try {
            body_(part, run_);
        } catch (...) {
            failures_[part] = std::current_exception();
            // The failure slot belongs to this part alone, so no lock is needed; setting stopping
            // lets parts polling run.stopping() stop early.
            run_.stopping_ = true;
        }
    }

    // Parts first .. failures_.size()-1 on threads of their own.
    void start(unsigned first) {
        threads_.reserve(failures_.size() - first);
        for (unsigned part = first; part < failures_.size(); ++part) {
            // Counted before the thread exists, so running_ cannot reach 0 while later parts are
            // still being started.
            addRunning(1);
            try {
                threads_.emplace_back([this, part] {
                    runPart(part);
                    addRunning(-1);
                });
            } catch (...) {
                addRunning(-1);
                throw;  // the threads already started are joined on the way out
            }
        }
    }

    void waitTicking(const std::function<void()>& tick, std::chrono::milliseconds interval) {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // With the predicate, wait_for returns true once running_ is 0 and the loop ends
                // without another tick; a timeout gives false and one tick then runs outside the
                // lock.
                if (allDone_.wait_for(lock, interval, [&] { return running_ == 0; })) return;
            }
            // Once a tick has thrown, the loop only waits for the parts.
            if (tickFailure_) continue;
            try {
                tick();
            } catch (...) {
                tickFailure_ = std::current_exception();
                run_.stopping_ = true;
            }
        }
    }

    void finish() {
        for (std::jthread& thread : threads_) thread.join();
        // The tick's failure wins over any part's; among parts, the lowest failing index wins
        // whatever the timing.
        if (tickFailure_) std::rethrow_exception(tickFailure_);
        for (const std::exception_ptr& failure : failures_)
            if (failure) std::rethrow_exception(failure);
    }

private:
    void addRunning(int change) {
        std::lock_guard lock(mutex_);
        running_ += change;
        if (running_ == 0) allDone_.notify_all();
    }

    const PartBody& body_;
    Run run_;
    std::vector<std::exception_ptr> failures_;
    std::exception_ptr tickFailure_;  // the calling thread's only
    std::mutex mutex_;
    std::condition_variable allDone_;
    int running_ = 0;
    std::vector<std::jthread> threads_;  // last: joined before anything above goes
};

std::vector<Range> partition(size_t count, unsigned parts) {
    if (parts == 0) throw std::invalid_argument("a partition needs at least one part");
    const size_t base = count / parts;
    // For count 10 and parts 3: base 3, longer 1, giving [0,4), [4,7), [7,10).
    const size_t longer = count % parts;
    std::vector<Range> ranges;
    ranges.reserve(parts);
    size_t first = 0;
    for (unsigned part = 0; part < parts; ++part) {
        const size_t last = first + base + (part < longer ? 1 : 0);
        ranges.push_back({first, last});
        first = last;
    }
    return ranges;
}

unsigned threadsFor(size_t worthwhileParts) {
    if (const unsigned forced = forcedThreadCount.load()) return forced;
    return static_cast<unsigned>(std::clamp<size_t>(worthwhileParts, 1, platform::hardwareThreads()));
}

// exchange hands back the old setting, so nested ForcedThreads restore in reverse order.
ForcedThreads::ForcedThreads(unsigned threads) : previous_(forcedThreadCount.exchange(std::max(1u, threads))) {}

ForcedThreads::~ForcedThreads() { forcedThreadCount.store(previous_); }

void runParts(unsigned parts, const PartBody& body) {
    if (parts == 0) return;
    Team team(parts, body);
    team.start(1);
    // runPart never throws, so finish always follows and joins the other threads.
    team.runPart(0);
    team.finish();
}

void runPartsTicking(unsigned parts, const PartBody& body, const std::function<void()>& tick,
                     std::chrono::milliseconds interval) {
    Team team(parts, body);
    // Part 0 gets a thread too, since the calling thread ticks.
    team.start(0);
    team.waitTicking(tick, interval);
    team.finish();
}

std::optional<size_t> Handout::next(const Run& run) {
    if (run.stopping()) return std::nullopt;
    // Late callers may push next_ past count_; the check below refuses those.
    const size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= count_) return std::nullopt;
    return index;
}

}  // namespace ictoscan::parallel
