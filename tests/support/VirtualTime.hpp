#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Clock.hpp"
#include "VornellCore/MainLoop.hpp"

namespace vornell::test {

// Both fake clocks may be read and slept on from the loop's pool threads as well as the test's thread.
class FakeWallClock final : public WallClock {
public:
    explicit FakeWallClock(Date start = Date(1'800'000'000.0)) : now_(start) {}
    Date now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void set(Date date) {
        std::lock_guard lock(mutex_);
        now_ = date;
    }
    void advance(double seconds) {
        std::lock_guard lock(mutex_);
        now_ = now_ + seconds;
    }

private:
    std::mutex mutex_;
    Date now_;
};

class FakeMonotonicClock final : public MonotonicClock {
public:
    std::chrono::nanoseconds now() override { return std::chrono::nanoseconds(now_.load(std::memory_order_acquire)); }
    void advance(std::chrono::nanoseconds by) { now_.fetch_add(by.count(), std::memory_order_acq_rel); }
    // A blocking sleep returns at once, with virtual time moved on by the duration (and `onSleep` told).
    // Set `onSleep` before any background work starts; it is called on the sleeping thread.
    void sleepFor(std::chrono::nanoseconds duration) override {
        if (duration <= std::chrono::nanoseconds::zero()) return;
        advance(duration);
        if (onSleep) onSleep(duration);
    }
    std::function<void(std::chrono::nanoseconds)> onSleep;

private:
    std::atomic<int64_t> now_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

// Virtual time for one test: fake wall and monotonic clocks and a private main loop, all installed for the
// object's lifetime. `advance` moves both clocks forward in steps of whole nanoseconds toward an exact
// target and runs every handler that falls due, so a ten-minute timer fires in microseconds, timers fire in
// deadline order, and an hour is exactly an hour on both clocks.
//
// Destruction drains the loop (ready handlers and background work), stops it, then joins the pool, so
// background work never outlives the substitutes the test installed before this object.
class VirtualTime {
public:
    // The most handlers one `runReady` runs, and the longest it waits in real time for background work,
    // before it gives up with an exception that names the cause.
    static constexpr int maxHandlersPerRun = 100'000;
    static constexpr double maxBackgroundWaitSeconds = 30;

    explicit VirtualTime(Date start = Date(1'800'000'000.0));
    ~VirtualTime();
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    FakeWallClock& wall() { return wall_; }
    FakeMonotonicClock& monotonic() { return monotonic_; }
    MainLoop& loop() { return *loop_; }

    // Runs ready handlers without moving time, until none is left and no background work is in flight.
    // Throws std::runtime_error when a handler keeps re-posting itself or background work never returns.
    void runReady();
    // Moves time forward by `seconds` in steps of at most 10 ms, firing due timers along the way.
    void advance(double seconds);
    // Moves both clocks forward by `seconds` at once, then runs what fell due: a repeating timer fires once
    // for the whole jump. For day- and week-long cases.
    void jump(double seconds);
    // Moves time forward until `done()` is true or `limitSeconds` have passed; returns done().
    template <class Predicate>
    bool advanceUntil(Predicate done, double limitSeconds = 3600, double stepSeconds = 0.05) {
        runReady();
        const auto target = monotonic_.now() + toNanoseconds(limitSeconds);
        const auto step = std::max(toNanoseconds(stepSeconds), std::chrono::nanoseconds(1));
        while (!done() && monotonic_.now() < target) {
            moveTo(std::min(monotonic_.now() + step, target));
        }
        return done();
    }

private:
    static std::chrono::nanoseconds toNanoseconds(double seconds);
    // Sets the monotonic clock to `target` and the wall clock by the same amount, then runs what is ready.
    void moveTo(std::chrono::nanoseconds target);

    FakeWallClock wall_;
    FakeMonotonicClock monotonic_;
    Platform::Override<WallClock> wallOverride_;
    Platform::Override<MonotonicClock> monotonicOverride_;
    std::unique_ptr<MainLoop> loop_;
    Platform::Override<MainLoop> loopOverride_;
};

}  // namespace vornell::test
