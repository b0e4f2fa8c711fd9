#include "support/VirtualTime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

namespace vornell::test {

VirtualTime::VirtualTime(Date start)
    : wall_(start),
      wallOverride_(wall_),
      monotonicOverride_(monotonic_),
      loop_(std::make_unique<MainLoop>(2)),
      loopOverride_(*loop_) {
    // A blocking sleep moves the wall clock along with the monotonic one.
    monotonic_.onSleep = [this](std::chrono::nanoseconds by) {
        wall_.advance(std::chrono::duration<double>(by).count());
    };
}

VirtualTime::~VirtualTime() {
    // Drain first, while the pool still runs: a chain of background steps needs the pool for each step.
    try {
        runReady();
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    loop_->context().stop();
    loop_->stopBackground();
}

std::chrono::nanoseconds VirtualTime::toNanoseconds(double seconds) {
    if (!(seconds > 0)) return std::chrono::nanoseconds::zero();
    return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

void VirtualTime::runReady() {
    auto& context = loop_->context();
    int handlers = 0;
    auto waitingSince = std::chrono::steady_clock::now();
    // Background tasks run in real time on the pool: wait until each one's awaiting coroutine has resumed.
    for (;;) {
        context.restart();
        // One handler at a time: a single poll() would chase a self-posting handler for ever.
        if (context.poll_one() > 0) {
            if (++handlers > maxHandlersPerRun) {
                throw std::runtime_error("VirtualTime::runReady: more than " + std::to_string(maxHandlersPerRun) +
                                         " handlers without time moving; a handler keeps re-posting itself");
            }
            waitingSince = std::chrono::steady_clock::now();
            continue;
        }
        if (loop_->backgroundInFlight() == 0) break;
        if (std::chrono::steady_clock::now() - waitingSince > std::chrono::duration<double>(maxBackgroundWaitSeconds)) {
            throw std::runtime_error("VirtualTime::runReady: background work still in flight after " +
                                     std::to_string(static_cast<int>(maxBackgroundWaitSeconds)) +
                                     " real seconds; a pool task never returns");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void VirtualTime::moveTo(std::chrono::nanoseconds target) {
    const auto by = target - monotonic_.now();
    if (by > std::chrono::nanoseconds::zero()) {
        monotonic_.advance(by);
        wall_.advance(std::chrono::duration<double>(by).count());
    }
    runReady();
}

void VirtualTime::advance(double seconds) {
    runReady();
    // The wall clock is set from the start of the whole move, so rounding cannot add up step after step;
    // a handler that sets the wall clock itself starts a new reckoning from its value.
    const auto start = monotonic_.now();
    const auto target = start + toNanoseconds(seconds);
    // Steps of at most 10 ms of virtual time keep the firing order of close deadlines.
    constexpr auto stepSize = std::chrono::milliseconds(10);
    Date wallBase = wall_.now();
    auto monotonicBase = start;
    Date expectedWall = wallBase;
    while (monotonic_.now() < target) {
        if (wall_.now() != expectedWall) {
            wallBase = wall_.now();
            monotonicBase = monotonic_.now();
        }
        const auto next = std::min<std::chrono::nanoseconds>(monotonic_.now() + stepSize, target);
        monotonic_.advance(next - monotonic_.now());
        expectedWall = wallBase + std::chrono::duration<double>(next - monotonicBase).count();
        wall_.set(expectedWall);
        runReady();
    }
}

void VirtualTime::jump(double seconds) {
    runReady();
    moveTo(monotonic_.now() + toNanoseconds(seconds));
}

}  // namespace vornell::test
