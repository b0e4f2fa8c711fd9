#include "support/VirtualTime.hpp"

#include <thread>

namespace vornell::test {

VirtualTime::VirtualTime(Date start)
    : wall_(start),
      wallOverride_(wall_),
      monotonicOverride_(monotonic_),
      loop_(std::make_unique<MainLoop>(2)),
      loopOverride_(*loop_) {}

VirtualTime::~VirtualTime() {
    // Let background work finish and its completions land before the loop goes away.
    loop_->pool().wait();
    runReady();
}

void VirtualTime::runReady() {
    auto& context = loop_->context();
    // Background tasks post their completions to the loop; give them a moment of real time to arrive.
    for (int idle = 0; idle < 3;) {
        context.restart();
        if (context.poll() == 0) {
            ++idle;
            std::this_thread::yield();
        } else {
            idle = 0;
        }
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
