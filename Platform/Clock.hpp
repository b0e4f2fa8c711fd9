#pragma once
#include <chrono>

#include "Platform/Platform.hpp"
#include "VornellCore/Date.hpp"

namespace vornell {

// Wall time: for dates that are stored or shown.
// Safe from any thread.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual Date now() = 0;
    static WallClock& live();
};

// Monotonic time: for deadlines, waits and polling intervals, so a clock step can neither stretch nor cut them.
// Safe from any thread.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual std::chrono::nanoseconds now() = 0;
    // Blocks the calling thread for `duration` (a substitute advances virtual time instead).
    virtual void sleepFor(std::chrono::nanoseconds duration) = 0;
    static MonotonicClock& live();
};

namespace Clock {
inline Date now() { return Platform::get<WallClock>().now(); }
inline std::chrono::nanoseconds monotonic() { return Platform::get<MonotonicClock>().now(); }
// Monotonic time in seconds, for arithmetic with the Parts' second-based constants.
inline double monotonicSeconds() { return std::chrono::duration<double>(monotonic()).count(); }
}  // namespace Clock

}  // namespace vornell
