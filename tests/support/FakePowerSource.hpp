#pragma once
#include <mutex>

#include "Platform/PowerSource.hpp"
#include "support/CallLog.hpp"

namespace vornell::test {

// A power state under the test's control; not on battery until told otherwise.
class FakePowerSource final : public PowerSource {
public:
    explicit FakePowerSource(PowerState state = PowerState(false)) : state_(state) {}

    void set(PowerState state) {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    PowerState current() override {
        if (callLog) callLog->note("power.current");
        std::lock_guard lock(mutex_);
        return state_;
    }

    // When set, each reading is also noted there as "power.current".
    CallLog* callLog = nullptr;

private:
    std::mutex mutex_;
    PowerState state_;
};

}  // namespace vornell::test
