/*
 * Backs the wall and monotonic clocks with clock_gettime, each served by one function-local
 * instance from live(). Wall time becomes fractional seconds for Date; monotonic time stays whole
 * nanoseconds, and sleepFor turns a duration into an absolute monotonic deadline.
 */
#include <cerrno>
#include <ctime>

#include "Platform/Clock.hpp"

namespace vornell {
namespace {

class LinuxWallClock final : public WallClock {
public:
    Date now() override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        // Seconds plus nanoseconds as a fraction, so 12 s and 500000000 ns give 12.5.
        return Date(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
    }
};

class LinuxMonotonicClock final : public MonotonicClock {
public:
    std::chrono::nanoseconds now() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }

    void sleepFor(std::chrono::nanoseconds duration) override {
        // Zero or negative durations return at once, without a system call.
        if (duration <= std::chrono::nanoseconds::zero()) return;
        const auto deadline = now() + duration;
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(deadline.count() / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(deadline.count() % 1'000'000'000);
        // An absolute deadline survives interruptions by signals without drifting.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
};

}  // namespace

WallClock& WallClock::live() {
    static LinuxWallClock clock;
    return clock;
}

MonotonicClock& MonotonicClock::live() {
    static LinuxMonotonicClock clock;
    return clock;
}

}  // namespace vornell
