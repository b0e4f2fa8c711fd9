#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "Platform/Clock.hpp"
#include "VornellCore/MainLoop.hpp"

namespace vornell::test {

class FakeWallClock final : public WallClock {
public:
    explicit FakeWallClock(Date start = Date(1'800'000'000.0)) : now_(start) {}
    Date now() override { return now_; }
    void set(Date date) { now_ = date; }
    void advance(double seconds) { now_ = now_ + seconds; }

private:
    Date now_;
};

class FakeMonotonicClock final : public MonotonicClock {
public:
    std::chrono::nanoseconds now() override { return now_; }
    void advance(std::chrono::nanoseconds by) { now_ += by; }
    // A blocking sleep returns at once, with virtual time moved on by the duration (and `onSleep` told).
    void sleepFor(std::chrono::nanoseconds duration) override {
        if (duration <= std::chrono::nanoseconds::zero()) return;
        now_ += duration;
        if (onSleep) onSleep(duration);
    }
    std::function<void(std::chrono::nanoseconds)> onSleep;

private:
    std::chrono::nanoseconds now_{std::chrono::hours(1000)};
};

// Virtual time for one test: fake wall and monotonic clocks and a private main loop, all installed for the
// object's lifetime. `advance` moves both clocks forward in small steps and runs every handler that falls
// due, so a ten-minute timer fires in microseconds and timers fire in deadline order.
class VirtualTime {
public:
    explicit VirtualTime(Date start = Date(1'800'000'000.0));
    ~VirtualTime();

    FakeWallClock& wall() { return wall_; }
    FakeMonotonicClock& monotonic() { return monotonic_; }
    MainLoop& loop() { return *loop_; }

    // Runs ready handlers without moving time, until none is left.
    void runReady();
    // Moves time forward by `seconds`, firing due timers along the way.
    void advance(double seconds);
    // Moves time forward until `done()` is true or `limitSeconds` have passed; returns done().
    template <class Predicate>
    bool advanceUntil(Predicate done, double limitSeconds = 3600, double stepSeconds = 0.05) {
        runReady();
        for (double passed = 0; !done() && passed < limitSeconds; passed += stepSeconds) {
            step(stepSeconds);
        }
        return done();
    }

private:
    void step(double seconds);

    FakeWallClock wall_;
    FakeMonotonicClock monotonic_;
    Platform::Override<WallClock> wallOverride_;
    Platform::Override<MonotonicClock> monotonicOverride_;
    std::unique_ptr<MainLoop> loop_;
    MainLoop::Override loopOverride_;
};

}  // namespace vornell::test
