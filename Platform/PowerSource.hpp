#pragma once
#include <filesystem>

#include "Platform/Platform.hpp"
#include "VornellCore/SmartPurgePolicy.hpp"

namespace vornell {

// The machine's power sources: whether it runs on its internal battery, and that battery's charge.
// Safe from any thread.
class PowerSource {
public:
    virtual ~PowerSource() = default;
    // Never fails: a machine without an internal battery, or one whose sources cannot be read, is not on
    // battery, with no charge.
    virtual PowerState current() = 0;
    static PowerSource& live();
};

// The kernel's power-supply class. The internal battery is the first supply (in name order) of type
// "Battery" whose scope is not "Device" (a mouse or a headset reports its own battery with that scope). The
// machine is on battery when no "Mains" or USB supply is online and that battery is "Discharging"; the
// charge is its "capacity".
class LinuxPowerSource final : public PowerSource {
public:
    static constexpr const char* defaultRoot = "/sys/class/power_supply";

    explicit LinuxPowerSource(std::filesystem::path root = defaultRoot) : root_(std::move(root)) {}
    PowerState current() override;

private:
    std::filesystem::path root_;
};

}  // namespace vornell
