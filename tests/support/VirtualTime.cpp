#include "support/VirtualTime.hpp"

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
    // Let background work finish and its completions land before the loop goes away.
    loop_->pool().wait();
    runReady();
}

void VirtualTime::runReady() {
    auto& context = loop_->context();
    // Background tasks run in real time on the pool: wait until each one's awaiting coroutine has resumed.
    for (;;) {
        context.restart();
        if (context.poll() > 0) continue;
        if (loop_->backgroundInFlight() == 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void VirtualTime::step(double seconds) {
    const auto by = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    monotonic_.advance(by);
    wall_.advance(seconds);
    runReady();
}

void VirtualTime::advance(double seconds) {
    runReady();
    // Steps of at most 10 ms of virtual time keep the firing order of close deadlines.
    const double stepSize = 0.01;
    double left = seconds;
    while (left > 1e-12) {
        const double s = left < stepSize ? left : stepSize;
        step(s);
        left -= s;
    }
}

}  // namespace vornell::test
